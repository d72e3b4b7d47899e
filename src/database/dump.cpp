// Dump writer that salvages readable rows around damaged pages, and the streaming loader.
// Reads the source database; writes the dump file (0600) and the target database.
#include "database/dump.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "utils/text.hpp"

namespace zoral::database {
namespace {

using RowId = std::int64_t;
constexpr RowId MIN_ROWID = std::numeric_limits<RowId>::min();
constexpr RowId MAX_ROWID = std::numeric_limits<RowId>::max();

std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) quoted += (c == '"') ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

std::string real_literal(double d) {
  if (std::isinf(d)) return d > 0 ? "1e999" : "-1e999";
  std::string text = fmt::format("{}", d);
  // Keep REAL values REAL when they read back: "2" would come back as an INTEGER.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string text_literal(std::string_view text) {
  // NUL bytes and broken UTF-8 cannot travel inside a quoted literal; hex keeps them exact.
  if (text.find('\0') != std::string_view::npos || !utils::is_valid_utf8(text))
    return "CAST(X'" + hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) + "' AS TEXT)";
  std::string quoted = "'";
  for (char c : text) quoted += (c == '\'') ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

std::string column_literal(const SQLite::Column& column) {
  switch (column.getType()) {
    case SQLITE_INTEGER: return std::to_string(column.getInt64());
    case SQLITE_FLOAT: return real_literal(column.getDouble());
    case SQLITE_TEXT: return text_literal(std::string_view(column.getText(), column.getBytes()));
    case SQLITE_BLOB: return "X'" + hex(static_cast<const std::uint8_t*>(column.getBlob()), column.getBytes()) + "'";
    default: return "NULL";
  }
}

// An owner-only file created fresh (never through an existing file or link).
class DumpFile {
 public:
  explicit DumpFile(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);  // a stale dump of an earlier attempt
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create " + path.string());
    file_ = ::fdopen(fd, "w");
    if (!file_) {
      ::close(fd);
      throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
    }
  }
  ~DumpFile() {
    if (file_) std::fclose(file_);
  }
  DumpFile(const DumpFile&) = delete;
  DumpFile& operator=(const DumpFile&) = delete;

  void statement(std::string_view sql) {
    write(sql);
    write(";\n");
  }
  void close() {
    const bool failed = std::fclose(file_) != 0;
    file_ = nullptr;
    if (failed) throw std::system_error(errno, std::generic_category(), "Cannot write the dump");
  }

 private:
  void write(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size())
      throw std::system_error(errno, std::generic_category(), "Cannot write the dump");
  }
  std::FILE* file_ = nullptr;
};

struct SchemaEntry {
  std::string type;
  std::string name;
  std::string sql;
};

struct TableToCopy {
  std::string name;
  std::vector<std::string> columns;  // stored columns (no hidden or generated ones)
  bool has_rowid = true;
};

class DumpWriter {
 public:
  DumpWriter(Connection& source, DumpFile& out) : source_(source), out_(out) {}

  DumpStats run() {
    load_table_kinds();
    const auto schema = read_schema();
    out_.statement("PRAGMA foreign_keys=OFF");
    out_.statement("BEGIN TRANSACTION");
    for (const auto& entry : schema) dump_table(entry);
    dump_sequences();
    // Indexes, triggers and views after the rows, so triggers do not fire on the copied rows.
    for (const auto& entry : schema)
      if (entry.type != "table" && !is_internal(entry.name)) out_.statement(entry.sql);
    for (const auto& name : external_fts_) out_.statement(rebuild_statement(name));
    out_.statement("COMMIT");
    return stats_;
  }

 private:
  static bool is_internal(std::string_view name) { return name.starts_with("sqlite_"); }

  static std::string rebuild_statement(const std::string& table) {
    return "INSERT INTO " + quote_identifier(table) + "(" + quote_identifier(table) + ") VALUES('rebuild')";
  }

  void load_table_kinds() {
    for (const auto& row : source_.query("SELECT name, type FROM pragma_table_list WHERE schema = 'main'"))
      kinds_[row["name"].as_text()] = row["type"].as_text();
  }

  std::vector<SchemaEntry> read_schema() {
    std::vector<SchemaEntry> schema;
    for (const auto& row : source_.query("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid")) {
      SchemaEntry entry{row["type"].as_text(), row["name"].as_text(), row["sql"].as_text()};
      if (kind_of(entry.name) == "shadow") continue;
      schema.push_back(std::move(entry));
    }
    return schema;
  }

  std::string kind_of(const std::string& name) const {
    auto it = kinds_.find(name);
    return it == kinds_.end() ? std::string() : it->second;
  }

  void dump_table(const SchemaEntry& entry) {
    if (entry.type != "table" || is_internal(entry.name)) return;
    out_.statement(entry.sql);
    if (kind_of(entry.name) == "virtual") {
      dump_virtual_table(entry);
      return;
    }
    static const RE2 without_rowid(R"((?i)\bWITHOUT\s+ROWID\b)");
    copy_rows({entry.name, stored_columns(entry.name), !RE2::PartialMatch(entry.sql, without_rowid)});
  }

