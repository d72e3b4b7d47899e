// .env parsing and loading.
#include "config/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zoral::config {
namespace {

// Finds a .env file by walking up from a folder, splits it into key and value pairs, and puts into
// the process environment those not already there. Parsing works line by line and skips what it
// cannot read as a pair, so a quoted value cannot span lines. Trimming also drops a trailing
// carriage return, which lets files with Windows line endings parse alike.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A quoted value keeps everything between its quotes; an unquoted one ends at " #".
std::string unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
    const char quote = value.front();
    auto close = value.find(quote, 1);
    // Text after the closing quote is dropped. Without a closing quote the value is treated as
    // unquoted and keeps its opening quote.
    if (close != std::string_view::npos) {
      std::string inner(value.substr(1, close - 1));
      if (quote == '"') {
        std::string unescaped;
        for (std::size_t i = 0; i < inner.size(); ++i) {
          // Only double quotes reach this: \n and \t become one character, and before others the
          // backslash is dropped. A backslash at the very end stays.
          if (inner[i] == '\\' && i + 1 < inner.size()) {
            char next = inner[++i];
            unescaped.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
          } else {
            unescaped.push_back(inner[i]);
          }
        }
        return unescaped;
      }
      return inner;
    }
  }
  // "abc #note" gives "abc", while "abc#note" stays whole.
  auto comment = value.find(" #");
  return std::string(trim(value.substr(0, comment)));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    // The first equals sign splits, so A=b=c gives the value "b=c".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    pairs.emplace_back(std::string(key), unquote(trim(line.substr(eq + 1))));
  }
  return pairs;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::error_code error;
  // When absolute() fails it returns an empty path, which ends the loop at once.
  for (auto folder = std::filesystem::absolute(start, error); !folder.empty(); folder = folder.parent_path()) {
    auto candidate = folder / ".env";
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    // The root is its own parent, so without this the walk would never end.
    if (folder == folder.root_path()) break;
  }
  return std::nullopt;
}

int load_dotenv(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return 0;
  std::stringstream content;
  content << in.rdbuf();
  int set = 0;
  for (const auto& [key, value] : parse_dotenv(content.str())) {
    // Existing variables win, even empty ones; for a key repeated in the file, the first setting
    // holds.
    if (std::getenv(key.c_str())) continue;
    if (setenv(key.c_str(), value.c_str(), /*overwrite=*/0) == 0) ++set;
  }
  return set;
}

}  // namespace zoral::config
