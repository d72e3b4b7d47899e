// The image store: extension rules, server-chosen names, safe look-up of stored names.
#include "services/shell/uploads.hpp"

#include <algorithm>
#include <climits>
#include <fstream>
#include <stdexcept>

#include "utils/ids.hpp"
#include "utils/text.hpp"

namespace zoral::services::shell::uploads {
namespace {

// Writes images under generated names and judges names and extensions given as text. store_image
// applies neither the extension list nor the size limit, so both are up to its caller, as is
// passing the extension with its dot. Only store_image touches the disk.
std::string new_image_stem() {
  std::string hex = utils::new_uuid();
  std::erase(hex, '-');
  return hex.substr(0, 12);
}

}  // namespace

std::optional<std::string> extension_of(std::string_view filename) {
  const auto slash = filename.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  // The folder part is already cut off, so a dot in it does not count. "a.tar.GZ" gives ".gz";
  // ".png" alone has no extension.
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return std::nullopt;
  return utils::lower_ascii(last.substr(dot));
}

bool is_allowed_extension(std::string_view extension) {
  return std::find(ALLOWED_EXTENSIONS.begin(), ALLOWED_EXTENSIONS.end(), extension) != ALLOWED_EXTENSIONS.end();
}

std::string store_image(const std::filesystem::path& folder, std::string_view extension, std::string_view bytes) {
  std::filesystem::create_directories(folder);
  const std::string name = new_image_stem() + std::string(extension);
  const auto path = folder / name;
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so a late write error shows in the stream state only after
  // this and before the test below.
  file.close();
  if (!file) {
    // A full disk leaves the part already written, which no note could ever show.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    throw std::runtime_error("Could not write the image " + name);
  }
  return name;
}

bool is_safe_image_name(std::string_view name) {
  if (name.size() > NAME_MAX) return false;
  const std::string folded = utils::lower_ascii(name);
  // Lower-casing first lets "%2f" also catch "%2F". The match is anywhere in the name, so
  // "a..b.png" is refused too.
  for (std::string_view bad : {"/", "\\", "..", "%2f", "%5c", "%2e"})
    if (folded.find(bad) != std::string::npos) return false;
  return true;
}

std::string media_type_of(std::string_view filename) {
  const auto extension = extension_of(filename).value_or("");
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".png") return "image/png";
  if (extension == ".gif") return "image/gif";
  if (extension == ".webp") return "image/webp";
  return "application/octet-stream";
}

}  // namespace zoral::services::shell::uploads
