"""Setup shared by the tests whose requests other users run in a folder they share: the team the folder belongs to,
the folder's modes, a place every user reaches holding the module and the killing preload, and the environment a
child run as another user imports the module with."""
import contextlib
import os
import shutil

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


def shared_folder(root, mode):
    """The folder "shared" in `root`, of the team, with `mode`."""
    folder = os.path.join(root, "shared")
    os.mkdir(folder)
    os.chown(folder, 0, TEAM)
    os.chmod(folder, mode)
    return folder


def user_env(root):
    """The environment of a child that imports the module copied into `root`."""
    env = module_env()
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(root, "module"), env["PYTHONPATH"]])
    return env
