#!/usr/bin/python3
"""Runs the same things under two builds of the module and lists what they answer differently: the README's
Python blocks and the examples, and the differential generator's programs.

    /usr/bin/python3 scripts/answers_side_by_side.py readme --old OLD/build/release/python --new build/release/python \\
        --readme README.md --readme OLD/README.md --example examples/closure.py --out /tmp/sbs
    /usr/bin/python3 scripts/answers_side_by_side.py programs --old ... --new ... \\
        --generator tests/python/differential.py --modes sets,sql,files --first-seed 1 --count 300 --out /tmp/sbs

Each build's module is copied to a folder of the output first, so that a rebuild during the run changes
nothing. What a build answers is recorded by a stand-in for the module that passes every call on: after each
`run`, `run_file` and `sql` (and `load_df`) it keeps the message of a refusal, or, for every output predicate,
its rows as a multiset (sorted reprs; floats rounded to 12 digits, so that a sum taken in another order by
other threads is the same row) and the dtypes `to_df()` gives; a COPY's written headers are kept too. The
generator's own objects and checks run on that stand-in (`differential.generate`, `differential.check`), so a
program runs exactly as the generator's driver runs it, and its check's verdict is kept beside the record.

Folder names that differ from run to run (temporary folders, written files' uuids) are replaced by fixed
texts. A program runs in a child process per build (one JSON line per seed; a crash or a seed running past
--seed-seconds is recorded as such, and the child starts again after it). The report is written to
<out>/<what>-report.txt, the records to <out>/<what>-<build>.jsonl.
"""
import argparse
import collections
import glob
import hashlib
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.abspath(__file__)
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
# The clock time the engine's log lines open with.
LOG_TIME = re.compile(r"^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]", re.M)


# ---------------------------------------------------------------------------------------------------------------
# The recording stand-in (runs in the child)
# ---------------------------------------------------------------------------------------------------------------

class Scrub:
    """Replaces the texts that differ from run to run: the work folder, and uuids of written files."""
    base = None

    @classmethod
    def text(cls, text):
        text = str(text)
        if cls.base:
            text = text.replace(os.path.realpath(cls.base), "<work>").replace(cls.base, "<work>")
        return UUID.sub("<uuid>", text)


def value_key(value):
    if isinstance(value, float):
        if value != value:
            return "nan"
        return float("%.12g" % value)
    if isinstance(value, str):
        return Scrub.text(value)
    return value


def table_record(table):
    out = {}
    try:
        rows = sorted(repr(tuple(value_key(v) for v in row)) for row in table.tuples())
        out["rows"] = len(rows)
        if len(rows) <= 30:
            out["values"] = rows
        else:
            out["values"] = rows[:10] + ["..."]
            out["hash"] = hashlib.sha1("\n".join(rows).encode()).hexdigest()
    except Exception as error:
        out["tuples_error"] = "%s: %s" % (type(error).__name__, Scrub.text(error))
    try:
        frame = table.to_df()
        out["columns"] = [str(c) for c in frame.columns]
        out["dtypes"] = [str(t) for t in frame.dtypes]
    except Exception as error:
        out["to_df_error"] = "%s: %s" % (type(error).__name__, Scrub.text(error))
    return out


def copy_headers(text):
    """The header lines of the files a COPY ... TO 'path' wrote."""
    found = re.search(r"\bTO\s+'([^']*)'", text)
    if not found:
        return None
    path = found.group(1)
    files = sorted(glob.glob(os.path.join(path, "*"))) if os.path.isdir(path) else [path]
    headers = []
    for name in files:
        try:
            with open(name, "rb") as f:
                first = f.readline()
            headers.append(first.decode("utf-8", "replace").rstrip("\r\n") if name.endswith(".csv") else
                           "<%d bytes>" % os.path.getsize(name))
        except OSError as error:
            headers.append("unreadable: %s" % error.strerror)
    return headers


