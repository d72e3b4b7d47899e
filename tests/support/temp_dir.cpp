/*
 * Makes a uniquely named folder under the system's temporary path and removes it with its contents
 * on destruction.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zoral::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zoral-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the string must be mutable.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal cannot throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zoral::test
