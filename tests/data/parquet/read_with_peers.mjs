// Reads Parquet files with three independent readers (hyparquet with hyparquet-compressors, parquet-wasm and
// DuckDB) and prints, as JSON, each file's rows in one canonical form: integers and floats as decimal text,
// booleans as true/false, timestamps as microseconds since 1970, nulls as null. Exits 1 when two readers
// disagree. Usage: node read_with_peers.mjs <file>...
import { DuckDBInstance } from '@duckdb/node-api'
import { asyncBufferFromFile, parquetReadObjects } from 'hyparquet'
import { compressors } from 'hyparquet-compressors'
import * as wasm from 'parquet-wasm/node'
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const canonical = (value) => {
  if (value === null || value === undefined) return null
  if (typeof value === 'bigint' || typeof value === 'number' || typeof value === 'boolean') return String(value)
  if (typeof value === 'string') return value
  if (value instanceof Date) return String(BigInt(value.getTime()) * 1000n)
  if (typeof value === 'object' && 'micros' in value) return String(value.micros)
  if (typeof value === 'object' && 'nanos' in value) {
    const nanos = BigInt(value.nanos)
    return String(nanos / 1000n - (nanos % 1000n < 0n ? 1n : 0n))
  }
  throw new Error(`unexpected value ${value}`)
}

const duck = await (await DuckDBInstance.create(':memory:')).connect()
const readDuck = async (file) => {
  const reader = await duck.runAndReadAll(`SELECT * FROM read_parquet('${file}')`)
  return reader.getRows().map((row) => row.map(canonical))
}

const readHyparquet = async (file) => {
  const rows = await parquetReadObjects({
    file: await asyncBufferFromFile(file),
    compressors,
    parsers: { timestampFromNanoseconds: (nanos) => String(nanos / 1000n - (nanos % 1000n < 0n ? 1n : 0n)) },
  })
  return rows.map((row) => Object.values(row).map(canonical))
}

// parquet-wasm decodes the file and writes it again, uncompressed; DuckDB reads what it decoded.
const scratch = mkdtempSync(join(tmpdir(), 'peers-'))
const readWasm = async (file, index) => {
  const table = wasm.readParquet(new Uint8Array(readFileSync(file)))
  const copy = join(scratch, `wasm_${index}.parquet`)
  writeFileSync(copy, wasm.writeParquet(table, new wasm.WriterPropertiesBuilder().build()))
  return readDuck(copy)
}

// Row order within a file is not defined across row groups of several threads: rows compare as a multiset.
const sorted = (rows) => rows.map((row) => JSON.stringify(row)).sort()

const result = {}
let index = 0
for (const file of process.argv.slice(2)) {
  const duckRows = await readDuck(file)
  const readers = { hyparquet: await readHyparquet(file), 'parquet-wasm': await readWasm(file, index++) }
  for (const [name, rows] of Object.entries(readers)) {
    if (JSON.stringify(sorted(rows)) !== JSON.stringify(sorted(duckRows))) {
      console.error(`${file}: ${name} reads ${JSON.stringify(rows.slice(0, 5))}, DuckDB ${JSON.stringify(duckRows.slice(0, 5))}`)
      process.exit(1)
    }
  }
  result[file] = duckRows
}
console.log(JSON.stringify(result))
