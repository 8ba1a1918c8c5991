// krt700's records: the history and pool commands, and the records store a
// one-probe command writes to. The store, its records and the summary live in
// records/; this only reads the options and prints.
#pragma once

#include <memory>
#include <string>

#include "cli/options.h"
#include "cli/tool.h"
#include "records/records_store.h"

namespace krt::cli {

// The records location of the run: --records, else $KRT700_RECORDS, else ""
// (no records; history and pool then read the default file).
std::string RecordsLocation(const Options& o);

// True for the commands that add a record when a location is named.
bool CommandIsRecorded(Command command);

// Opens the store, or says why on standard error and gives the exit status
// (kExitUsage for a malformed location, kExitFailed otherwise).
int OpenStoreOrSay(const std::string& location, const Environment& env,
                   std::unique_ptr<records::RecordsStore>& store);

// The adapter's identity and description behind a --port text (COM name or
// device path); "" when serial discovery does not know it.
std::string AdapterOf(const std::string& port);

int RunHistory(const Options& o, const Environment& env);
int RunPool(const Options& o, const Environment& env);

}  // namespace krt::cli
