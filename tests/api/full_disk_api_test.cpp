// A full disk under the data folder (a small tmpfs): a write that cannot be saved answers 507
// with a sentence the desktop shell can show, its transaction is rolled back once, and the store
// takes writes again once there is room.
#include <gtest/gtest.h>

#include "support/backend_process.hpp"
#include "support/small_disk.hpp"

namespace zoral::test {
namespace {

TEST(FullDisk, AWriteThatCannotBeSavedAnswers507AndTheStoreWritesAgainOnceThereIsRoom) {
  SmallDisk disk(16 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  BackendProcess backend({.env = {{"XDG_DATA_HOME", disk.path().string()}}});
  const std::string note = http::Json({{"text", std::string(512 * 1024, 'x')}}).dump();
  ASSERT_EQ(backend.send("POST", "/api/notes", note).status, 201) << "the disk has room at first";

  disk.fill();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto refused = backend.send("POST", "/api/notes", note);
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_EQ(refused.body, R"({"detail":"Not enough disk space to save this change"})");
  }
  EXPECT_EQ(backend.get("/api/health").status, 200);

  disk.free_space();
  EXPECT_EQ(backend.send("POST", "/api/notes", note).status, 201);
  EXPECT_EQ(backend.output().find("Rollback failed"), std::string::npos) << backend.output();
}

}  // namespace
}  // namespace zoral::test
