// Migration runner: lists the scripts, reads their numbers, applies the pending ones.
// Reads files under the migrations folder; writes through the given connection only.
#include "database/migrations.hpp"

#include <algorithm>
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

void apply_script(Connection& connection, const std::filesystem::path& script, int number) {
  log::get("zoral.database")->info("Running migration: {}", script.filename().string());
  const std::string sql = read_text(script);
  Transaction transaction(connection);
  connection.exec_script(sql);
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
