"""Resident memory of this process, read from /proc: the benchmark drivers measure the evaluation's peak apart
from the loading before it. Imports nothing heavy, so importing it does not move what it measures."""
import os


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak():
    """Restarts the kernel's peak-RSS mark, so the evaluation's peak is not the loader's."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def peak_since_reset():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def measured_run(db, program):
    """Runs the program and returns the process's RSS before it, the evaluation's seconds and peak RSS (both in
    bytes) and the process's lifetime peak."""
    import resource
    import time
    before = rss_bytes()
    reset_peak()
    start = time.perf_counter()
    db.run(program)
    evaluation = time.perf_counter() - start
    return {"before": before, "eval": evaluation, "peak_eval": peak_since_reset(),
            "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}
