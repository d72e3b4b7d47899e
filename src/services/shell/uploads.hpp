// The image store of the note editor: files in the images folder of the attachments, named by
// the server. Touches only that folder; the database keeps no record of images.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zoral::services::shell::uploads {

inline constexpr std::array<std::string_view, 5> ALLOWED_EXTENSIONS = {".gif", ".jpg", ".png", ".jpeg", ".webp"};
inline constexpr std::size_t MAX_FILE_SIZE = 10485760;

// The lower-cased extension of the last path component of `filename`, from its last dot;
// nothing for a name without a dot after its first character or ending in a dot.
std::optional<std::string> extension_of(std::string_view filename);
bool is_allowed_extension(std::string_view extension);

// Writes the bytes under a new name (12 hex digits of a random UUID, then the extension) in
// `folder`, created when missing; answers the name. A write that fails (a full disk) leaves no
// file behind and throws std::runtime_error.
std::string store_image(const std::filesystem::path& folder, std::string_view extension, std::string_view bytes);

// False for any name that could leave the folder (a slash, a backslash, "..", or one of them
// percent-encoded) and for one longer than a file name can be.
bool is_safe_image_name(std::string_view name);

// The media type served for a stored name, by its lower-cased extension.
std::string media_type_of(std::string_view filename);

}  // namespace zoral::services::shell::uploads
