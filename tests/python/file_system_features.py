"""What the file system under a folder gives: some (ramfs, FUSE and NFS-like mounts, or leases switched off) grant no
leases and keep no user attributes, and the engine then does what it did before it took either."""
import errno
import fcntl
import os
import tempfile

F_SETLEASE = 1024


def leases_here(folder="."):
    """Whether a read lease can be had on a new file in `folder` (the kernel refuses one with EINVAL where the file
    system has none or leases are switched off)."""
    handle, path = tempfile.mkstemp(prefix=".lease-probe.", dir=folder)
    try:
        os.close(handle)
        with open(path, "rb") as probe:
            try:
                fcntl.fcntl(probe.fileno(), F_SETLEASE, fcntl.F_RDLCK)
            except OSError as error:
                if error.errno in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
                    return False
                raise
            fcntl.fcntl(probe.fileno(), F_SETLEASE, fcntl.F_UNLCK)
            return True
    finally:
        os.unlink(path)


def user_attributes_here(folder="."):
    """Whether a file in `folder` keeps a user extended attribute."""
    handle, path = tempfile.mkstemp(prefix=".attribute-probe.", dir=folder)
    try:
        os.close(handle)
        try:
            os.setxattr(path, "user.zelkordb-probe", b"1")
        except OSError as error:
            if error.errno in (errno.EOPNOTSUPP, errno.ENOTSUP, errno.ENOSYS):
                return False
            raise
        return True
    finally:
        os.unlink(path)


def require_leases(folder, what):
    """Skips a test of what only a lease gives, where the file system under `folder` grants none."""
    import pytest
    if not leases_here(folder):
        pytest.skip("the file system of the test's folder grants no leases, and %s only a lease can give" % what)
