// Whole-or-nothing file replacement: for files that hold secrets (owner-only permissions) and for
// files of other programs that must never be left half-written. Touches only the target file, a
// temporary file beside it and their folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace zoral::utils {

// Replaces `target` with `content` so that a reader sees the old file or the new one, never a
// part: a temporary file in the same folder (created 0600), fsync, rename over the target, fsync
// of the folder. The result is 0600 even when the old file had wider permissions. The folder
// must exist. Throws std::system_error on failure and leaves the old file as it was.
void write_private_file_atomically(const std::filesystem::path& target, std::string_view content);

// The same replacement with the given permissions on the new file.
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           std::filesystem::perms permissions);

}  // namespace zoral::utils
