// Migration runner: lists the scripts, applies those its ledger does not hold yet, records each by name.
// Reads files under the migrations folder; writes through the given connection only.
#include "database/migrations.hpp"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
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

// A numbered script of the migrations folder.
struct Script {
  std::filesystem::path path;
  int number;
  std::string name() const { return path.filename().string(); }
};

std::vector<Script> numbered_scripts(const std::filesystem::path& dir) {
  std::vector<Script> scripts;
  for (auto& path : scripts_by_name(dir)) {
    if (const auto number = script_number(path)) scripts.push_back({std::move(path), *number});
  }
  return scripts;
}

bool has_ledger(Connection& connection) {
  return connection
      .query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(kMigrationLedger)})
      .has_value();
}

void record_applied(Connection& connection, const Script& script) {
  connection.execute(std::string("INSERT OR IGNORE INTO ") + kMigrationLedger + " (name) VALUES (?)", {script.name()});
}

// A store from before the ledger knows only its user_version: every script numbered up to it
// counts as applied, so taking the store over re-runs nothing.
void take_over_store(Connection& connection, const std::vector<Script>& scripts) {
  if (has_ledger(connection)) return;
  const int version = get_schema_version(connection);
  Transaction transaction(connection);
  connection.exec_script(std::string("CREATE TABLE ") + kMigrationLedger +
                         " (name TEXT PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')))");
  for (const auto& script : scripts) {
    if (script.number <= version) record_applied(connection, script);
  }
  transaction.commit();
}

std::set<std::string> applied_names(Connection& connection) {
  std::set<std::string> names;
  for (const auto& row : connection.query(std::string("SELECT name FROM ") + kMigrationLedger))
    names.insert(row["name"].as_text());
  return names;
}

// The script, its ledger row and the version bump commit together or not at all. user_version
// keeps the highest number applied, as the stores from before the ledger read it.
void apply_script(Connection& connection, const Script& script) {
  log::get("zoral.database")->info("Running migration: {}", script.name());
  const std::string sql = read_text(script.path);
  try {
    Transaction transaction(connection);
    run_idempotent(connection, sql);
    record_applied(connection, script);
    set_schema_version(connection, std::max(script.number, get_schema_version(connection)));
    transaction.commit();
  } catch (const std::exception& error) {
    throw std::runtime_error("Migration " + script.name() + " failed: " + error.what());
  }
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
  const auto scripts = numbered_scripts(migrations_dir);
  take_over_store(connection, scripts);
  const auto applied = applied_names(connection);
  for (const auto& script : scripts) {
    if (!applied.contains(script.name())) apply_script(connection, script);
  }
  log::get("zoral.database")->info("Database at version {}", get_schema_version(connection));
}

void forget_applied_migrations(Connection& connection) {
  connection.exec_script(std::string("DROP TABLE IF EXISTS ") + kMigrationLedger);
}

}  // namespace zoral::database
