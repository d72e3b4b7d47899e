// The incremental value reader behind ValuePrefixReader: sqlite3_blob_open once, then
// sqlite3_blob_reopen for each further row.
#include "database/value_prefix.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>

namespace zoral::database {

ValuePrefixReader::ValuePrefixReader(Connection& connection, std::string table, std::string column)
    : connection_(connection), table_(std::move(table)), column_(std::move(column)) {}

ValuePrefixReader::~ValuePrefixReader() { close(); }

void ValuePrefixReader::close() {
  if (blob_) sqlite3_blob_close(blob_);
  blob_ = nullptr;
}

bool ValuePrefixReader::seek(std::int64_t rowid) {
  sqlite3* db = connection_.raw().getHandle();
  const int code = blob_ ? sqlite3_blob_reopen(blob_, rowid)
                         : sqlite3_blob_open(db, "main", table_.c_str(), column_.c_str(), rowid, 0, &blob_);
  if (code == SQLITE_OK) return true;
  // A handle that failed to move can only be closed; the next read opens a new one.
  close();
  // SQLITE_ERROR is the row's own: no such rowid, or a value of another type.
  if (code == SQLITE_ERROR) return false;
  throw SQLite::Exception(db, code);
}

std::optional<std::string> ValuePrefixReader::read(std::int64_t rowid, std::size_t max_bytes) {
  if (!seek(rowid)) return std::nullopt;
  const auto size = std::min(static_cast<std::size_t>(sqlite3_blob_bytes(blob_)), max_bytes);
  std::string bytes(size, '\0');
  const int code = sqlite3_blob_read(blob_, bytes.data(), static_cast<int>(size), 0);
  if (code != SQLITE_OK) {
    close();
    throw SQLite::Exception(connection_.raw().getHandle(), code);
  }
  return bytes;
}

}  // namespace zoral::database
