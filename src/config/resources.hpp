// Where the program's shipped resources (migrations, config, ref_docs) live.
#pragma once

#include <filesystem>
#include <string_view>

namespace zoral::config {

// The folder holding the running executable.
std::filesystem::path executable_folder();

// True when the resources were installed beside the executable (the packaged layout).
bool is_packaged();

// The folder above the source folder when running from the source tree; the executable's folder
// when packaged.
std::filesystem::path project_root();

// The absolute path of a shipped resource, e.g. get_resource_path("migrations").
std::filesystem::path get_resource_path(std::string_view relative);

}  // namespace zoral::config
