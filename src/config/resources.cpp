// Resource lookup: packaged beside the executable, or in the source tree this was built from.
#include "config/resources.hpp"

#include <system_error>

namespace zoral::config {

// The source folder this build was configured from; defined in a source the build generates.
extern const char* const kBuildSourceFolder;

std::filesystem::path executable_folder() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : exe.parent_path();
}

bool is_packaged() {
  static const bool packaged = std::filesystem::is_directory(executable_folder() / "migrations");
  return packaged;
}

std::filesystem::path project_root() {
  return is_packaged() ? executable_folder() : std::filesystem::path(kBuildSourceFolder);
}

std::filesystem::path get_resource_path(std::string_view relative) {
  return std::filesystem::absolute(project_root() / relative);
}

}  // namespace zoral::config
