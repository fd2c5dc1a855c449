"""Checks of a file after a killed or failed append on a file system where the
engine holds no write lease: there the killed rows are not cut off but their
bytes are overwritten in place with line feeds, so the file keeps its length."""

LF = 0x0A


def only_rows_blanked(data, before, start=None):
    """True when `data` is `before` exactly, or `before` with some bytes from
    `start` on (default: anywhere) turned into line feeds, same length or,
    where the killed rows ended the file, `before` plus only line feeds.
    Every other byte must be unchanged: no NUL, no byte of another writer lost."""
    data, before = bytes(data), bytes(before)
    if data == before:
        return True
    if start is None:
        start = 0
    if len(data) < len(before):
        return False
    if data[:start] != before[:start]:
        return False
    for i in range(start, len(before)):
        if data[i] != before[i] and data[i] != LF:
            return False
    return set(data[len(before):]) <= {LF}


def blanked_from(data, before):
    """True when `data` is `before` followed only by line feeds (the killed
    request's rows, which ended the file, blanked in place), or `before` itself."""
    data, before = bytes(data), bytes(before)
    return data.startswith(before) and set(data[len(before):]) <= {LF}


def assert_only_rows_blanked(data, before, start=None):
    assert only_rows_blanked(data, before, start), (
        f"file is neither its old bytes nor them with killed rows blanked:\n"
        f"before={bytes(before)!r}\nafter ={bytes(data)!r}")


def assert_blanked_from(data, before):
    assert blanked_from(data, before), (
        f"file is neither its old bytes nor them followed by blanked rows:\n"
        f"before={bytes(before)!r}\nafter ={bytes(data)!r}")
