COPY (SELECT p.x  +
  1, 'ab' FROM pair(x, y) AS p) TO 'out.csv' (Header=0)