// Checks on the names a server's client hands in for tables and files.
//
// A client of the database server names a table or a backup, import or export
// file; the server opens it inside the database's folder. These tests keep
// such a name there and keep a client from writing over the engine's own files.
// Local programs may name any path and never go through them.
#pragma once

#include <string>

namespace varnok4 {

class TDataEngine;

// A bare name: not empty, no folder, no "..", no drive or stream colon.
bool IsConfinedTableName(const std::string& name);

// A file of the engine's own in a database folder: a table file of any kind
// (data, index, BLOB, their backup, upgrade and temporary forms), the lock file
// or the commit journal.
bool IsEngineFileName(const TDataEngine& engine, const std::string& name);

// The file name of a database's commit journal: the lock file's name with the
// extension ".jnl" in place of its own ("varnok.jnl" by default). It lies beside
// the lock file, in the database's folder, where every program that shares the
// database looks for it.
std::string CommitJournalName(const TDataEngine& engine);

// The path of a file a server's client names for a backup, restore, import or
// export: the bare `name` in `folder`, the database's folder (empty for the
// in-memory database, which has none). A name that is not bare, a database
// without a folder and, when `writing`, one of the engine's own files (also
// behind trailing blanks, which the file layer drops) raise 11013 naming the
// database and the file.
std::string TransferFilePath(TDataEngine& engine, const std::string& folder, const std::string& databaseName,
                             const std::string& name, bool writing);

}  // namespace varnok4