class Db:
    def __init__(self, events, real):
        self._events = events
        self._real = real

    def __getattr__(self, name):
        return getattr(self._real, name)

    def _call(self, what, text, *args, **kwargs):
        event = {"call": what}
        try:
            answer = getattr(self._real, what)(text, *args, **kwargs)
        except Exception as error:
            event["error"] = "%s: %s" % (type(error).__name__, Scrub.text(error))
            self._events.append(event)
            raise
        if what == "sql" and isinstance(text, str) and text.lstrip().upper().startswith("COPY"):
            event["copy_headers"] = copy_headers(text)
        tables = {}
        for key in sorted(self._real.get_output_predicates()):
            tables["%s/%d" % key] = table_record(self._real.get_table(*key))
        event["tables"] = tables
        self._events.append(event)
        return answer

    def run(self, text, *args, **kwargs):
        return self._call("run", text, *args, **kwargs)

    def run_file(self, text, *args, **kwargs):
        return self._call("run_file", text, *args, **kwargs)

    def sql(self, text, *args, **kwargs):
        return self._call("sql", text, *args, **kwargs)

    def load_df(self, *args, **kwargs):
        try:
            return self._real.load_df(*args, **kwargs)
        except Exception as error:
            self._events.append({"call": "load_df", "error": "%s: %s" % (type(error).__name__, Scrub.text(error))})
            raise


class Module:
    """Stands in for the zelkordb module: its dbs record what they answer into `events`."""

    def __init__(self, real):
        self._real = real
        self.events = []

    def __getattr__(self, name):
        return getattr(self._real, name)

    def db(self, *args, **kwargs):
        try:
            real = self._real.db(*args, **kwargs)
        except Exception as error:
            self.events.append({"call": "db", "error": "%s: %s" % (type(error).__name__, Scrub.text(error))})
            raise
        return Db(self.events, real)


def fixed_mkdtemp(base):
    """tempfile.mkdtemp giving names numbered from 1 in each seed, so that two builds see the same paths."""
    real = tempfile.mkdtemp
    counter = [0]

    def mkdtemp(suffix=None, prefix=None, dir=None):
        while True:
            counter[0] += 1
            path = os.path.join(dir if dir is not None else base, "%s%06d%s" % (prefix or "tmp", counter[0],
                                                                                suffix or ""))
            try:
                os.mkdir(path, 0o700)
                return path
            except FileExistsError:
                continue
    return mkdtemp, real


def program_child(generator, mode, first, count, threads, memory_gb, work):
    resource.setrlimit(resource.RLIMIT_AS, (int(memory_gb * 2 ** 30), resource.RLIM_INFINITY))
    sys.path.insert(0, os.path.dirname(os.path.abspath(generator)))
    import differential
    import zelkordb as real
    records = os.fdopen(os.dup(1), "w")
    # The engine logs to standard output: the records go through a copy of it, the log nowhere.
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    faults = list(getattr(differential, "FIXED_FAULTS", ()))
    for seed in range(first, first + count):
        records.write(json.dumps({"start": seed}) + "\n")
        records.flush()
        folder = os.path.join(work, "s%d" % seed)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        os.chdir(folder)
        Scrub.base = work
        # Files the generator writes once per process would be gone with the seed's folder.
        for cached in ("_temporal_folder", "_unsigned_folder"):
            if hasattr(differential, cached):
                setattr(differential, cached, None)
        mkdtemp, original = fixed_mkdtemp(folder)
        tempfile.mkdtemp = mkdtemp
        record = {"seed": seed}
        try:
            program = differential.generate(seed, mode=mode, known_faults=faults)
        except Exception as error:
            program = None
            record["generate_error"] = "%s: %s" % (type(error).__name__, error)
        if program is not None:
            module = Module(real)
            try:
                verdict = differential.check(module, program, threads)
            except Exception as error:
                verdict = "check raised %s: %s" % (type(error).__name__, str(error).splitlines()[0] if str(error)
                                                   else "")
            record["verdict"] = None if verdict is None else Scrub.text(verdict)
            record["events"] = module.events
            record["shapes"] = sorted(differential.features(program))
        os.chdir(work)
        tempfile.mkdtemp = original
        shutil.rmtree(folder, ignore_errors=True)
        records.write(json.dumps(record) + "\n")
        records.flush()


