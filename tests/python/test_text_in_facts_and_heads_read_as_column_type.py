"""A text constant that a DATE or TIMESTAMP column meets in a fact or in a rule's head is read as that type, as a
comparison with the column reads it: the fact given with the rule that types the column or in a later request, a head
written before or after that rule, a constant in the head, a recursion. The value stored is the one Python's own
reading of the text gives, the frame's column keeps the type the file gives it, and a text that is no such value is
refused with the fact or the rule, and nothing stored changes."""
import datetime

import pandas as pd
import pytest

import zelkordb
from conftest import snapshot

# (column type, how Python reads a text of it, the file's own row)
TYPES = {
    "TIMESTAMP": (datetime.datetime.fromisoformat, "2026-12-28 09:00:00"),
    "DATE": (datetime.date.fromisoformat, "2026-12-28"),
}

# Texts of each type that the engine and Python read alike; which of them is a value is Python's answer.
TEXTS = {
    "TIMESTAMP": ["2026-12-29 10:00:00", "2026-12-29T10:00:00", "2026-12-29 10:00:00.25", "2026-12-29",
                  "2024-02-29 23:59:59.999999", "soon", "", "2026-13-01 00:00:00", "2026-02-30 10:00:00",
                  "2026-12-29 25:00:00", "2023-02-29"],
    "DATE": ["2026-12-29", "2024-02-29", "soon", "2026-12-29 10:00:00", "2026-02-30", "2026-13-01", "2023-02-29"],
}

READ = 'c(H, T) :- &read_csv("{path}"; header=1, columns="H:STRING;T:{type}"; H, T).'

# (shape, the requests, the H values the text goes to, where a refusal says it comes from, what it says it gives)
SHAPES = [
    ("fact with the read", [READ + ' c("m", "{text}"). c(H, T)?'], ["m"],
     'In fact: c("m","{text}").', 'the fact gives "{text}": STRING'),
    ("fact in a later request", [READ + " c(H, T)?", 'c("m", "{text}"). c(H, T)?'], ["m"],
     'In fact: c("m","{text}").', 'the fact gives "{text}": STRING'),
    ("head after the read", [READ + ' c(H, T) :- H = "m", T = "{text}". c(H, T)?'], ["m"],
     'In rule: c(H,T) :- H == "m", T == "{text}".', "the rule derives T: STRING"),
    ("head before the read", ['c(H, T) :- H = "m", T = "{text}". ' + READ + " c(H, T)?"], ["m"],
     'In rule: c(H,T) :- H == "m", T == "{text}".', "the rule derives T: STRING"),
    ("head in a later request", [READ + " c(H, T)?", 'c(H, T) :- H = "m", T = "{text}". c(H, T)?'], ["m"],
     'In rule: c(H,T) :- H == "m", T == "{text}".', "the rule derives T: STRING"),
    ("constant in the head", [READ + " c(H, T)?", 'c("m", "{text}") :- c("k", _). c(H, T)?'], ["m"],
     'In rule: c("m","{text}") :- c("k",_).', 'the rule derives "{text}": STRING'),
    ("recursion", [READ + ' link("k", "a"). link("a", "m"). c(H, T) :- c(P, _), link(P, H), T = "{text}". c(H, T)?'],
     ["a", "m"], 'In rule: c(H,T) :- c(P,_), link(P,H), T == "{text}".', "the rule derives T: STRING"),
]

FLAGS = [{"-t": "1"}, {"-t": "2"}, {"-t": "8"}, {"-t": "8", "-d": ""}]
FLAG_IDS = [" ".join(f"{k}{v}" for k, v in flags.items()) for flags in FLAGS]

CASES = [(type_name, text, shape) for type_name in TYPES for text in TEXTS[type_name] for shape in SHAPES]


def python_reading(type_name, text):
    read, _ = TYPES[type_name]
    try:
        return pd.Timestamp(read(text))
    except ValueError:
        return None


@pytest.fixture
def files(tmp_path):
    paths = {}
    for type_name, (_, own) in TYPES.items():
        path = tmp_path / f"{type_name.lower()}.csv"
        path.write_text(f"H,T\nk,{own}\n")
        paths[type_name] = str(path)
    return paths


def frame_of_file(path, type_name, flags):
    db = zelkordb.db(flags)
    db.run(READ.format(path=path, type=type_name) + " c(H, T)?")
    return db.get_table("c", 2).to_df()


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("type_name,text,shape", CASES,
                         ids=[f"{t}-{x!r}-{s[0]}" for t, x, s in CASES])
def test_a_text_meeting_a_date_or_timestamp_column_is_read_as_its_type(files, flags, type_name, text, shape):
    _, requests, targets, origin, gives = shape
    want = python_reading(type_name, text)
    own = pd.Timestamp(TYPES[type_name][0](TYPES[type_name][1]))
    db = zelkordb.db(flags)
    db.run("kept(1). kept(X)?")
    filled = [r.format(path=files[type_name], type=type_name, text=text) for r in requests]
    for request in filled[:-1]:
        db.run(request)
    if want is None:
        before = snapshot(db)
        with pytest.raises(RuntimeError) as raised:
            db.run(filled[-1])
        column = f"Column 2 of c/2 is {type_name}; " + gives.format(text=text)
        assert str(raised.value).split("\n")[:3] == [
            f"Error parsing string to {type_name.lower()}: {text}", origin.format(text=text), column]
        assert snapshot(db) == before
        return
    db.run(filled[-1])
    frame = db.get_table("c", 2).to_df()
    assert frame.dtypes.tolist() == frame_of_file(files[type_name], type_name, flags).dtypes.tolist()
    got = sorted(zip(frame.iloc[:, 0], frame.iloc[:, 1]))
    assert got == sorted([("k", own)] + [(target, want) for target in targets])
