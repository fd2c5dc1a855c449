// The peer's side of bench/parquet.sh, with DuckDB at 8 threads:
//   generate <file>           writes the 10M-row benchmark file (SNAPPY, row groups of 122,880)
//   read <file>               times a full decode that keeps almost nothing (a - b = 7)
//   write <file> <out>        loads the rows into memory (untimed), times COPY ... (FORMAT parquet, snappy)
//   check <pattern>           prints count, sum(a), sum(b) of files the engine wrote
// Timings are printed as JSON: the median of 3 runs, in seconds.
import { DuckDBInstance } from '@duckdb/node-api'

const [command, file, out] = process.argv.slice(2)
const duck = await (await DuckDBInstance.create(':memory:', { threads: '8' })).connect()
const median = async (action) => {
  const times = []
  for (let i = 0; i < 3; i++) {
    const start = process.hrtime.bigint()
    await action()
    times.push(Number(process.hrtime.bigint() - start) / 1e9)
  }
  return times.sort((a, b) => a - b)[1]
}

if (command === 'generate') {
  await duck.run(`COPY (SELECT range AS a, (hash(range) % 2147483648)::BIGINT AS b FROM range(10000000))
    TO '${file}' (FORMAT parquet, COMPRESSION snappy, ROW_GROUP_SIZE 122880)`)
} else if (command === 'read') {
  let rows
  const seconds = await median(async () => {
    rows = (await duck.runAndReadAll(`SELECT count(*) FROM read_parquet('${file}') WHERE a - b = 7`)).getRows()
  })
  console.log(JSON.stringify({ seconds, rows: String(rows[0][0]) }))
} else if (command === 'write') {
  await duck.run(`CREATE TABLE t AS SELECT * FROM read_parquet('${file}')`)
  const seconds = await median(() => duck.run(`COPY t TO '${out}' (FORMAT parquet, COMPRESSION snappy)`))
  console.log(JSON.stringify({ seconds }))
} else if (command === 'check') {
  const rows = (await duck.runAndReadAll(`SELECT count(*), sum(a), sum(b) FROM read_parquet('${file}')`)).getRows()
  console.log(JSON.stringify(rows[0].map(String)))
} else {
  throw new Error(`unknown command ${command}`)
}
