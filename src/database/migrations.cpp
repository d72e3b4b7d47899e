// Migration runner: lists the scripts, reads their numbers, applies the pending ones.
// Reads files under the migrations folder; writes through the given connection only.
#include "database/migrations.hpp"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace zoral::database {
namespace {

// The decimal number before the first underscore of the file's stem, if it is one.
std::optional<int> script_number(const std::filesystem::path& file) {
  const std::string stem = file.stem().string();
  const std::string_view digits = std::string_view(stem).substr(0, stem.find('_'));
  int number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::vector<std::filesystem::path> scripts_by_name(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> scripts;
  // A folder that cannot be listed would leave the store on an old or empty schema: refuse to go on.
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) throw std::runtime_error("Cannot read the migrations folder " + dir.string() + ": " + error.message());
  for (const auto& entry : entries) {
    if (entry.is_regular_file() && entry.path().extension() == ".sql") scripts.push_back(entry.path());
  }
  std::sort(scripts.begin(), scripts.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  return scripts;
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read migration " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The statement's text from its first keyword on, without leading white space and comments.
std::string_view without_leading_comments(std::string_view statement) {
  while (true) {
    while (!statement.empty() && std::isspace(static_cast<unsigned char>(statement.front())))
      statement.remove_prefix(1);
    if (statement.starts_with("--")) {
      const auto line_end = statement.find('\n');
      statement.remove_prefix(line_end == std::string_view::npos ? statement.size() : line_end + 1);
    } else if (statement.starts_with("/*")) {
      const auto comment_end = statement.find("*/");
      statement.remove_prefix(comment_end == std::string_view::npos ? statement.size() : comment_end + 2);
    } else {
      return statement;
    }
  }
}

// The script's statements, each with its terminating semicolon (the last one may lack it);
// trailing white space and comments are dropped.
std::vector<std::string> statements_of(const std::string& sql) {
  std::vector<std::string> statements;
  std::size_t start = 0;
  for (std::size_t end = sql.find(';'); end != std::string::npos; end = sql.find(';', end + 1)) {
    std::string candidate = sql.substr(start, end + 1 - start);
    if (!sqlite3_complete(candidate.c_str())) continue;  // the semicolon sits in a literal or a trigger body
    statements.push_back(std::move(candidate));
    start = end + 1;
  }
  if (!without_leading_comments(std::string_view(sql).substr(start)).empty()) statements.push_back(sql.substr(start));
  return statements;
}

bool is_alter_table(std::string_view statement) {
  constexpr std::string_view kAlter = "alter";
  statement = without_leading_comments(statement);
  return statement.size() > kAlter.size() &&
         std::equal(kAlter.begin(), kAlter.end(), statement.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// SQLite has no IF NOT EXISTS for columns: a script adds a column with ALTER TABLE ... ADD COLUMN,
// and when it runs again (over a rebuilt database) the column already there is kept as it is.
void run_idempotent(Connection& connection, const std::string& sql) {
  for (const auto& statement : statements_of(sql)) {
    try {
      connection.exec_script(statement);
    } catch (const SQLite::Exception& error) {
      const bool column_exists = std::string_view(error.what()).starts_with("duplicate column name");
      if (!(column_exists && is_alter_table(statement))) throw;
    }
  }
}

void apply_script(Connection& connection, const std::filesystem::path& script, int number) {
  log::get("zoral.database")->info("Running migration: {}", script.filename().string());
  const std::string sql = read_text(script);
  Transaction transaction(connection);
  run_idempotent(connection, sql);
  set_schema_version(connection, number);
  transaction.commit();
}

}  // namespace

int get_schema_version(Connection& connection) {
  try {
    auto row = connection.query_one("PRAGMA user_version");
    return row ? static_cast<int>(row->begin()->second.as_int()) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

void set_schema_version(Connection& connection, int version) {
  // PRAGMA takes no bound parameters; the value is a formatted integer, never outside text.
  connection.exec_script("PRAGMA user_version = " + std::to_string(version));
}

void run_migrations(Connection& connection, const std::filesystem::path& migrations_dir) {
  // Read once: every script numbered above the starting version runs, in name order.
  const int stored_version = get_schema_version(connection);
  for (const auto& script : scripts_by_name(migrations_dir)) {
    const auto number = script_number(script);
    if (number && *number > stored_version) apply_script(connection, script, *number);
  }
  log::get("zoral.database")->info("Database at version {}", get_schema_version(connection));
}

}  // namespace zoral::database
