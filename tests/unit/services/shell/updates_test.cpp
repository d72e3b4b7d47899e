// The update check: version order, the rollout bucket against independently computed values,
// the decision table, and the manifest cache against a loopback manifest server.
#include "services/shell/updates.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fakes/manifest_server.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace zoral::services::shell::updates {
namespace {

using namespace std::chrono_literals;
using Order = std::strong_ordering;

// Checks how an installed version is compared with a published release and when an update is
// offered. compare_versions and rollout_bucket are tested alone first, then check_for_update,
// which turns a release, a machine, a version and a platform into an offer or a reason for
// refusal. The later tests drive ReleaseSource, which fetches the manifest from a local server,
// caches a success and falls back to local files. The server's hit counter shows whether an answer
// came from the cache or from a new request.
struct VersionCase {
  const char* left;
  const char* right;
  // Empty when either side cannot be read as a version, which is different from the two being
  // equal.
  std::optional<Order> expected;
};

TEST(Versions, CompareAsReleaseNumbers) {
  // Parts compare as numbers, so 0.1.10 is above 0.1.9, and missing parts count as zero.
  // Pre-releases rank a, b, rc and then the final release, with rc2 below rc10. A leading v is
  // ignored; an empty part or a dash suffix makes the text no version at all.
  const VersionCase cases[] = {
      {"0.1.10", "0.1.9", Order::greater},    {"0.2.0", "0.2", Order::equal},
      {"1.0", "1.0.0", Order::equal},         {"1.0.0b1", "1.0.0", Order::less},
      {"1.0.0a2", "1.0.0b1", Order::less},    {"1.0.0rc1", "1.0.0b9", Order::greater},
      {"1.0.0rc2", "1.0.0rc10", Order::less}, {"v2.0", "1.9.9", Order::greater},
      {"10.0", "9.99", Order::greater},       {"", "1.0", std::nullopt},
      {"1.0", "latest", std::nullopt},        {"1..0", "1.0", std::nullopt},
      {"1.0-beta", "1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.left, c.right), c.expected) << c.left << " vs " << c.right;
}

TEST(Rollout, BucketIsTheDigestModuloAHundred) {
  // Buckets computed separately: int(sha256("{id}:{version}").hexdigest(), 16) % 100.
  const struct {
    // The last machine name is given as UTF-8 bytes. Its literal is split before "code" because
    // the letter c is a hex digit and would otherwise be taken into the escape before it.
    const char* machine;
    const char* version;
    int bucket;
  } cases[] = {{"machine-a", "0.2.0", 92},
               {"machine-b", "0.2.0", 7},
               {"machine-a", "0.3.0", 64},
               {"", "1.0", 64},
               {"\xC3\xBCn\xC3\xAF"
                "code",
                "0.2.0", 31}};
  for (const auto& c : cases) {
    EXPECT_EQ(rollout_bucket(c.machine, c.version), c.bucket) << c.machine;
    // A machine is in when its bucket is below the percentage: bucket 92 is out at 92 percent and
    // in at 93. Buckets run from 0 to 99, so 0 percent admits no machine and 100 percent admits
    // them all.
    EXPECT_FALSE(is_in_rollout(c.machine, c.version, c.bucket));
    EXPECT_TRUE(is_in_rollout(c.machine, c.version, c.bucket + 1));
    EXPECT_FALSE(is_in_rollout(c.machine, c.version, 0));
  }
}

// The defaults describe a release open to all machines with no minimum version, so each case
// spells out only what it changes.
models::shell::ReleaseConfig release(std::string version = "0.2.0", long long rollout = 100,
                                     std::optional<std::string> min_version = std::nullopt) {
  models::shell::ReleaseConfig config;
  config.version = std::move(version);
  config.rollout_percent = rollout;
  config.min_version = std::move(min_version);
  config.release_notes = "Notes";
  config.released_at = "2025-03-01T00:00:00Z";
  // Maps a platform to its download link and signature. Windows is left out on purpose for the
  // platform_not_available case.
  config.platforms = {{"darwin-aarch64", {"https://example.test/mac.tar.gz", "sig-mac"}},
                      {"linux-x86_64", {"https://example.test/linux.AppImage", "sig-linux"}}};
  return config;
}

struct DecisionCase {
  const char* name;
  std::optional<models::shell::ReleaseConfig> release;
  const char* machine;
  const char* current;
  const char* platform;
  std::optional<std::string> reason;  // nothing: an update is offered
  bool force = false;
  const char* url = "";
};

TEST(CheckForUpdate, DecidesInRuleOrder) {
  // The rollout cases rest on machine-a having bucket 92 for 0.2.0: 92 percent leaves it out and
  // 93 lets it in. The update is forced only when the installed version is strictly below
  // min_version, so 0.1.0 against 0.1.0 is not forced, and a min_version that is no version forces
  // nothing. The alias case expects macos-aarch64 to find the darwin-aarch64 entry.
  const DecisionCase cases[] = {
      {"no release", std::nullopt, "m", "0.1.0", "linux-x86_64", "no_releases"},
      {"unknown platform", release(), "m", "0.1.0", "windows-x86_64", "platform_not_available"},
      {"no platform text", release(), "m", "0.1.0", "unknown", "platform_not_available"},
      {"alias", release(), "m", "0.1.0", "macos-aarch64", std::nullopt, false, "https://example.test/mac.tar.gz"},
      {"newer patch number", release("0.1.10"), "m", "0.1.9", "linux-x86_64", std::nullopt, false,
       "https://example.test/linux.AppImage"},
      {"equal with fewer parts", release("0.2"), "m", "0.2.0", "linux-x86_64", "up_to_date"},
      {"installed newer", release(), "m", "0.3.0", "linux-x86_64", "up_to_date"},
      {"empty installed version", release(), "m", "", "linux-x86_64", "invalid_version"},
      {"outside the rollout", release("0.2.0", 92), "machine-a", "0.1.0", "linux-x86_64", "not_in_rollout"},
      {"inside the rollout", release("0.2.0", 93), "machine-a", "0.1.0", "linux-x86_64", std::nullopt, false,
       "https://example.test/linux.AppImage"},
      {"rollout zero", release("0.2.0", 0), "machine-b", "0.1.0", "linux-x86_64", "not_in_rollout"},
      {"below min_version", release("0.2.0", 100, "0.1.5"), "m", "0.1.0", "linux-x86_64", std::nullopt, true,
       "https://example.test/linux.AppImage"},
      {"at min_version", release("0.2.0", 100, "0.1.0"), "m", "0.1.0", "linux-x86_64", std::nullopt, false,
       "https://example.test/linux.AppImage"},
      {"min_version no version", release("0.2.0", 100, "soon"), "m", "0.1.0", "linux-x86_64", std::nullopt, false,
       "https://example.test/linux.AppImage"},
  };
  for (const auto& c : cases) {
    auto reply = check_for_update(c.release, c.machine, c.current, c.platform);
    EXPECT_EQ(reply.reason, c.reason) << c.name;
    // A reply has either an update or a reason, never both or neither.
    EXPECT_EQ(reply.update_available, !c.reason) << c.name;
    EXPECT_EQ(reply.force_update, c.force) << c.name;
    // A refusal carries no link, which value_or turns into the empty default of the case.
    EXPECT_EQ(reply.url.value_or(""), c.url) << c.name;
  }
}

std::string manifest(const std::string& version) { return test::manifest_json(version); }

// The member order matters: source is built from the server's address, the folder and the clock,
// so those three must be declared before it.
class ReleaseSourceTest : public ::testing::Test {
 protected:
  test::ManifestServer manifest_server;
  test::TempDir dir;
  // The cache reads this value through the lambda below, so a test can let a day pass by adding to
  // it, without waiting.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // Neither file is created in these tests, so a failed fetch gives no release and cannot be
  // hidden by the local fallback.
  ReleaseSource source{manifest_server.url(), {dir / "missing.json", dir / "releases.json"}, [this] { return now; }};

  std::optional<std::string> latest_version() {
    auto latest = source.get_latest_release();
    return latest ? std::optional(latest->version) : std::nullopt;
  }
};

TEST_F(ReleaseSourceTest, ASuccessIsUsedForADayEvenWhenThePublishedFileChanges) {
  manifest_server.serve(manifest("0.2.0"));
  EXPECT_EQ(latest_version(), "0.2.0");
  EXPECT_EQ(manifest_server.last_user_agent(), "zoral-backend/1.0");
  manifest_server.serve(manifest("0.3.0"));
  // One second short of the lifetime the old answer still holds and the server is not asked. At
  // exactly the lifetime, one second later, the entry has expired and a second request is made.
  now += _CACHE_TTL - 1s;
  EXPECT_EQ(latest_version(), "0.2.0");
  EXPECT_EQ(manifest_server.hits, 1);
  now += 1s;
  EXPECT_EQ(latest_version(), "0.3.0");
  EXPECT_EQ(manifest_server.hits, 2);
}

TEST_F(ReleaseSourceTest, FailuresAreNeverCached) {
  // The first body is valid but comes with status 500. The others have status 200 and fail on
  // content: not JSON, invalid UTF-8, a missing version, no latest entry, an empty one, and a
  // platform without a signature.
  const std::pair<std::string, int> failures[] = {
      {manifest("0.2.0"), 500},
      {"not json", 200},
      {"\xFF\xFE{}", 200},
      {R"({"latest": {"platforms": {}}})", 200},
      {"{}", 200},
      {R"({"latest": {}})", 200},
      {R"({"latest": {"version": "1", "platforms": {"x": {"url": "u"}}}})", 200},
  };
  int expected_hits = 0;
  for (const auto& [body, status] : failures) {
    manifest_server.serve(body, status);
    EXPECT_EQ(latest_version(), std::nullopt) << body;
    // The clock stands still, so a remembered failure would answer without a request and leave the
    // counter behind.
    EXPECT_EQ(manifest_server.hits, ++expected_hits) << body;
  }
  // The first good answer is taken at once, with no waiting time after the failures.
  manifest_server.serve(manifest("0.2.0"));
  EXPECT_EQ(latest_version(), "0.2.0");
  EXPECT_EQ(manifest_server.hits, ++expected_hits);
}

TEST_F(ReleaseSourceTest, ConcurrentCallersShareOneFetch) {
  manifest_server.serve(manifest("0.2.0"));
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([this] { EXPECT_EQ(latest_version(), "0.2.0"); });
  for (auto& caller : callers) caller.join();
  // Callers that arrive during the fetch must wait for its result, and later ones find it cached;
  // either way the server sees one request. The counter is read after the joins, when no caller
  // can still be running.
  EXPECT_EQ(manifest_server.hits, 1);
}

TEST(ReleaseSource, FallsBackToTheFirstLocalFileThatExists) {
  test::TempDir dir;
  std::ofstream(dir / "second.json") << manifest("0.4.0");
  // A port that was just found free has no listener, so the fetch fails and the local files are
  // tried in order. The first does not exist, so the second is used.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/releases.json";
  ReleaseSource source{unreachable, {dir / "first.json", dir / "second.json"}};
  auto latest = source.get_latest_release();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->version, "0.4.0");

  ReleaseSource nothing{unreachable, {dir / "first.json"}};
  EXPECT_FALSE(nothing.get_latest_release().has_value());
}

TEST(ReleaseSource, PlainHttpIsRefusedOutsideThisMachine) {
  test::ManifestServer manifest_server;
  manifest_server.serve(manifest("0.2.0"));
  std::string url = manifest_server.url();
  // The 9 is the length of the loopback address being replaced. The new host name begins with that
  // same text, so a check of the prefix alone would wrongly take it for this machine.
  url.replace(url.find("127.0.0.1"), 9, "127.0.0.1.nip.io");
  ReleaseSource source{url, {}};
  EXPECT_FALSE(source.get_latest_release().has_value());
  // The count shows that the address was refused before a request was sent, and not merely that
  // the request failed.
  EXPECT_EQ(manifest_server.hits, 0);
}

}  // namespace
}  // namespace zoral::services::shell::updates
