// Writes the folders of folders/ with DuckDB: each folder holds files whose column q has a type of its own (integer
// widths and signedness, floats, DECIMALs, DATE, TIMESTAMP), with missing values and files of no rows, beside a
// column id that numbers the folder's rows. folders.json is what DuckDB reads back from each file: per file, q's
// DuckDB type and each row as [id, q as text] (null: a missing value).
// Run through peers.sh: peers.sh <build tree> make_folder_fixtures.mjs tests/data/parquet/folders
import { DuckDBInstance } from '@duckdb/node-api'
import { mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { readFolders } from './read_folder_fixtures.mjs'

const out = process.argv[2]
if (!out) throw new Error('usage: node make_folder_fixtures.mjs <output folder>')
rmSync(out, { recursive: true, force: true })
const duck = await (await DuckDBInstance.create(':memory:')).connect()

// folder -> file -> [q's type, q's values as SQL literals (NULL: missing)]; a file of no values has no rows.
const folders = {
  decimal_and_tinyint: {
    a: ['DECIMAL(9,2)', ['-9999999.99', '1.25', '9999999.99', 'NULL']],
    b: ['TINYINT', ['-128', '127', '0', 'NULL']],
    c: ['DECIMAL(4,1)', []],
  },
  decimal_widths: {
    a: ['DECIMAL(18,2)', ['-9999999999999999.99', '9999999999999999.99', '0.01', 'NULL']],
    b: ['DECIMAL(4,2)', ['-99.99', '99.99', 'NULL']],
    c: ['DECIMAL(9,2)', ['-9999999.99', '9999999.99']],
  },
  decimal_scales: {
    a: ['DECIMAL(9,2)', ['1.25', '-9999999.99', 'NULL']],
    b: ['DECIMAL(5,3)', ['12.345', '-99.999']],
    c: ['DECIMAL(18,0)', ['999999999999999', '-999999999999999', 'NULL']],
  },
  decimal_and_integers: {
    a: ['DECIMAL(9,2)', ['-9999999.99', '0.05', 'NULL']],
    b: ['SMALLINT', ['-32768', '32767', 'NULL']],
    c: ['INTEGER', ['-2147483648', '2147483647']],
    d: ['UTINYINT', ['0', '255', 'NULL']],
    e: ['USMALLINT', ['65535']],
    f: ['UINTEGER', ['4294967295', 'NULL']],
    g: ['BIGINT', ['-9999999999999999', '9999999999999999', 'NULL']],
    h: ['UBIGINT', ['9999999999999999', '0', 'NULL']],
    i: ['BIGINT', []],
  },
  decimal_and_floats: {
    a: ['DECIMAL(18,2)', ['-9999999999999999.99', '0.10', 'NULL']],
    b: ['DOUBLE', ['1e300', '-0.5', 'NULL']],
    c: ['FLOAT', ['1.5', '-3.25', 'NULL']],
    d: ['TINYINT', ['-128', '127']],
  },
  integer_widths: {
    a: ['TINYINT', ['-128', '127', 'NULL']],
    b: ['USMALLINT', ['0', '65535', 'NULL']],
    c: ['INTEGER', ['-2147483648', '2147483647']],
    d: ['UINTEGER', ['4294967295', 'NULL']],
    e: ['UBIGINT', ['9223372036854775807', 'NULL']],
    f: ['DECIMAL(9,2)', []],
  },
  unsigned_wide: {
    a: ['UBIGINT', ['0', '18446744073709551614', 'NULL']],
    b: ['UTINYINT', ['255', 'NULL']],
    c: ['USMALLINT', ['65535']],
    d: ['TINYINT', []],
  },
  integers_and_floats: {
    a: ['TINYINT', ['-128', '127', 'NULL']],
    b: ['UINTEGER', ['4294967295']],
    c: ['FLOAT', ['0.5', 'NULL']],
    d: ['BIGINT', ['-9223372036854775808', '9007199254740993']],
  },
  floats: {
    a: ['FLOAT', ['3.4028234e38', '-1.5', 'NULL']],
    b: ['FLOAT', ['0.1']],
    c: ['DOUBLE', []],
  },
  timestamps: {
    a: ['TIMESTAMP', ["'1969-12-31 23:59:59.999999'", "'2024-01-02 03:04:05.123456'", 'NULL']],
    b: ['TIMESTAMP_MS', ["'1970-01-01 00:00:00.001'", 'NULL']],
    c: ['DATE', []],
  },
  dates: {
    a: ['DATE', ["'1969-12-31'", "'2024-02-29'", 'NULL']],
    b: ['DATE', ["'1900-01-01'"]],
    c: ['TIMESTAMP', []],
  },
  date_and_timestamp: {
    a: ['DATE', ["'2024-01-02'"]],
    b: ['TIMESTAMP', ["'2024-01-02 00:00:00'"]],
  },
  decimal_scale_too_wide: {
    a: ['DECIMAL(18,2)', ['9999999999999999.99']],
    b: ['DECIMAL(5,3)', ['1.125']],
  },
  bigint_too_wide_for_decimal: {
    a: ['DECIMAL(9,2)', ['1.25']],
    b: ['BIGINT', ['10000000000000000']],
  },
}

for (const [folder, files] of Object.entries(folders)) {
  mkdirSync(join(out, folder), { recursive: true })
  let id = 0
  for (const [file, [type, values]] of Object.entries(files)) {
    const rows = values.length === 0 ? `SELECT 0::INTEGER AS id, NULL::${type} AS q WHERE false`
      : values.map(v => `SELECT ${id++}::INTEGER AS id, (${v})::${type} AS q`).join(' UNION ALL ')
    await duck.run(`COPY (${rows}) TO '${join(out, folder, `${file}.parquet`)}' (FORMAT parquet)`)
  }
}
const read = await readFolders(out, duck)
const expected = {}
for (const [folder, files] of Object.entries(folders)) {
  expected[folder] = {}
  for (const [file, [type]] of Object.entries(files)) {
    expected[folder][`${file}.parquet`] = { type, rows: read[folder][`${file}.parquet`] }
  }
}
// One line per file.
const lines = Object.entries(expected).map(([folder, files]) => `${JSON.stringify(folder)}: {\n` +
  Object.entries(files).map(([file, read]) => `  ${JSON.stringify(file)}: ${JSON.stringify(read)}`).join(',\n') + '\n}')
writeFileSync(join(out, 'folders.json'), '{\n' + lines.join(',\n') + '\n}\n')