def readme_child(path, work):
    """Runs the Python file at `path` with the recording stand-in as `zelkordb`; its events go to standard
    error's last line after a marker."""
    import zelkordb as real
    Scrub.base = work
    module = Module(real)
    sys.modules["zelkordb"] = module
    code = open(path).read()
    status = 0
    try:
        exec(compile(code, "<block>", "exec"), {"__name__": "__main__"})
    except SystemExit as stop:
        status = stop.code or 0
    except BaseException as error:
        status = "%s: %s" % (type(error).__name__, Scrub.text(error))
    sys.stdout.flush()
    sys.stderr.write("\n@@events@@" + json.dumps({"events": module.events, "status": status}) + "\n")
    sys.stderr.flush()


# ---------------------------------------------------------------------------------------------------------------
# Parent
# ---------------------------------------------------------------------------------------------------------------

def copy_module(folder, out, name):
    target = os.path.join(out, "module-" + name)
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(folder, target)
    return target


def child_env(module_folder):
    env = dict(os.environ)
    env["PYTHONPATH"] = module_folder
    return env


def run_programs_one(build, module_folder, generator, mode, first, count, threads, args):
    """Records of seeds first.. first+count-1 under one build, restarting the child after a crash or a slow
    seed."""
    work = os.path.join(args.out, "work", "%s-%s-%d" % (build, mode, first))
    os.makedirs(work, exist_ok=True)
    out = {}
    seed = first
    while seed < first + count:
        command = [sys.executable, HERE, "program-child", generator, mode, str(seed), str(first + count - seed),
                   ",".join(map(str, threads)), str(args.memory_gb), work]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                   env=child_env(module_folder), preexec_fn=lambda: os.nice(10))
        watch = {"since": None, "stopped": False}
        done = threading.Event()

        def watchdog():
            while not done.wait(1):
                since = watch["since"]
                if since is not None and time.time() - since > args.seed_seconds:
                    watch["stopped"] = True
                    process.kill()
                    return
        threading.Thread(target=watchdog, daemon=True).start()
        started = None
        for line in process.stdout:
            record = json.loads(line)
            if "start" in record:
                started = record["start"]
                watch["since"] = time.time()
                continue
            started = None
            watch["since"] = None
            out[record["seed"]] = record
        code = process.wait()
        done.set()
        if started is None:
            break
        out[started] = {"seed": started, "ended": "slow (stopped after %g s)" % args.seed_seconds
                        if watch["stopped"] else "child ended by status %d" % code}
        seed = started + 1
    shutil.rmtree(work, ignore_errors=True)
    return out


def first_difference(a, b):
    """A short text of where two records differ."""
    if a.get("ended") or b.get("ended"):
        return "ended: OLD %s, NEW %s" % (a.get("ended"), b.get("ended"))
    parts = []
    if a.get("verdict") != b.get("verdict"):
        parts.append("verdict: OLD %r / NEW %r" % (a.get("verdict"), b.get("verdict")))
    ea, eb = a.get("events", []), b.get("events", [])
    for i in range(max(len(ea), len(eb))):
        x = ea[i] if i < len(ea) else None
        y = eb[i] if i < len(eb) else None
        if x != y:
            parts.append("event %d: OLD %s / NEW %s" % (i, event_text(x, y), event_text(y, x)))
            break
    return "; ".join(parts)


