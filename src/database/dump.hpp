// SQL text dump of a database that may be damaged, and the loader that replays it.
// Reads through the connection it is given; writes only the dump file it is told to.
#pragma once

#include <cstddef>
#include <filesystem>

#include "database/connection.hpp"

namespace zoral::database {

struct DumpStats {
  std::size_t rows_written = 0;
  std::size_t unreadable_regions = 0;  // damaged pages or rows skipped while scanning
};

// Writes the schema and every readable row of `source` as one transaction of SQL statements.
// Full-text virtual tables are recreated, not copied: their shadow tables are left out, tables
// that keep their own text get their rows back, and external-content ones are rebuilt at the end.
// The file is created owner-only (0600); an existing file at `dump` is replaced.
DumpStats write_dump(Connection& source, const std::filesystem::path& dump);

// Runs a dump written by write_dump, statement by statement, on `target`.
void load_dump(Connection& target, const std::filesystem::path& dump);

}  // namespace zoral::database
