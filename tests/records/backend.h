// The back end a records test binary runs its cases on: the SQLite one on
// temporary files, the PostgreSQL one on a throw-away cluster
// (pg_cluster.sh), a fresh database a case.
#pragma once

#include <memory>
#include <string>

#include "records/records_store.h"
#include "records/sql_connection.h"

namespace krt::records::testing {

// "" when the back end can run here, else why not (the cases then skip).
std::string Unavailable();

// The location of a new, empty store (a file not yet made, a database just
// created).
std::string NewLocation();

// Open options: a journal of its own for each store.
OpenOptions Options(const std::string& location);

// A direct connection to the store a location names, for what the store
// itself never does (writing an old or a newer schema).
std::unique_ptr<SqlConnection> Raw(const std::string& location);

// Opens a store, failing the case when it does not open.
std::unique_ptr<RecordsStore> Open(const std::string& location);

}  // namespace krt::records::testing
