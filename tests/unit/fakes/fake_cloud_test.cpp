// The fake cloud service itself, as later tests rely on it: answers derived from the request
// (enrichment, embeddings), the schema checks the real service makes, the state it keeps
// (actions, inbox, digests, notifications, devices, meters) and its seed form.
#include <gtest/gtest.h>

#include <cmath>

#include "fakes/fake_cloud_text.hpp"
#include "support/cloud_client.hpp"

namespace zoral::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

double cosine(const Json& a, const Json& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i].get<double>() * b[i].get<double>();
    na += a[i].get<double>() * a[i].get<double>();
    nb += b[i].get<double>() * b[i].get<double>();
  }
  return dot / std::sqrt(na * nb);
}

class FakeCloudTest : public ::testing::Test, public CloudClientFixture {
 protected:
  void SetUp() override { client.register_instance(); }

  // A signed request the client would never send (it keeps to the caps).
  http::ClientResponse send_raw(const std::string& method, const std::string& path, const Json& body) {
    return http::send(client.signed_request(method, path, body, 5s));
  }
};

TEST_F(FakeCloudTest, EnrichmentAnswersTheFeaturesAskedFromTheText) {
  const std::string text =
      "Tomato seedlings need light. Water the tomato beds daily! Compost helps tomato roots. Harvest in August.";
  const ai::EnrichmentRequest request{.content_type = "note",
                                      .content_text = text,
                                      .all_user_tags = {"Compost", "travel"},
                                      .existing_folders = {"Work", "Garden", "beds"},
                                      .features = {"title", "summary", "tags", "folder"}};
  const Json reply = client.enrich_content(request);
  EXPECT_EQ(reply["title"], "Tomato seedlings need light. Water the");
  EXPECT_EQ(reply["summary_short"], "Tomato seedlings need light.");
  EXPECT_EQ(reply["summary_long"],
            "Tomato seedlings need light. Water the tomato beds daily! Compost helps tomato roots.");
  EXPECT_EQ(reply["suggested_tags"], Json::array({"Compost", "tomato", "seedlings"})) << "the user's own tags first";
  EXPECT_EQ(reply["hidden_tags"], Json::array({"need", "light", "water", "beds", "daily"}));
  EXPECT_EQ(reply["folder_suggestion"], "beds");
  EXPECT_EQ(client.enrich_content(request), reply) << "deterministic";

  const Json tags_only = client.enrich_content({.content_type = "note", .content_text = text, .features = {"tags"}});
  EXPECT_FALSE(tags_only.contains("title"));
  EXPECT_FALSE(tags_only.contains("summary_short"));
  EXPECT_TRUE(tags_only.contains("suggested_tags"));
  fake.update_state([](FakeCloudState& state) { state.enrich_every_feature = true; });
  const Json every = client.enrich_content({.content_type = "note", .content_text = text, .features = {"tags"}});
  for (const std::string member : {"title", "summary_short", "summary_long", "suggested_tags", "folder_suggestion"})
    EXPECT_TRUE(every.contains(member)) << member;
}

TEST_F(FakeCloudTest, EmbeddingsAreNormalisedAndNearForTextsThatShareTheirWords) {
  const Json reply = client.embed_texts({"the quarterly budget review meeting with finance and the team leads",
                                         "Quarterly budget review meeting with the finance team leads, again",
                                         "a recipe for sourdough bread with rye flour and caraway"},
                                        64);
  const Json& vectors = reply["embeddings"];
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& vector : vectors) {
    ASSERT_EQ(vector.size(), 64u);
    EXPECT_NEAR(cosine(vector, vector), 1.0, 1e-9);
  }
  EXPECT_GT(cosine(vectors[0], vectors[1]), 0.8);
  EXPECT_LT(std::abs(cosine(vectors[0], vectors[2])), 0.35);
  EXPECT_EQ(
      client.embed_texts({"the quarterly budget review meeting with finance and the team leads"}, 64)["embeddings"][0],
      vectors[0]);
}

