"""Transitive closure of a small graph held in a pandas DataFrame."""
import pandas as pd

import zelkordb

db = zelkordb.db({"-t": "2"})
db.load_df(pd.DataFrame({"src": [1, 2, 3], "dst": [2, 3, 4]}), "edge")
db.run("path(X, Y) :- edge(X, Y). path(X, Z) :- path(X, Y), edge(Y, Z). path(X, Y)?")
paths = db.get_table("path", 2).to_df(["src", "dst"])
print(paths.sort_values(["src", "dst"]).to_string(index=False))
