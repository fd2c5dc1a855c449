// Writes the Parquet test files of this folder with independent writers, and expected.tsv, the table of
// what each file holds (names, engine types, rows in storage form) that the C++ and Python tests read.
// Run through peers.sh, which installs the locked packages under the build tree.
import { DuckDBInstance } from '@duckdb/node-api'
import { parquetWriteFile } from 'hyparquet-writer'
import * as wasm from 'parquet-wasm/node'
import { readFileSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

const out = process.argv[2]
if (!out) throw new Error('usage: node make_fixtures.mjs <output folder>')
const N = '\\N'
const table = []
const expect = (file, names, types, rows) => table.push({ file, names, types, rows })
const expectError = (file, names, message) => table.push({ file, names, error: message })

const duck = await (await DuckDBInstance.create(':memory:')).connect()
const copy = (query, file, options) =>
  duck.run(`COPY (${query}) TO '${join(out, file)}' (FORMAT parquet, ${options})`)

// Every type DuckDB writes that the engine reads, each column also holding a null.
const typesQuery = `SELECT * FROM (VALUES
  (true, -7::TINYINT, -7::SMALLINT, -7::INTEGER, 200::UTINYINT, 60000::USMALLINT, 4000000000::UINTEGER,
   '-9223372036854775808'::BIGINT, 9223372036854775808::UBIGINT, DATE '1969-12-31', -1.23::DECIMAL(5,2),
   -1.23::DECIMAL(12,2), TIMESTAMP '1970-01-01 00:00:00.001', '1970-01-01 00:00:00.001'::TIMESTAMP_MS,
   '-0.0'::FLOAT, 1e-30::DOUBLE, '0123456789abcdefghijklmnopqrstuvwxyzABCD'),
  (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (false, 1, 2, 3, 4, 5, 6, 7, 8, DATE '2024-01-02', 1.5, 2.25, TIMESTAMP '1969-12-31 23:59:59.999999',
   '1969-12-31 23:59:59.999'::TIMESTAMP_MS, 1.5, 2.5, 'x')
) t(b, i8, i16, i32, u8, u16, u32, i64, u64, d, dec1, dec2, ts, tsms, f, db, s)`
const typeNames = ['b', 'i8', 'i16', 'i32', 'u8', 'u16', 'u32', 'i64', 'u64', 'd', 'dec1', 'dec2', 'ts', 'tsms', 'f', 'db', 's']
const typeTypes = ['BOOLEAN', 'TINYINT', 'SMALLINT', 'INTEGER', 'UTINYINT', 'USMALLINT', 'UINTEGER', 'BIGINT', 'UBIGINT',
  'DATE', 'DECIMAL(9,2)', 'DECIMAL(18,2)', 'TIMESTAMP', 'TIMESTAMP', 'FLOAT', 'DOUBLE', 'STRING']
const typeRows = [
  ['1', '-7', '-7', '-7', '200', '60000', '4000000000', '-9223372036854775808', '9223372036854775808', '-1', '-123',
    '-123', '1000', '1000', '-0', '1e-30', '0123456789abcdefghijklmnopqrstuvwxyzABCD'],
  Array(17).fill(N),
  ['0', '1', '2', '3', '4', '5', '6', '7', '8', '19724', '150', '225', '-1', '-1000', '1.5', '2.5', 'x'],
]
for (const codec of ['uncompressed', 'snappy', 'gzip', 'zstd']) {
  await copy(typesQuery, `types_${codec}.parquet`, `COMPRESSION ${codec}`)
  expect(`types_${codec}.parquet`, typeNames, typeTypes, typeRows)
}

await copy(`SELECT * FROM (VALUES (1::BIGINT, 'ann', DATE '1969-12-31', true), (2, NULL, NULL, NULL),
  (3, 'ccc', DATE '2024-01-02', false)) t(id, name, born, ok)`, 'people_zstd.parquet', 'COMPRESSION zstd')
expect('people_zstd.parquet', ['id', 'name', 'born', 'ok'], ['BIGINT', 'STRING', 'DATE', 'BOOLEAN'],
  [['1', 'ann', '-1', '1'], ['2', N, N, N], ['3', 'ccc', '19724', '0']])

// TIMESTAMP_NS: INT64 with a nanosecond timestamp annotation and no converted type, floored to microseconds.
await copy(`SELECT * FROM (VALUES (1::BIGINT, '2024-01-02 03:04:05.123456789'::TIMESTAMP_NS), (2, NULL),
  (3, '1969-12-31 23:59:59.999999999'::TIMESTAMP_NS), (4, '1969-12-31 23:59:59.999998999'::TIMESTAMP_NS),
  (5, '1677-09-22 00:00:00'::TIMESTAMP_NS)) t(id, ts)`, 'timestamp_ns.parquet', 'COMPRESSION uncompressed')
expect('timestamp_ns.parquet', ['id', 'ts'], ['BIGINT', 'TIMESTAMP'],
  [['1', '1704164645123456'], ['2', N], ['3', '-1'], ['4', '-2'], ['5', '-9223286400000000']])

// parquet-wasm writes from tables it reads back from DuckDB's files.
const tableOf = async (query) => {
  const file = join(out, 'tmp_source.parquet')
  await copy(query, 'tmp_source.parquet', 'COMPRESSION uncompressed')
  return wasm.readParquet(new Uint8Array(readFileSync(file)))
}
const wasmWrite = (table, file, configure) => {
  const props = configure(new wasm.WriterPropertiesBuilder().setCreatedBy('parquet-wasm 0.8.0')).build()
  writeFileSync(join(out, file), wasm.writeParquet(table, props))
}

const sequence = await tableOf('SELECT range::INTEGER AS x FROM range(4500)')
const sequenceRows = Array.from({ length: 4500 }, (_, i) => [String(i)])
wasmWrite(sequence, 'sequence_stats.parquet', (p) => p.setMaxRowGroupSize(1000)
  .setStatisticsEnabled(wasm.EnabledStatistics.Chunk).setCompression(wasm.Compression.SNAPPY))
wasmWrite(await tableOf('SELECT range::INTEGER AS x FROM range(4500)'), 'sequence_nostats.parquet',
  (p) => p.setMaxRowGroupSize(1000).setStatisticsEnabled(wasm.EnabledStatistics.None)
    .setCompression(wasm.Compression.SNAPPY))
expect('sequence_stats.parquet', ['x'], ['INTEGER'], sequenceRows)
expect('sequence_nostats.parquet', ['x'], ['INTEGER'], sequenceRows)

// A dictionary too small for the chunk: the writer falls back to PLAIN pages within the same chunk.
wasmWrite(await tableOf(`SELECT 'value-' || (range % 3000) AS s FROM range(6000)`), 'dictionary_fallback.parquet',
  (p) => p.setDictionaryPageSizeLimit(2000).setDataPageSizeLimit(1000).setWriteBatchSize(100))
expect('dictionary_fallback.parquet', ['s'], ['STRING'], Array.from({ length: 6000 }, (_, i) => [`value-${i % 3000}`]))

// Pages of three rows: the first BOOLEAN page ends inside its first byte.
wasmWrite(await tableOf(`SELECT range % 3 = 1 OR range % 7 = 0 AS flag, range::INTEGER AS n FROM range(50)`),
  'boolean_pages.parquet', (p) => p.setDictionaryEnabled(false).setDataPageSizeLimit(1).setWriteBatchSize(3))
expect('boolean_pages.parquet', ['flag', 'n'], ['BOOLEAN', 'INTEGER'],
  Array.from({ length: 50 }, (_, i) => [i % 3 === 1 || i % 7 === 0 ? '1' : '0', String(i)]))

// Version 2 data pages, whose level sections stay uncompressed ahead of the compressed values. BOOLEAN is left
// out: this writer encodes version 2 booleans as RLE, which the engine does not read.
const codecs = { uncompressed: 'UNCOMPRESSED', snappy: 'SNAPPY', gzip: 'GZIP', zstd: 'ZSTD' }
for (const [name, codec] of Object.entries(codecs)) {
  wasmWrite(await tableOf(`SELECT * EXCLUDE (b) FROM (${typesQuery})`), `v2_${name}.parquet`,
    (p) => p.setWriterVersion(wasm.WriterVersion.V2).setCompression(wasm.Compression[codec]))
  expect(`v2_${name}.parquet`, typeNames.slice(1), typeTypes.slice(1), typeRows.map((row) => row.slice(1)))
}
wasmWrite(await tableOf('SELECT range % 2 = 0 AS flag FROM range(20)'), 'rle_booleans.parquet',
  (p) => p.setWriterVersion(wasm.WriterVersion.V2))
expectError('rle_booleans.parquet', ['flag'], 'Unsupported page type')

wasmWrite(await tableOf('SELECT range AS big FROM range(100)'), 'delta_binary_packed.parquet',
  (p) => p.setDictionaryEnabled(false).setEncoding(wasm.Encoding.DELTA_BINARY_PACKED))
expectError('delta_binary_packed.parquet', ['big'], 'Unsupported page type')

// hyparquet-writer: nulls in PLAIN pages (BOOLEAN forced to PLAIN; its default RLE booleans are not read).
parquetWriteFile({
  filename: join(out, 'plain_nulls.parquet'),
  codec: 'UNCOMPRESSED',
  columnData: [
    { name: 'a', data: [1, null, 3], type: 'INT32' },
    { name: 's', data: ['x', null, 'zz'], type: 'STRING', encoding: 'PLAIN' },
    { name: 'flag', data: [true, null, false], type: 'BOOLEAN', encoding: 'PLAIN' },
    { name: 'd', data: [1.5, null, -2], type: 'DOUBLE' },
  ],
})
expect('plain_nulls.parquet', ['a', 's', 'flag', 'd'], ['INTEGER', 'STRING', 'BOOLEAN', 'DOUBLE'],
  [['1', 'x', '1', '1.5'], [N, N, N, N], ['3', 'zz', '0', '-2']])

const lines = ['# file, then names, types and rows (storage form; \\N a null), or the error it raises']
for (const entry of table) {
  lines.push(`file\t${entry.file}`)
  lines.push(['names', ...entry.names].join('\t'))
  if (entry.error) {
    lines.push(`error\t${entry.error}`)
    continue
  }
  lines.push(['types', ...entry.types].join('\t'))
  for (const row of entry.rows) lines.push(['row', ...row].join('\t'))
}
writeFileSync(join(out, 'expected.tsv'), lines.join('\n') + '\n')
rmSync(join(out, 'tmp_source.parquet'))
