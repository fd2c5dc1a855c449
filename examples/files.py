"""From a CSV file to Parquet and back: a join, a negation and an aggregate over staff records."""
import os
import pathlib
import tempfile

import zelkordb

PROGRAM = """
dept("eng", 3). dept("ops", 1). dept("hr", 2).
lead("eng", "fay"). lead("ops", "dan").
staff(NAME, DEPT, SALARY, FLOOR) :- &read_csv("staff.csv"; ; NAME, DEPT, SALARY), dept(DEPT, FLOOR).
member(N, D, S) :- staff(N, D, S, _), not lead(D, N).
total(D, T) :- T = #sum{S, N ; D : member(N, D, S)}.
people(D, C) :- C = #count{N ; D : member(N, D, _)}.
payroll(D, F, T, C) :- total(D, T), people(D, C), dept(D, F).
&write_parquet("payroll.parquet"; single_file=1, codec="ZSTD"; DEPT, FLOOR, TOTAL, PEOPLE) :-
    payroll(DEPT, FLOOR, TOTAL, PEOPLE).
"""

home = os.getcwd()
with tempfile.TemporaryDirectory() as work:
    os.chdir(work)
    try:
        pathlib.Path("staff.csv").write_text("name,dept,salary\n"
                                             "ann,eng,120\nbob,eng,100\ncid,ops,90\n"
                                             "dan,ops,70\neve,hr,80\nfay,eng,150\n")
        db = zelkordb.db({"-t": "2"})
        db.run(PROGRAM)
        db.run('back(DEPT, FLOOR, TOTAL, PEOPLE) :- '
               '&read_parquet("payroll.parquet"; ; DEPT, FLOOR, TOTAL, PEOPLE). back(D, F, T, C)?')
        frame = db.get_table("back", 4).to_df(["dept", "floor", "total", "people"])
        print(frame.sort_values("dept").to_string(index=False))
    finally:
        os.chdir(home)
