"""A logger that rotates big/events.csv out of its folder every few milliseconds, for reads of the folder beside it:
the file renamed away to gone/, then a new one renamed in at its name from spare/. Version v of the file holds ROWS
values from FIRST + v * STEP. Each time the name stood in no place (the two renames in between) is written to "gaps"
when the logger stops (a file "stop"), with whether a listing of the folder went on meanwhile: the kernel reports
the renames and every listing's open, reads (getdents) and close of the folder in one queue, in the order they were
made (inotify), so that a read that left the file out can be told to have listed the folder as it stood then."""

FIRST, STEP, ROWS = 10000000, 100, 5

# Run as `python -c ROTATOR EVERY` in the folder that holds big/, gone/ and spare/.
ROTATOR = r"""
import ctypes, os, struct, sys, threading, time
IN_ACCESS, IN_CLOSE_NOWRITE, IN_OPEN, IN_MOVED_FROM, IN_MOVED_TO, IN_Q_OVERFLOW = 0x1, 0x10, 0x20, 0x40, 0x80, 0x4000
libc = ctypes.CDLL(None, use_errno=True)
watch = libc.inotify_init1(os.O_CLOEXEC)
assert watch >= 0 and libc.inotify_add_watch(watch, b"big", IN_ACCESS | IN_CLOSE_NOWRITE | IN_OPEN | IN_MOVED_FROM |
                                             IN_MOVED_TO) >= 0
# The queue's events as (place, what): "listed" for a read of the folder, "open" and "close" of the folder (no name),
# "out" and "in" for events.csv's renames; "lost" where the queue overflowed. Taken as they come, as the reads of the
# folder's files fill the queue too.
events = []
def pump():
    while True:
        chunk = os.read(watch, 1 << 20)
        at = 0
        while at < len(chunk):
            _, mask, _, length = struct.unpack_from("iIII", chunk, at)
            name = chunk[at + 16:at + 16 + length].rstrip(b"\0")
            at += 16 + length
            if mask & IN_Q_OVERFLOW:
                events.append("lost")
            elif name == b"events.csv" and mask & (IN_MOVED_FROM | IN_MOVED_TO):
                events.append("out" if mask & IN_MOVED_FROM else "in")
            elif not name:
                events.append("listed" if mask & IN_ACCESS else "open" if mask & IN_OPEN else "close")
threading.Thread(target=pump, daemon=True).start()
gaps = []
v = 1
every = float(sys.argv[1])
while not os.path.exists("stop"):
    with open("spare/next.csv", "w") as handle:
        handle.write("X\n" + "".join("%d\n" % (FIRST + v * STEP + j) for j in range(ROWS)))
    # On a loaded machine each rename can take milliseconds.
    out = time.monotonic()
    os.rename("big/events.csv", "gone/events.%d.csv" % v)
    os.rename("spare/next.csv", "big/events.csv")
    gaps.append((out, time.monotonic()))
    v += 1
    time.sleep(every)
time.sleep(0.2)
events = list(events)
# A listing is the folder's open, its reads and its close; the engine also holds the folder open for the whole read
# without reading it, so a listing begins at the last open before its first read. It may have passed over the name
# where the gap began before its last read and ended after its open. An overflow marks every gap around it.
listed = []
opened = None
reading = False
span = None
for place, what in enumerate(events):
    if what == "open":
        opened, reading = place, False
    elif what == "listed":
        if not reading and opened is not None:
            span = [opened, place]
            listed.append(span)
        elif span is not None:
            span[1] = place
        reading = True
    elif what == "close":
        reading = False
    elif what == "lost":
        listed.append([place - 1, place + 1])
outs = [place for place, what in enumerate(events) if what == "out"]
ins = [place for place, what in enumerate(events) if what == "in"]
lost = "lost" in events and len(outs) != len(gaps)
with open("gaps", "w") as handle:
    for g, (out, back) in enumerate(gaps):
        if lost or g >= len(outs) or g >= len(ins):
            met = True
        else:
            met = any(outs[g] < last and ins[g] > first for first, last in listed)
        handle.write("%r %r %d\n" % (out, back, met))
""".replace("FIRST", str(FIRST)).replace("STEP", str(STEP)).replace("ROWS", str(ROWS))


def make_folders(files):
    """big/ of `files` one-row files f<i>.csv (value i) and events.csv's first version; gone/ and spare/ empty."""
    import os
    for folder in ("big", "gone", "spare"):
        os.mkdir(folder)
    for i in range(files):
        with open("big/f%05d.csv" % i, "w") as handle:
            handle.write("X\n%d\n" % i)
    with open("big/events.csv", "w") as handle:
        handle.write("X\n" + "".join("%d\n" % (FIRST + j) for j in range(ROWS)))


def gaps():
    """What the logger wrote: (out, back, listed) for each gap, in CLOCK_MONOTONIC seconds."""
    import os
    if not os.path.exists("gaps"):
        return []
    with open("gaps") as handle:
        return [(float(out), float(back), met == "1") for out, back, met in (line.split() for line in handle)]


def judge(files, got, span=None, gaps_met=()):
    """The outcome of one read's values `got` (or its refusal's first line): "read", "refused (...)", "left out
    while listed in a gap" (only where `span`, the read's start and end, meets a gap a listing went on in), or a
    fault."""
    if isinstance(got, str):
        if got.startswith('Could not read file "big/events.csv": it was '):
            return "refused (%s)" % got.split(": it was ")[1].split(" the read")[0].split(" (")[0].strip(",")
        return "fault: " + got[:160]
    others = sorted(v for v in got if v < FIRST)
    events = sorted(v for v in got if v >= FIRST)
    if others != list(range(files)):
        return "fault: %d of %d other rows" % (len(others), files)
    if not events:
        if span and any(met and out <= span[1] and span[0] <= back for out, back, met in gaps_met):
            return "left out, listed while the name stood nowhere"
        return "fault: events.csv missing"
    version = (events[0] - FIRST) // STEP
    if events != [FIRST + version * STEP + j for j in range(ROWS)]:
        return "fault: events.csv rows %s" % events[:10]
    return "read"
