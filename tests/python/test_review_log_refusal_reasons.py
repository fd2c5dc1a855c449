"""A log that cannot be opened is refused with its true reason: whose file stands at the name is said only where that
is why (the system refused this user the file), not where the name leads nowhere or to a folder."""
import os

import pytest

NOBODY = 65534
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="gives a link and a folder to another user: needs root")

import zelkordb


def refusal(log):
    with pytest.raises(ValueError) as raised:
        zelkordb.db({"-l": log})
    return str(raised.value)


@pytest.mark.xfail(strict=True, reason="the refusal of a log adds whose the name is to any error, "
                                       "\"No such file or directory (\"zkdb.log\" is user nobody (uid 65534)'s)\"")
@pytest.mark.parametrize("make,reason", [
    (lambda: os.symlink("missing/x.log", "zkdb.log"), "No such file or directory"),
    (lambda: os.mkdir("zkdb.log"), "Is a directory"),
], ids=["a link to nowhere", "a folder"])
def test_a_log_refused_for_another_reason_than_its_owner_names_no_owner(make, reason):
    make()
    os.chown("zkdb.log", NOBODY, NOBODY, follow_symlinks=False)
    message = refusal("zkdb.log")
    assert message.startswith('Could not open log file "zkdb.log": %s;' % reason), message
    assert "is user" not in message, message
