"""The folder the tests of killed rows without a lease work in: on the file system named (mounted there for the
test), holding f.csv with the modes and owners given."""
import contextlib
import os
import subprocess

import pytest


@contextlib.contextmanager
def folder_holding_f_csv(root, file_system, content, owner, folder_mode, group, file_mode, give=True):
    """root/d, on `file_system` unless it is "the test folder's", holding f.csv of `content`; where `give`, the
    folder is `owner`'s (root's when sticky) and f.csv `owner`'s, both of `group`, with the modes given. The file
    system is unmounted on leaving; a test where it cannot be mounted is skipped."""
    folder = os.path.join(root, "d")
    os.mkdir(folder)
    mounted = False
    try:
        if file_system != "the test folder's":
            done = subprocess.run(["mount", "-t", file_system, file_system, folder], capture_output=True, text=True)
            if done.returncode != 0:
                pytest.skip("cannot mount %s here: %s" % (file_system, done.stderr.strip()))
            mounted = True
        path = os.path.join(folder, "f.csv")
        with open(path, "wb") as handle:
            handle.write(content)
        if give:
            os.chown(folder, owner if folder_mode != 0o1777 else 0, group)
            os.chmod(folder, folder_mode)
            os.chown(path, owner, group)
            os.chmod(path, file_mode)
        yield folder
    finally:
        if mounted:
            subprocess.run(["umount", "-l", folder])
