// What DuckDB reads from each file of the folders below a folder, as folders.json holds it: per folder and file,
// each row as [id, q as text] (null: a missing value). Run through peers.sh: peers.sh <build tree>
// read_folder_fixtures.mjs <folder> prints it as JSON.
import { DuckDBInstance } from '@duckdb/node-api'
import { readdirSync } from 'node:fs'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'

export async function readFolders(root, duck) {
  const read = {}
  const folders = readdirSync(root, { withFileTypes: true }).filter(entry => entry.isDirectory())
    .map(entry => entry.name)
  for (const folder of folders.sort()) {
    read[folder] = {}
    for (const file of readdirSync(join(root, folder)).filter(name => name.endsWith('.parquet')).sort()) {
      const rows = (await duck.runAndReadAll(
        `SELECT id, q::VARCHAR FROM read_parquet('${join(root, folder, file)}') ORDER BY id`)).getRows()
      read[folder][file] = rows.map(([id, q]) => [Number(id), q === null ? null : String(q)])
    }
  }
  return read
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const duck = await (await DuckDBInstance.create(':memory:')).connect()
  console.log(JSON.stringify(await readFolders(process.argv[2], duck)))
}
