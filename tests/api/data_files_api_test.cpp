// The data folder, the database files and what the back end writes while it runs (uploads, the
// identity file, the shut-down record) are the user's alone: a new store is created owner-only,
// and one made with looser modes is tightened at start with a log line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fakes/fake_cloud.hpp"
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

// Files made after start rely on the process's own file-creation mask, not on the one the
// back end was started with (a test's is the usual 022).
TEST(DataFiles, WhatTheBackEndWritesWhileItRunsIsOwnerOnly) {
  TempDir home;
  FakeCloud cloud;
  BackendProcess backend(home, {.env = {{"ZORAL_PROXY_URL", cloud.base_url()}}});
  call_json(backend, "POST", "/api/ai/register", 200);
  const std::string boundary = "mode-test-boundary";
  const auto upload = backend.send("POST", "/api/uploads/image",
                                   "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                                   "Content-Type: image/png\r\n\r\npixels\r\n--" + boundary + "--\r\n",
                                   {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  ASSERT_EQ(upload.status, 200) << upload.body;
  const fs::path image = backend.data_dir() / "attachments" / "images" / http::Json::parse(upload.body)["filename"];
  backend.stop();

  const struct {
    fs::path path;
    unsigned mode;
  } cases[] = {
      {image, 0600},
      {home / ".config" / "zoral", 0700},
      {home / ".config" / "zoral" / "instance.json", 0600},
      {backend.data_dir() / "zoral.db.clean-shutdown", 0600},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::exists(c.path)) << c.path;
    EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
  }
}

}  // namespace
}  // namespace zoral::test
