// The identity file: creation, reloading, replacement of unusable files, key order and unknown
// keys, permissions, the mirrored device id, and request signatures.
// Writes identity files in temporary folders only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "ai/instance.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zoral::ai {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A file that cannot be opened gives an empty string. Json::parse throws on that, so a missing
// identity file still fails the test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, so it is flushed and closed at the end of its statement, before an
// InstanceManager reads the file.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The mask drops the file type bits and keeps the permission bits. The zeroed struct makes a
// failed stat return 0 instead of an undefined value.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

// Gives the keys in file order, which works only because Json is the ordered variant. The default
// nlohmann type sorts its keys and would make the order checks meaningless.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// An empty string passes, so callers check the length as well.
bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Looks in this one folder only, and directory order is unspecified, so callers check the count
// before using an entry.
std::vector<fs::path> moved_aside(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("instance.json.unreadable-")) found.push_back(entry.path());
  return found;
}

// The file lies two folders below the temporary one, so first use also has to create its parents.
// dir must stay declared before file, whose initialiser uses it.
class InstanceFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path file = dir / "config" / "zoral" / "instance.json";
};

TEST_F(InstanceFile, FirstUseWritesANewOwnerOnlyUnregisteredIdentity) {
  InstanceManager instance(file);

  const Json stored = Json::parse(read_file(file));
  // signing_key must be present from the start, as null, and not left out until registration.
  EXPECT_EQ(keys_of(stored), (std::vector<std::string>{"instance_id", "instance_secret", "signing_key", "created_at"}));
  EXPECT_NE(read_file(file).find("\n  \"instance_id\": "), std::string::npos) << "two-space indentation";
  EXPECT_EQ(mode_of(file), 0600u);

  const std::string id = stored["instance_id"];
  // A UUID's text is 32 hex digits and 4 dashes. Index 14 follows two groups and their dashes, 8 +
  // 1 + 4 + 1, and holds the version digit. The check is fatal because indexing follows.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4') << "version 4 UUID";
  EXPECT_TRUE(is_lower_hex(id.substr(0, 8)));
  const std::string secret = stored["instance_secret"];
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_TRUE(is_lower_hex(secret));
  EXPECT_TRUE(stored["signing_key"].is_null());
  const std::string created_at = stored["created_at"];
  EXPECT_EQ(created_at[10], 'T');
  EXPECT_TRUE(created_at.ends_with("Z"));

  EXPECT_EQ(instance.instance_id(), id);
  EXPECT_FALSE(instance.is_registered());
  // Compared as a whole, so adding the secret or the signing key to this summary would fail the
  // test.
  EXPECT_EQ(instance.get_instance_info(),
            (Json{{"instance_id", id}, {"created_at", created_at}, {"is_registered", false}}));
}

TEST_F(InstanceFile, ASecondLoadKeepsTheIdentity) {
  InstanceManager first(file);
  first.set_signing_key("issued-key");
  // The first manager is still alive here, so the key must have been written by set_signing_key
  // itself and not on destruction.
  InstanceManager second(file);
  EXPECT_EQ(second.instance_id(), first.instance_id());
  EXPECT_EQ(second.instance_secret(), first.instance_secret());
  EXPECT_EQ(second.signing_key(), "issued-key");
  EXPECT_TRUE(second.is_registered());
}

TEST_F(InstanceFile, AnUnusableFileIsMovedAsideAndReplaced) {
  const std::string leaked = "0123456789abcdef0123456789abcdef";  // must never reach the log
  // The first two contents do not parse, the third is not an object, the fourth lacks the secret
  // and the fifth has a number for it. A parser's error message may quote the text it was reading,
  // so the broken ones carry the secret that the log is searched for.
  const std::vector<std::string> unusable = {
      R"({"instance_id": "x", "instance_secret": ")" + leaked,  // cut off mid-string
      R"({"instance_id": "x", "instance_secret": ")" + leaked + R"(" "signing_key": null})",
      "[1, 2]",
      R"({"instance_id": "x"})",
      R"({"instance_id": "x", "instance_secret": 7})",
  };
  for (const auto& content : unusable) {
    SCOPED_TRACE(content);
    // A folder for each case keeps the count of files moved aside at exactly one.
    test::TempDir case_dir;
    const fs::path case_file = case_dir / "instance.json";
    write_file(case_file, content);
    // Must exist before the manager, whose constructor loads the file and logs the warning.
    test::LogCapture log("zoral.ai.instance");

    InstanceManager instance(case_file);

    EXPECT_NE(instance.instance_id(), "x");
    EXPECT_EQ(Json::parse(read_file(case_file))["instance_id"], instance.instance_id());
    const auto aside = moved_aside(case_dir.path());
    ASSERT_EQ(aside.size(), 1u);
    // The old file is kept unchanged, so its content can still be recovered by hand.
    EXPECT_EQ(read_file(aside.front()), content);
    EXPECT_NE(log.text().find("warning | "), std::string::npos);
    EXPECT_EQ(log.text().find(leaked), std::string::npos);
  }
}

