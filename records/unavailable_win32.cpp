// The Windows build's records: the SQLite and PostgreSQL back ends are not
// built for Windows yet, so every store refuses to open, with the reason.
#include "records/digest.h"
#include "records/records_store.h"

namespace krt::records {

ResultCode OpenRecordsStore(const std::string& location, const OpenOptions&,
                            std::unique_ptr<RecordsStore>&, std::string& error) {
  error = "records store " + DisplayLocation(location) +
          ": records are not available in the Windows build of krt700 yet";
  return rc::kStoreFailed;
}

std::string Sha256OfFile(const std::string& path, std::string& error) {
  error = "cannot hash " + path + ": not available in the Windows build";
  return "";
}

std::string RandomUuid() { return ""; }

}  // namespace krt::records
