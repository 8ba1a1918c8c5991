// The Windows build's records: the SQLite and PostgreSQL back ends are not
// built for Windows yet, so every store refuses to open, with the reason.
#include "records/records_store.h"

namespace krt::records {

ResultCode OpenRecordsStore(const std::string& location, const OpenOptions&,
                            std::unique_ptr<RecordsStore>&, std::string& error) {
  error = "records store " + DisplayLocation(location) +
          ": records are not available in the Windows build of krt700 yet";
  return rc::kStoreFailed;
}

}  // namespace krt::records
