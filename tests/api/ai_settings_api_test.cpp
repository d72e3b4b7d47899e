// GET and PUT /api/ai/settings over HTTP: defaults, a round trip, and the bodies refused with
// 422 before anything is stored.
#include <gtest/gtest.h>

#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Stores AI settings through PUT and reads them back through GET on one backend shared by the
// suite. Stored values outlast a test, so each test takes its own snapshot first and judges the
// outcome by a new GET, not by the PUT reply alone.
class AiSettingsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend = new BackendProcess(); }
  static void TearDownTestSuite() { delete backend; }
  static Json settings() { return Json::parse(backend->get("/api/ai/settings").body); }
  static inline BackendProcess* backend = nullptr;
};

TEST_F(AiSettingsApi, PutStoresEveryEntryAndGetShowsThem) {
  const Json before = settings();
  EXPECT_EQ(before.size(), 24u);
  EXPECT_EQ(before["finds_title_auto_apply"], true);
  EXPECT_EQ(before["notes_title_auto_apply"], false);

  // The text "yes" is accepted and shows as true. An unknown key does not fail the request, but
  // GET leaves it out.
  const auto put =
      backend->send("PUT", "/api/ai/settings",
                    R"({"settings": {"notes_title_suggest": false, "ai_enabled": "yes", "custom_key": true}})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Json::parse(put.body), Json({{"success", true}}));
  const Json after = settings();
  EXPECT_EQ(after["notes_title_suggest"], false);
  EXPECT_EQ(after["ai_enabled"], true);
  EXPECT_FALSE(after.contains("custom_key"));

  // Writes the same key a second time, so a stored value must be replaceable, not just settable
  // once.
  ASSERT_EQ(backend->send("PUT", "/api/ai/settings", R"({"settings": {"notes_title_suggest": true}})").status, 200);
  EXPECT_EQ(settings()["notes_title_suggest"], true);
}

TEST_F(AiSettingsApi, RefusedBodiesAnswer422AndStoreNothing) {
  const Json before = settings();
  const std::string long_key(101, 'k');
  // The first five bodies lead with a valid entry and follow it with a bad one, so an entry stored
  // before the whole body is checked can show up in the final comparison. The number 1 is refused
  // as a value although "yes" is not; an empty key and one of 101 characters are refused too.
  const std::vector<std::string> bodies = {
      R"({"settings": {"notes_tags_suggest": false, "ai_enabled": 1}})",
      R"({"settings": {"notes_tags_suggest": false, "ai_enabled": null}})",
      R"({"settings": {"notes_tags_suggest": false, "ai_enabled": {"on": true}}})",
      R"({"settings": {"notes_tags_suggest": false, "": true}})",
      R"({"settings": {"notes_tags_suggest": false, ")" + long_key + R"(": true}})",
      R"({"settings": ["notes_tags_suggest"]})",
      R"({"other": {}})",
      "[]",
      "not json"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const auto reply = backend->send("PUT", "/api/ai/settings", body);
    EXPECT_EQ(reply.status, 422);
    EXPECT_TRUE(Json::parse(reply.body).contains("detail"));
  }
  EXPECT_EQ(settings(), before);
}

}  // namespace
}  // namespace zoral::test
