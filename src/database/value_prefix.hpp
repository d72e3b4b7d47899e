// Reads the leading bytes of a TEXT or BLOB value without loading the rest of it. A query loads
// a value whole (substr() too), so a text of many megabytes costs its full read and copy even
// when only its first characters are wanted; the incremental value reader here reads only the
// pages that hold the bytes asked for. Reads only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "database/connection.hpp"

struct sqlite3_blob;

namespace zoral::database {

// One column of one table, read row by row through one reopened value handle (opening a handle
// prepares a statement; moving it to another row does not). Used by one thread at a time, like
// its connection, which must outlive it. While it is open it holds a read snapshot of the
// connection's database as a statement does (inside a transaction, the transaction's own).
class ValuePrefixReader {
 public:
  // `table` and `column` are fixed names of the caller's own SQL, never outside text.
  ValuePrefixReader(Connection& connection, std::string table, std::string column);
  ~ValuePrefixReader();
  ValuePrefixReader(const ValuePrefixReader&) = delete;
  ValuePrefixReader& operator=(const ValuePrefixReader&) = delete;

  // At most `max_bytes` leading bytes of the column's value in the row with this rowid; nothing
  // when no row has it or its value is neither text nor a blob. Any other failure (a damaged
  // store, I/O, memory) throws SQLite::Exception.
  std::optional<std::string> read(std::int64_t rowid, std::size_t max_bytes);

 private:
  // Points the handle at the row; false when the row or its value cannot be read (see read).
  bool seek(std::int64_t rowid);
  void close();

  Connection& connection_;
  std::string table_;
  std::string column_;
  sqlite3_blob* blob_ = nullptr;  // null until the first read and after a row that could not be read
};

}  // namespace zoral::database
