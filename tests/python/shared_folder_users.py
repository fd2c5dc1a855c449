"""Setup shared by the tests whose requests other users run in a folder they share: the team the folder belongs to,
the folder's modes, a place every user reaches holding the module and the killing preload, and the environment a
child run as another user imports the module with."""
import contextlib
import json
import os
import shutil
import subprocess
import sys

import zelkordb
from conftest import module_env, working_folder_every_user_reaches

AS_ROOT = os.geteuid() == 0 and shutil.which("setpriv") is not None
TEAM = 12350
FOLDERS = {"sticky 1777": 0o1777, "0775": 0o775, "setgid 2775": 0o2775}


@contextlib.contextmanager
def place_with_killing_preload(prefix):
    """A folder every user reaches, holding a copy of the module and of the killing preload for other users."""
    with working_folder_every_user_reaches(prefix, module_copy=True) as root:
        preload = os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload",
                               "libzelkor_killing_steps.so")
        shutil.copy(preload, os.path.join(root, "module"))
        yield root


def shared_folder(root, mode, group=TEAM):
    """The folder "shared" in `root`, of `group` (the team), with `mode`."""
    folder = os.path.join(root, "shared")
    os.mkdir(folder)
    os.chown(folder, 0, group)
    os.chmod(folder, mode)
    return folder


def user_env(root):
    """The environment of a child that imports the module copied into `root`."""
    env = module_env()
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(root, "module"), env["PYTHONPATH"]])
    return env


def run_child_as(root, ids, child, requests, umask, threads, preload):
    """The script `child` run with `requests` under `umask` as the user `ids` ((uid, gid, groups), or None for this
    one), the killing preload loaded where `preload`: its last line read as JSON (None where it printed nothing),
    its status and its standard error."""
    library = os.path.join(root, "module", "libzelkor_killing_steps.so")
    env = user_env(root)
    if preload:
        env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), library] if p)
    prefix = []
    if ids is not None:
        uid, gid, groups = ids
        prefix = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid,
                  "--groups=%s" % ",".join(map(str, groups)) if groups else "--clear-groups"]
    done = subprocess.run(prefix + [sys.executable, "-c", child, json.dumps(requests), "%03o" % umask, str(threads),
                                    library], cwd=root, env=env, capture_output=True, text=True, timeout=300)
    lines = done.stdout.strip().splitlines()
    return (json.loads(lines[-1]) if lines else None), done.returncode, done.stderr
