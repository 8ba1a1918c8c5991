// The PostgreSQL back end's own helpers for its cases.
#pragma once

#include <string>

#include "tests/records/backend.h"

namespace krt::records::testing {

// A URL of the test cluster for `database` as `user`.
std::string PgUrl(const std::string& database, const std::string& user);

// Stops ("stop") or starts ("start") the test cluster's server; true when
// it did.
bool Cluster(const std::string& action);

}  // namespace krt::records::testing
