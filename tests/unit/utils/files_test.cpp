// Atomic owner-only replacement of files that hold secrets.
// Writes in temporary folders only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "utils/files.hpp"

namespace zoral::utils {
namespace {

namespace fs = std::filesystem;

TEST(WritePrivateFile, ReplacesAWiderFileWithAnOwnerOnlyOneAndLeavesNothingBehind) {
  test::TempDir dir;
  const fs::path file = dir / "secret.json";
  std::ofstream(file) << "old content that is longer than the new";
  fs::permissions(file, fs::perms(0644));

  write_private_file_atomically(file, "new");

  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str(), "new");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(WritePrivateFile, AMissingFolderFailsWithoutCreatingIt) {
  test::TempDir dir;
  EXPECT_THROW(write_private_file_atomically(dir / "missing" / "secret.json", "x"), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace zoral::utils