def event_text(event, other):
    """The parts of `event` that `other` does not have alike."""
    if event is None:
        return "(none)"
    if "error" in event:
        return "%s error %s" % (event["call"], event["error"].splitlines()[0][:300] +
                                (" | " + " | ".join(event["error"].splitlines()[1:3]) if "\n" in event["error"]
                                 else ""))
    other = other or {}
    bits = []
    if event.get("copy_headers") != other.get("copy_headers"):
        bits.append("headers %r" % event.get("copy_headers"))
    tables, others = event.get("tables", {}), other.get("tables", {})
    for key in sorted(set(tables) | set(others)):
        if tables.get(key) != others.get(key):
            t = tables.get(key)
            if t is None:
                bits.append("%s absent" % key)
            else:
                o = others.get(key) or {}
                shown = {k: v for k, v in t.items() if o.get(k) != v}
                bits.append("%s %s" % (key, json.dumps(shown)[:400]))
    return "%s ok %s" % (event["call"], ", ".join(bits[:4]))


def programs(args):
    os.makedirs(args.out, exist_ok=True)
    builds = {"OLD": copy_module(args.old, args.out, "old"), "NEW": copy_module(args.new, args.out, "new")}
    threads = tuple(int(t) for t in args.threads.split(","))
    modes = args.modes.split(",")
    tag = args.tag or os.path.basename(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(args.generator)))))
    jobs = []
    for mode in modes:
        for start in range(args.first_seed, args.first_seed + args.count, args.batch):
            n = min(args.batch, args.first_seed + args.count - start)
            for build in builds:
                jobs.append((build, mode, start, n))
    results = {build: {mode: {} for mode in modes} for build in builds}
    lock = threading.Lock()
    queue = list(jobs)

    def worker():
        while True:
            with lock:
                if not queue:
                    return
                build, mode, start, n = queue.pop(0)
            got = run_programs_one(build, builds[build], args.generator, mode, start, n, threads, args)
            with lock:
                results[build][mode].update(got)
                print("%s %s seeds %d..%d done" % (build, mode, start, start + n - 1), flush=True)
    workers = [threading.Thread(target=worker) for _ in range(args.jobs)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for build in builds:
        with open(os.path.join(args.out, "programs-%s-%s.jsonl" % (tag, build)), "w") as f:
            for mode in modes:
                for seed in sorted(results[build][mode]):
                    f.write(json.dumps(dict(results[build][mode][seed], mode=mode)) + "\n")
    lines = []
    total = same = 0
    for mode in modes:
        old, new = results["OLD"][mode], results["NEW"][mode]
        seeds = sorted(set(old) | set(new))
        differing = []
        for seed in seeds:
            a, b = old.get(seed, {}), new.get(seed, {})
            if "events" not in a and "events" not in b and not a.get("ended") and not b.get("ended"):
                continue  # no program for the seed
            total += 1
            if a == b:
                same += 1
            else:
                differing.append((seed, first_difference(a, b)))
        lines.append("%s: %d programs, %d differ" % (mode, sum(1 for s in seeds if "events" in old.get(s, {})
                                                           or old.get(s, {}).get("ended")), len(differing)))
        for seed, text in differing:
            lines.append("  %s seed %d: %s" % (mode, seed, text))
    lines.append("%d programs, %d identical, %d differ" % (total, same, total - same))
    report = os.path.join(args.out, "programs-%s-report.txt" % tag)
    with open(report, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines[-1:]))
    print("report: " + report)


PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def readme(args):
    os.makedirs(args.out, exist_ok=True)
    builds = {"OLD": copy_module(args.old, args.out, "old"), "NEW": copy_module(args.new, args.out, "new")}
    blocks = collections.OrderedDict()
    for path in args.readme:
        for i, code in enumerate(PYTHON_BLOCK.findall(open(path).read())):
            blocks.setdefault(code, []).append("%s block %d" % (path, i + 1))
    for path in args.example:
        blocks.setdefault(open(path).read(), []).append(path)
    lines = []
    same = 0
    records = {}
    for n, (code, names) in enumerate(blocks.items()):
        source = os.path.join(args.out, "block-%02d.py" % n)
        with open(source, "w") as f:
            f.write(code)
        answers = {}
        for build, folder in builds.items():
            answer = {}
            for recorded in (False, True):
                work = tempfile.mkdtemp(prefix="readme-", dir=args.out)
                command = [sys.executable, HERE, "readme-child", source, work] if recorded else \
                    [sys.executable, source]
                try:
                    done = subprocess.run(command, cwd=work, env=child_env(folder), capture_output=True,
                                          text=True, timeout=60)
                    stdout, stderr, code_ = done.stdout, done.stderr, done.returncode
                except subprocess.TimeoutExpired:
                    stdout, stderr, code_ = "", "timeout after 60 s", "timeout"
                shutil.rmtree(work, ignore_errors=True)
                scrub = lambda t: LOG_TIME.sub("[<time>]", UUID.sub("<uuid>", t.replace(work, "<work>")))
                if recorded:
                    marker = stderr.rfind("@@events@@")
                    answer["events"] = json.loads(stderr[marker + 10:]) if marker >= 0 else stderr[-2000:]
                else:
                    answer["stdout"] = scrub(stdout)
                    answer["stderr"] = scrub(stderr)
                    answer["status"] = code_
            answers[build] = answer
        records[source] = {"names": names, **answers}
        if answers["OLD"] == answers["NEW"]:
            same += 1
            lines.append("%s (%s): identical (status %s)" % (source, "; ".join(names), answers["OLD"]["status"]))
        else:
            lines.append("%s (%s): DIFFER" % (source, "; ".join(names)))
            for part in ("status", "stdout", "stderr"):
                if answers["OLD"][part] != answers["NEW"][part]:
                    lines.append("  %s: OLD %r / NEW %r" % (part, answers["OLD"][part], answers["NEW"][part]))
            if answers["OLD"]["events"] != answers["NEW"]["events"]:
                a, b = answers["OLD"]["events"], answers["NEW"]["events"]
                lines.append("  recorded: " + first_difference({"events": a.get("events", []) if isinstance(a, dict)
                                                               else [{"call": "?", "error": a}]},
                                                              {"events": b.get("events", []) if isinstance(b, dict)
                                                               else [{"call": "?", "error": b}]}))
    lines.append("%d blocks, %d identical, %d differ" % (len(blocks), same, len(blocks) - same))
    with open(os.path.join(args.out, "readme-records.json"), "w") as f:
        json.dump(records, f, indent=1)
    with open(os.path.join(args.out, "readme-report.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "program-child":
        generator, mode, first, count, threads, memory_gb, work = sys.argv[2:9]
        program_child(generator, mode, int(first), int(count), tuple(int(t) for t in threads.split(",")),
                      float(memory_gb), work)
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "readme-child":
        readme_child(sys.argv[2], sys.argv[3])
        return 0
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="what", required=True)
    for name in ("readme", "programs"):
        p = sub.add_parser(name)
        p.add_argument("--old", required=True, help="folder of the OLD build's module")
        p.add_argument("--new", required=True, help="folder of the NEW build's module")
        p.add_argument("--out", required=True, help="folder for the records and the report")
    r = sub.choices["readme"]
    r.add_argument("--readme", action="append", default=[], help="a README whose Python blocks run (repeatable)")
    r.add_argument("--example", action="append", default=[], help="a Python file that runs as a block too")
    g = sub.choices["programs"]
    g.add_argument("--generator", required=True, help="path of the differential.py whose programs run")
    g.add_argument("--tag", default=None, help="name of the generator in the output files")
    g.add_argument("--modes", default="sets,outer,limit,bag,sql,requests,files")
    g.add_argument("--first-seed", type=int, default=1)
    g.add_argument("--count", type=int, default=100, help="seeds per mode")
    g.add_argument("--batch", type=int, default=100, help="seeds per child process")
    g.add_argument("--threads", default="1,4", help="thread counts the checks run at")
    g.add_argument("--jobs", type=int, default=3)
    g.add_argument("--memory-gb", type=float, default=6)
    g.add_argument("--seed-seconds", type=float, default=60)
    args = parser.parse_args()
    args.out = os.path.abspath(args.out)
    if args.what == "readme":
        readme(args)
    else:
        programs(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
