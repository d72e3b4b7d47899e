// The update routes over HTTP against a loopback release manifest.
#include <gtest/gtest.h>

#include "fakes/manifest_server.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Runs one back end against one local manifest server, both shared by the cases. The manifest must
// be serving before the back end is built, because its address is handed over in the child's
// environment, and teardown goes the other way round. The back end's cached manifest is shared as
// well, so the fetch count spans the suite.
class UpdatesApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    manifest = new ManifestServer();
    manifest->serve(manifest_json("0.2.0", "darwin-aarch64"));
    BackendOptions options;
    options.env = {{"ZORAL_RELEASES_URL", manifest->url()}};
    backend = new BackendProcess(options);
  }
  static void TearDownTestSuite() {
    delete backend;
    delete manifest;
  }
  static inline ManifestServer* manifest = nullptr;
  static inline BackendProcess* backend = nullptr;
};

TEST_F(UpdatesApi, CheckAnswersEveryFieldInOrder) {
  // The manifest lists darwin-aarch64 while the request says macos-aarch64, so the offer also
  // shows that the two names are matched.
  auto reply = backend->send("POST", "/api/updates/check",
                             R"({"machine_id": "m1", "current_version": "0.1.9", "platform": "macos-aarch64"})");
  ASSERT_EQ(reply.status, 200);
  // Compared as text, since member order, the empty released_at and the null reason all count.
  EXPECT_EQ(reply.body,
            R"({"update_available":true,"version":"0.2.0","url":"https://example.test/pkg","signature":"sig",)"
            R"("release_notes":"Faster search","released_at":"","force_update":false,"reason":null})");

  // The short version "0.2" has to count as equal to the manifest's 0.2.0.
  auto up_to_date = backend->send("POST", "/api/updates/check",
                                  R"({"machine_id": "m1", "current_version": "0.2", "platform": "darwin-aarch64"})");
  EXPECT_EQ(Json::parse(up_to_date.body)["reason"], "up_to_date");
  EXPECT_EQ(manifest->hits, 1) << "the second check is served from the cache";
  EXPECT_EQ(backend->send("POST", "/api/updates/check", R"({"machine_id": "m1", "platform": "x"})").status, 422);
}

TEST_F(UpdatesApi, UpdaterFormKeysThePlatformAsRequestedAnd204sOtherwise) {
  auto offered = backend->get("/api/updates/tauri-check?target=macos&arch=aarch64&current_version=0.1.0",
                              {{"X-Machine-Id", "m2"}});
  ASSERT_EQ(offered.status, 200);
  // The platform key repeats the target and arch of the query, not the manifest's own spelling.
  EXPECT_EQ(Json::parse(offered.body), Json::parse(R"({"version": "0.2.0", "notes": "Faster search", "pub_date": "",
                            "platforms": {"macos-aarch64": {"url": "https://example.test/pkg", "signature": "sig"}}})"));
  // In turn: no target, an empty current version, and a version equal to the one on offer.
  for (const char* query : {"?arch=aarch64&current_version=0.1.0", "?target=macos&arch=aarch64&current_version=",
                            "?target=macos&arch=aarch64&current_version=0.2.0"}) {
    auto none = backend->get(std::string("/api/updates/tauri-check") + query);
    EXPECT_EQ(none.status, 204) << query;
    EXPECT_TRUE(none.body.empty());
  }
}

}  // namespace
}  // namespace zoral::test
