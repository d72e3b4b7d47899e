// Loading a .env file into the process environment, never overriding what is already set.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zoral::config {

// KEY=VALUE lines; "export " prefixes, '#' comments, and single or double quotes are understood.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// The first ".env" in `start` or one of its parent folders.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Sets each variable of the file that is not already in the environment. Returns how many were set.
int load_dotenv(const std::filesystem::path& file);

}  // namespace zoral::config
