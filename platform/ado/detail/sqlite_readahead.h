// A file layer over SQLite's default one that reads a database file ahead when it is read in
// order: a scan of a large table reads it in blocks of up to 64 KiB instead of one system call
// per page. Journals, WAL files and temporary files go straight through; whether a database's
// journal or WAL file exists, asked at the start of every read transaction, is answered from
// memory while a watch of the database's folder shows nothing changed there. Any thread may open
// databases through the layer.
#pragma once

namespace asp::ado {

// The name to open a database with (sqlite3_open_v2's last argument); the layer is registered on
// the first call, and stays for the process.
const char* readaheadFileLayer();

}  // namespace asp::ado
