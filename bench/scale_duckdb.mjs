// DuckDB's side of bench/scale.sh, in-process through @duckdb/node-api: loads one generated input with DuckDB's
// own CSV reader, times the query alone and prints one JSON line (query time, result size, peak RSS).
//   node bench/scale_duckdb.mjs DATA TASK THREADS      (TASK: closure | aggregation)
import { DuckDBInstance } from '@duckdb/node-api';
import { performance } from 'node:perf_hooks';
import os from 'node:os';

const [data, task, threads] = process.argv.slice(2);
const start = performance.now();
const instance = await DuckDBInstance.create(':memory:', { threads: String(threads) });
const connection = await instance.connect();
const load = async (table, file) => {
    await connection.run(`CREATE TABLE ${table} AS SELECT column0 AS a, column1 AS b FROM read_csv('${data}/${file}',
        delim = '\t', header = false, columns = {'column0': 'BIGINT', 'column1': 'BIGINT'})`);
};
let query;
if (task === 'closure') {
    await load('e', 'rand/e.facts');
    query = `CREATE TABLE result AS WITH RECURSIVE tc(x, y) AS (SELECT a, b FROM e UNION
             SELECT tc.x, e.b FROM tc JOIN e ON tc.y = e.a) SELECT * FROM tc`;
} else if (task === 'aggregation') {
    await load('r', 'agg/r.facts');
    query = 'CREATE TABLE result AS SELECT a AS k, count(*) AS c, sum(b) AS s FROM r GROUP BY a';
} else {
    throw new Error(`unknown task ${task}`);
}
const queryStart = performance.now();
await connection.run(query);
const seconds = (performance.now() - queryStart) / 1000;
const reader = await connection.runAndReadAll('SELECT count(*) FROM result');
const rows = Number(reader.getRows()[0][0]);
console.log(JSON.stringify({
    task: `duckdb-${task}`, threads: Number(threads), facts: rows, eval: seconds,
    process: (performance.now() - start) / 1000, peak: process.resourceUsage().maxRSS * 1024,
    load_average: os.loadavg()[0],
}));
process.exit(0);