TEST_F(InstanceFile, SavingKeepsUnknownKeysTheirOrderAndTightensPermissions) {
  // The keys stand in a different order from the one a new file gets, so a save that rebuilt the
  // object would show.
  write_file(file, R"({"created_at": "2025-01-02T03:04:05Z", "instance_secret": "s3cr3t", "future": {"a": [1, 2]},
                       "instance_id": "id-1", "signing_key": null})");
  fs::permissions(file, fs::perms(0644));

  InstanceManager instance(file);
  instance.set_signing_key("k");

  const Json stored = Json::parse(read_file(file));
  EXPECT_EQ(keys_of(stored),
            (std::vector<std::string>{"created_at", "instance_secret", "future", "instance_id", "signing_key"}));
  EXPECT_EQ(stored["future"], Json::parse(R"({"a": [1, 2]})"));
  EXPECT_EQ(stored["signing_key"], "k");
  EXPECT_EQ(mode_of(file), 0600u);
  // Counts the entries in the folder: instance.json must be the only one after the save.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1)
      << "no temporary file left behind";
}

TEST_F(InstanceFile, SyncDeviceIdComesLastAndGoesWithoutStrayWrites) {
  InstanceManager instance(file);
  instance.set_sync_device_id("device-123456789");
  EXPECT_EQ(keys_of(Json::parse(read_file(file))).back(), "sync_device_id");
  EXPECT_EQ(instance.get_sync_device_id(), "device-123456789");

  instance.clear_sync_device_id();
  EXPECT_FALSE(Json::parse(read_file(file)).contains("sync_device_id"));
  EXPECT_EQ(instance.get_sync_device_id(), std::nullopt);

  // With the file gone, any write by the second clear would bring it back and be noticed.
  fs::remove(file);
  instance.clear_sync_device_id();
  EXPECT_FALSE(fs::exists(file)) << "a clear with nothing to clear must not write";
}

TEST_F(InstanceFile, AnEmptyKeyIsUnregisteredAndCannotSign) {
  InstanceManager instance(file);
  instance.set_signing_key("");
  EXPECT_FALSE(instance.is_registered());
  // Written out instead of using EXPECT_THROW because the message is checked too.
  try {
    instance.sign_request("/api/enrich");
    FAIL() << "signed without a key";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Instance not registered - call register() first");
  }
}

TEST_F(InstanceFile, SignRequestSignsNowWithTheStoredKey) {
  InstanceManager instance(file);
  instance.set_signing_key("issued-key");
  const auto before = std::chrono::system_clock::now();
  const auto [timestamp, signature] = instance.sign_request("/api/telemetry");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  // Both values are whole seconds and the clock may tick in between: a start at 100.9 counts as
  // 100 and a signature at 101.0 as 101, which the upper bound allows.
  EXPECT_GE(timestamp, seconds);
  EXPECT_LE(timestamp, seconds + 1);
  EXPECT_EQ(signature, request_signature(instance.instance_id(), "issued-key", timestamp, "/api/telemetry"));
}

TEST(RequestSignature, MatchesTheFixedVectors) {
  // HMAC-SHA256 over "id:timestamp:path", keyed with the key's text (not decoded), computed apart.
  struct Case {
    std::string key, path;
    std::int64_t timestamp;
    std::string expected;
  };
  const std::string id = "3f2b8c1e-9a4d-4e7f-8b21-5c6d7e8f9a0b";
  // The second vector shows that the query string is part of the signed path. The key "00ff" is
  // valid hex, so decoding it would give two bytes instead of four and another signature.
  const std::vector<Case> cases = {
      {"k3y-text-not-hex", "/api/enrich", 1765785600, "096b3f930d4b6a995eaf1deef4064e8db4be3713e4b874939306bbc36e328860"},
      {"k3y-text-not-hex", "/api/inbox/items?cursor=abc&limit=50", 1765785600,
       "3abe55f30be1ac749130a8c6ff7ad121426df35159c88d42e0d086bf4d6f7429"},
      {"00ff", "/api/enrich", 1765785601, "679321f7bdc058bc8531d71172243841b104d82b9c3cb7c234f4debba6d2dd70"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_signature(id, c.key, c.timestamp, c.path), c.expected) << c.path;
}

TEST(InstanceFilePath, FollowsThePlatform) {
  struct Case {
    Platform platform;
    std::optional<std::string> local_app_data;
    std::string expected;
  };
  // An unset and an empty LOCALAPPDATA both fall back to the home folder, and the other platform
  // ignores the variable even when it is set.
  const std::vector<Case> cases = {
      {Platform::windows, "/win/Local", "/win/Local/Zoral/instance.json"},
      {Platform::windows, std::nullopt, "/home/u/Zoral/instance.json"},
      {Platform::windows, "", "/home/u/Zoral/instance.json"},
      {Platform::other, "/win/Local", "/home/u/.config/zoral/instance.json"},
  };
  for (const auto& c : cases) {
    // Stands in for the environment, so the result does not depend on the machine. HOME and
    // USERPROFILE give the same folder, so either may be asked for.
    auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      if (name == "HOME" || name == "USERPROFILE") return "/home/u";
      if (name == "LOCALAPPDATA") return c.local_app_data;
      return std::nullopt;
    };
    EXPECT_EQ(resolve_instance_file_path(c.platform, lookup), fs::path(c.expected));
  }
}

}  // namespace
}  // namespace zoral::ai