  void dump_virtual_table(const SchemaEntry& entry) {
    static const RE2 fts5(R"((?i)\bUSING\s+fts5\b)");
    static const RE2 external_content(R"re((?i)\bcontent\s*=\s*('[^']+'|"[^"]+"|[^\s,')"]+))re");
    if (!RE2::PartialMatch(entry.sql, fts5)) return;
    if (kind_of(entry.name + "_content") == "shadow")
      copy_rows({entry.name, stored_columns(entry.name), true});
    else if (RE2::PartialMatch(entry.sql, external_content))
      external_fts_.push_back(entry.name);
    // A contentless index holds no text to copy: it is recreated empty.
  }

  std::vector<std::string> stored_columns(const std::string& table) {
    std::vector<std::string> columns;
    for (const auto& row : source_.query("SELECT name FROM pragma_table_xinfo(?) WHERE hidden = 0", {table}))
      columns.push_back(row["name"].as_text());
    return columns;
  }

  void dump_sequences() {
    if (!kinds_.count("sqlite_sequence")) return;
    out_.statement("DELETE FROM sqlite_sequence");
    copy_rows({"sqlite_sequence", {"name", "seq"}, true});
  }

  std::string column_list(const TableToCopy& table) const {
    std::string list = table.has_rowid ? "rowid" : "";
    for (const auto& column : table.columns) list += (list.empty() ? "" : ", ") + quote_identifier(column);
    return list;
  }

  void copy_rows(const TableToCopy& table) {
    const std::string columns = column_list(table);
    const std::string insert = "INSERT INTO " + quote_identifier(table.name) + "(" + columns + ") VALUES(";
    if (!table.has_rowid) {
      copy_all_readable(table, columns, insert);
      return;
    }
    const std::string select =
        "SELECT " + columns + " FROM " + quote_identifier(table.name) + " WHERE rowid >= ? ORDER BY rowid";
    std::optional<RowId> next = MIN_ROWID;
    while (next) {
      try {
        copy_from(select, *next, insert);
        return;
      } catch (const SQLite::Exception&) {
        ++stats_.unreadable_regions;
        next = next_readable_start(select, *next);
      }
    }
  }

  // Copies the rows from rowid `next` on, keeping `next` just past the last row written;
  // throws at a damaged page.
  void copy_from(const std::string& select, RowId& next, const std::string& insert) {
    SQLite::Statement statement(source_.raw(), select);
    statement.bind(1, static_cast<int64_t>(next));
    while (statement.executeStep()) {
      write_insert(statement, insert);
      const RowId written = statement.getColumn(0).getInt64();
      next = written == MAX_ROWID ? MAX_ROWID : written + 1;
    }
  }

  // WITHOUT ROWID tables have no key to resume from: keep what reads before the first damage.
  void copy_all_readable(const TableToCopy& table, const std::string& columns, const std::string& insert) {
    try {
      SQLite::Statement statement(source_.raw(), "SELECT " + columns + " FROM " + quote_identifier(table.name));
      while (statement.executeStep()) write_insert(statement, insert);
    } catch (const SQLite::Exception&) {
      ++stats_.unreadable_regions;
    }
  }

  void write_insert(SQLite::Statement& statement, const std::string& insert) {
    std::string sql = insert;
    for (int i = 0; i < statement.getColumnCount(); ++i) {
      if (i) sql += ',';
      sql += column_literal(statement.getColumn(i));
    }
    sql += ')';
    out_.statement(sql);
    ++stats_.rows_written;
  }

  // Whether the first row from rowid `start` on (if any) reads cleanly.
  bool readable_from(const std::string& select, RowId start) {
    try {
      SQLite::Statement statement(source_.raw(), select + " LIMIT 1");
      statement.bind(1, static_cast<int64_t>(start));
      statement.executeStep();  // decodes the row's columns, overflow pages included
      return true;
    } catch (const SQLite::Exception&) {
      return false;
    }
  }

  // Past a damaged page that starts at `unreadable`: probe ever larger jumps until a read
  // succeeds, then narrow the jump down so that only the rowids of the damaged page are lost.
  std::optional<RowId> next_readable_start(const std::string& select, RowId unreadable) {
    // Unsigned distances: the ends may lie further apart than a signed rowid can count.
    const std::uint64_t remaining = distance(unreadable, MAX_ROWID);
    RowId failed = unreadable;
    RowId readable = MAX_ROWID;
    for (std::uint64_t step = 1;; step = step > remaining / 2 ? remaining : step * 2) {
      const RowId candidate = advance(unreadable, std::min(step, remaining));
      if (readable_from(select, candidate)) {
        readable = candidate;
        break;
      }
      if (candidate == MAX_ROWID) return std::nullopt;
      failed = candidate;
    }
    for (auto gap = distance(failed, readable); gap > 1; gap = distance(failed, readable)) {
      const RowId middle = advance(failed, gap / 2);
      (readable_from(select, middle) ? readable : failed) = middle;
    }
    return readable;
  }

  static RowId advance(RowId from, std::uint64_t by) {
    return static_cast<RowId>(static_cast<std::uint64_t>(from) + by);
  }
  static std::uint64_t distance(RowId from, RowId to) {
    return static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
  }

  Connection& source_;
  DumpFile& out_;
  std::map<std::string, std::string> kinds_;  // table name -> table, virtual, shadow, view
  std::vector<std::string> external_fts_;
  DumpStats stats_;
};

bool ends_statement(const std::string& line) {
  const auto last = line.find_last_not_of(" \t\r");
  return last != std::string::npos && line[last] == ';';
}

}  // namespace

DumpStats write_dump(Connection& source, const std::filesystem::path& dump) {
  DumpFile out(dump);
  DumpStats stats = DumpWriter(source, out).run();
  out.close();
  return stats;
}

void load_dump(Connection& target, const std::filesystem::path& dump) {
  std::ifstream in(dump, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + dump.string());
  std::string statement;
  std::string line;
  while (std::getline(in, line)) {
    statement += line;
    statement += '\n';
    // Text values may span lines; only a line ending in ';' can close a statement.
    if (ends_statement(line) && sqlite3_complete(statement.c_str())) {
      target.exec_script(statement);
      statement.clear();
    }
  }
  if (statement.find_first_not_of(" \t\r\n") != std::string::npos) throw std::runtime_error("The dump ends inside a statement");
}

}  // namespace zoral::database
