// The image store's rules: extensions, names that may be served, media types, stored names.
#include "services/shell/uploads.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace zoral::services::shell::uploads {
namespace {

// Pins down the rules of the image store, from the uploaded file name to the bytes on disk. The
// name helpers are tested as plain functions: one takes the extension from a name, others decide
// whether an extension or a requested name is accepted, and another picks the media type.
// store_image is then run on real folders, including a small full disk, to check the names it
// makes up, the bytes it writes and what is left after a failure.
TEST(Uploads, ExtensionsComeFromTheLastComponentAndAreLowerCased) {
  // Both slash and backslash end a folder name, so the dot in dir.png/file does not count. A name
  // that only starts with a dot, or ends with one, has no extension.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"photo.PNG", ".png"},         {"archive.tar.gz", ".gz"}, {".png", std::nullopt},
      {"name.", std::nullopt},       {"noext", std::nullopt},   {"dir.png/file", std::nullopt},
      {"C:\\pics\\a.JPEG", ".jpeg"}, {"x/.webp", std::nullopt}, {"a.b.webp", ".webp"},
  };
  for (const auto& [name, extension] : cases) EXPECT_EQ(extension_of(name), extension) << name;
  EXPECT_TRUE(is_allowed_extension(".jpeg"));
  // extension_of returns .gz for an archive, so being recognised as an extension does not make it
  // acceptable; that is a separate decision.
  EXPECT_FALSE(is_allowed_extension(".gz"));
  EXPECT_FALSE(is_allowed_extension(".svg"));
}

TEST(Uploads, NamesThatCouldLeaveTheFolderAreUnsafe) {
  // Percent-encoded dots and separators are refused in upper and lower case, as they could be
  // decoded later. Two dots at the start are refused even when more text follows, while single
  // dots inside a name are fine.
  for (const char* bad : {"..secret", "a/b.png", "a\\b.png", "..", "%2e%2e", "a%2Fb", "a%5cb", "%2E%2Epng"})
    EXPECT_FALSE(is_safe_image_name(bad)) << bad;
  for (const char* good : {"3f2a9c01b7de.png", "a.b.png", "plain"}) EXPECT_TRUE(is_safe_image_name(good)) << good;
}

TEST(Uploads, MediaTypesByExtension) {
  // The extension is matched without regard to case, and an unknown or missing one gives the
  // general binary type.
  const std::pair<const char*, const char*> cases[] = {
      {"a.jpg", "image/jpeg"},          {"a.JPEG", "image/jpeg"}, {"a.png", "image/png"},
      {"a.gif", "image/gif"},           {"a.webp", "image/webp"}, {"a.txt", "application/octet-stream"},
      {"a", "application/octet-stream"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(media_type_of(name), type) << name;
}

TEST(Uploads, StoredNamesAreFreshHexWithTheExtension) {
  test::TempDir dir;
  // The length is given because the data contains a zero byte, at which a plain C string would
  // end. The 13 bytes are 8 of header, the zero and 4 of data.
  const std::string bytes("\x89PNG\r\n\x1a\n\0data", 13);
  // The images folder does not exist yet, so store_image has to create it.
  const auto first = store_image(dir / "images", ".png", bytes);
  const auto second = store_image(dir / "images", ".png", bytes);
  EXPECT_NE(first, second);
  for (const auto& name : {first, second}) {
    EXPECT_EQ(name.size(), 16u);
    // Twelve hex digits and the four characters of .png make 16, so the first character that is
    // not hex is the dot at index 12.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 12u) << name;
    std::ifstream file(dir / "images" / name, std::ios::binary);
    std::stringstream stored;
    stored << file.rdbuf();
    EXPECT_EQ(stored.str(), bytes);
  }
}

TEST(Uploads, AnImageThatDoesNotFitOnTheDiskLeavesNoFile) {
  test::SmallDisk disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk: " << disk.reason();
  // The folder is made before the disk is filled, so that the failure comes from writing the image
  // and not from creating its folder.
  std::filesystem::create_directories(disk / "images");
  disk.fill();
  EXPECT_THROW(store_image(disk / "images", ".png", std::string(256 << 10, 'i')), std::runtime_error);
  // A partly written file must be removed before the error leaves store_image.
  EXPECT_TRUE(std::filesystem::is_empty(disk / "images"));
}

}  // namespace
}  // namespace zoral::services::shell::uploads
