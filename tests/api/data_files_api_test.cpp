// The data folder and the database files are the user's alone: a new store is created owner-only,
// and one made with looser modes is tightened at start with a log line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

void expect_owner_only(const BackendProcess& backend) {
  EXPECT_EQ(mode_of(backend.data_dir()), 0700u);
  for (const char* name : {"zoral.db", "zoral.db-wal", "zoral.db-shm"}) {
    ASSERT_TRUE(fs::exists(backend.data_dir() / name)) << name;
    EXPECT_EQ(mode_of(backend.data_dir() / name), 0600u) << name;
  }
}

TEST(DataFiles, ANewStoreIsOwnerOnlyAndALooserOneIsTightenedAtStart) {
  TempDir home;
  {
    BackendProcess fresh(home, {});
    call_json(fresh, "POST", "/api/notes", 201, R"({"text": "<p>kept</p>"})");  // the WAL files exist while it runs
    expect_owner_only(fresh);
    EXPECT_EQ(fresh.output().find("Restricted"), std::string::npos);
    fresh.stop();
  }
  const fs::path data = home / "data" / "zoral";
  fs::permissions(data, fs::perms(0755), fs::perm_options::replace);
  fs::permissions(data / "zoral.db", fs::perms(0644), fs::perm_options::replace);

  BackendProcess restarted(home, {});
  call_json(restarted, "POST", "/api/notes", 201, R"({"text": "<p>again</p>"})");
  expect_owner_only(restarted);
  const std::string output = restarted.output();
  EXPECT_NE(output.find("Restricted " + data.string() + " to its owner (0700)"), std::string::npos) << output;
  EXPECT_NE(output.find("Restricted " + (data / "zoral.db").string() + " to its owner (0600)"), std::string::npos)
      << output;
}

}  // namespace
}  // namespace zoral::test
