"""The lines a child Python process started by a test says on its stdout, past the log lines it echoes, and a watch
over such a child that ends it whatever the test's end and shows its stderr where an assertion failed."""
import contextlib
import subprocess
import threading


def said_by(child):
    """The child's next line of its own, past the log lines it echoes (its own values follow "= ")."""
    line = child.stdout.readline()
    while line.startswith("["):
        line = child.stdout.readline()
    return line


def said_within(child, seconds):
    """The words of the child's next line of its own; a child that does not answer is ended after `seconds`, far
    longer than a prompt end takes."""
    watchdog = threading.Timer(seconds, child.kill)
    watchdog.start()
    try:
        return said_by(child).split()
    finally:
        watchdog.cancel()


@contextlib.contextmanager
def watched_child(args, **popen):
    """The child started with `args` (text pipes for stdout and stderr); it is killed on leaving unless it ended,
    and a failed assertion carries the end of its stderr."""
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)
    try:
        yield child
    except AssertionError as failed:
        child.kill()
        raise AssertionError("%s\n%s" % (failed, child.communicate()[1][-3000:])) from None
    finally:
        if child.poll() is None:
            child.kill()
        child.communicate()