TEST_F(FakeCloudTest, BodiesTheRealServiceWouldRefuseAnswer422) {
  const auto many = [](std::size_t count) { return Json(std::vector<std::string>(count, "t")); };
  struct Case {
    std::string method;
    std::string path;
    Json body;
  };
  const std::vector<Case> cases = {
      {"POST",
       "/api/enrich",
       {{"content_type", "note"},
        {"content_text", std::string(50'001, 'a')},
        {"content_title", nullptr},
        {"existing_tags", Json::array()},
        {"all_user_tags", Json::array()},
        {"existing_folders", Json::array()},
        {"features", Json::array({"tags"})}}},
      {"POST", "/api/enrich", {{"content_type", "note"}}},
      {"POST", "/api/embed", {{"texts", many(101)}, {"dimensions", 8}}},
      {"POST", "/api/embed", {{"texts", Json::array({1})}, {"dimensions", 8}}},
      {"POST",
       "/api/search/parse-intent",
       {{"query", std::string(501, 'q')}, {"folders", Json::array()}, {"tags", Json::array()}, {"current_date", ""}}},
      {"POST",
       "/api/voice/process",
       {{"transcript", std::string(100'001, 'w')}, {"audio_duration_seconds", 1}, {"cleanup_requested", true}}},
      {"POST",
       "/api/voice/process",
       {{"transcript", "w"}, {"audio_duration_seconds", "1"}, {"cleanup_requested", true}}},
      {"POST",
       "/api/meetings/process",
       {{"transcript", std::string(200'001, 'w')},
        {"audio_duration_seconds", 1},
        {"diarization_data", nullptr},
        {"meeting_context", Json::object()},
        {"attendees", Json::array()},
        {"meeting_title", nullptr}}},
      {"POST", "/api/search/synthesize", {{"query", "q"}, {"results", many(11)}, {"result_count", 11}}},
      {"GET", "/api/sync/pending?limit=501", nullptr},
      {"GET", "/api/sync/pending?limit=abc", nullptr},
      {"PATCH", "/api/actions/a1/toggle", {{"force", true}}},
      {"POST", "/api/digests/d1/read", {{"x", 1}}},
      {"POST", "/api/sync/confirm", {{"item_ids", "i1"}}},
  };
  fake.update_state([](FakeCloudState& state) { state.actions = Json::array({{{"id", "a1"}}}); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto reply = send_raw(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, 422) << reply.body;
    EXPECT_TRUE(Json::parse(reply.body)["detail"].is_string());
  }
  EXPECT_EQ(fake.state().actions[0].value("active", true), true) << "a refused toggle changes nothing";
}

TEST_F(FakeCloudTest, ActionsLiveThroughCreateToggleAndDelete) {
  const Json created = client.create_action({{"name", "Weekly AI news"}, {"schedule", "weekly"}});
  EXPECT_EQ(fake.requests_to("/api/actions").back().method, "POST");
  const std::string id = created["id"];
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(created["next_run_at"].is_string());
  EXPECT_EQ(client.list_actions()["actions"], Json::array({created}));
  EXPECT_EQ(client.toggle_action(id)["status"], "paused");
  EXPECT_EQ(client.toggle_action(id)["status"], "active");
  EXPECT_EQ(client.delete_action(id), Json({{"success", true}}));
  EXPECT_EQ(client.list_actions()["count"], 0);
  EXPECT_THROW(client.toggle_action(id), ai::ProxyError);
}

TEST_F(FakeCloudTest, TheInboxIsPagedByCursorAndConfirmedItemsLeaveIt) {
  fake.update_state([](FakeCloudState& state) {
    for (int i = 0; i < 250; ++i) state.inbox.push_back({{"id", "item-" + std::to_string(i)}, {"item_type", "read"}});
  });
  EXPECT_EQ(client.get_pending_count(), Json({{"pending_count", 250}, {"has_items", true}}));
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  for (bool more = true; more;) {
    const Json page = client.get_pending_items(100, cursor);
    for (const auto& item : page["items"]) seen.push_back(item["id"]);
    more = page["has_more"];
    cursor = page["cursor"].get<std::string>();
  }
  ASSERT_EQ(seen.size(), 250u);
  EXPECT_EQ(seen.back(), "item-249");
  EXPECT_EQ(client.confirm_sync({"item-0", "item-1", "unknown"}), Json({{"confirmed", 2}}));
  EXPECT_EQ(client.get_pending_count()["pending_count"], 248);
}

TEST_F(FakeCloudTest, DigestsNotificationsAndDevicesKeepWhatTestsSeed) {
  FakeCloudState seed;
  seed.pending_digests = Json::array({{{"id", "d1"}}, {{"id", "d2"}}});
  seed.notifications = Json::array({{{"notification_key", "n1"}}});
  seed.devices = Json::array({{{"device_id", "dev1"}}});
  fake.seed(seed);
  EXPECT_EQ(client.get_pending_digests()["digests"].size(), 2u);
  EXPECT_EQ(client.confirm_digests({"d1"}), Json({{"confirmed", 1}}));
  EXPECT_EQ(fake.state().pending_digests, Json::array({{{"id", "d2"}}}));
  client.mark_digest_promoted("d1");
  EXPECT_EQ(fake.state().promoted_digests, std::vector<std::string>{"d1"});

  EXPECT_EQ(client.dismiss_notification("n1"), Json({{"success", true}}));
  EXPECT_THROW(client.dismiss_notification("n1"), ai::ProxyError);
  EXPECT_EQ(client.get_notifications(), Json({{"notifications", Json::array()}}));
  EXPECT_EQ(client.list_devices()["count"], 1);
  EXPECT_EQ(client.unlink_device("dev1"), Json({{"success", true}}));
  EXPECT_EQ(client.list_devices(), Json({{"devices", Json::array()}, {"count", 0}}));
  const std::string code = client.generate_link_code()["code"];
  EXPECT_EQ(code.size(), 6u);
}

TEST_F(FakeCloudTest, MetersCountRequestsAndSpeech) {
  fake.update_state([](FakeCloudState& state) { state.usage.daily_request_limit = 4; });
  client.enrich_content({.content_type = "note", .content_text = "one two three"});
  client.embed_texts({"four five"});
  const Json usage = client.get_usage();
  EXPECT_EQ(usage["requests_count"], 2);
  EXPECT_EQ(usage["percentage_used"], 50.0);
  EXPECT_GE(usage["input_tokens"], 5);

  client.process_voice_transcript("hello there", 600);
  EXPECT_EQ(client.get_voice_config()["quota"]["used_seconds"], 600.0);
  fake.update_state([](FakeCloudState& state) { state.speech.used_seconds = state.speech.limit_seconds; });
  EXPECT_THROW(client.get_meeting_voice_auth(), ai::ProxyUsageLimitError);
  EXPECT_EQ(client.get_usage()["voice_available"], false);
}

TEST(FakeCloudState, TheSeedFormReadsBackWhatItWrites) {
  FakeCloudState state;
  state.actions = Json::array({{{"id", "a1"}}});
  state.inbox = Json::array({{{"id", "i1"}}});
  state.usage.requests_count = 7;
  state.speech.resets_at = "2030-01-01T00:00:00Z";
  state.read_digests = {"d9"};
  EXPECT_EQ(FakeCloudState::from_json(state.to_json()).to_json(), state.to_json());
  EXPECT_EQ(FakeCloudState::from_json(Json::object()).to_json(), FakeCloudState().to_json())
      << "missing keeps defaults";
}

}  // namespace
}  // namespace zoral::test
