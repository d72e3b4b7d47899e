// The /api/ai routes beyond the settings, over HTTP against a back end that speaks to an
// in-process fake cloud service: identity and registration, usage, voice credentials with their
// refusals and telemetry (the temporary credential never logged), transcripts, notifications,
// and the summary and brief routes, which send nothing while AI is off.
#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;
using namespace std::chrono_literals;

// Exercises the AI routes of one backend whose cloud calls land in a fake service in the same
// process as the tests. Tests shape the fake through faults and state updates, call the backend
// with `call`, and compare the reply with what the fake recorded. Registration, settings and the
// request log last for the whole suite, so a test that changes settings or speech usage puts them
// back itself. The registration test needs a backend that has not registered yet and therefore
// stands first.
class AiRoutesApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake = new FakeCloud();
    backend = new BackendProcess({.env = {{"ZORAL_PROXY_URL", fake->base_url()}}});
  }
  static void TearDownTestSuite() {
    delete backend;
    delete fake;
  }
  // Clears injected failures only; changes made with update_state stay for later tests.
  void TearDown() override { fake->clear_faults(); }
  static Json call(const std::string& method, const std::string& path, int status, const std::string& body = "") {
    return call_json(*backend, method, path, status, body);
  }
  // The telemetry records that arrived, once `count` of them have.
  static std::vector<Json> telemetry(std::size_t count) {
    // Telemetry may arrive after the reply that caused it, hence the wait. `count` is the total
    // since the suite began, not the number of new records.
    EXPECT_TRUE(fake->wait_for_requests("/api/telemetry", count));
    std::vector<Json> records;
    for (const auto& request : fake->requests_to("/api/telemetry")) records.push_back(Json::parse(request.body));
    return records;
  }
  static inline FakeCloud* fake = nullptr;
  static inline BackendProcess* backend = nullptr;
};

TEST_F(AiRoutesApi, RegistrationOnceAndTheInstanceShowsIt) {
  const auto before = call("GET", "/api/ai/instance", 200);
  EXPECT_EQ(before["is_registered"], false);
  EXPECT_EQ(before["instance_id"].get<std::string>().empty(), false);
  EXPECT_EQ(call("POST", "/api/ai/register", 200), Json({{"success", true}}));
  EXPECT_EQ(call("GET", "/api/ai/instance", 200)["is_registered"], true);
  // Registering again succeeds without a second request to the cloud, as the count of one below
  // shows.
  EXPECT_EQ(call("POST", "/api/ai/register", 200), Json({{"success", true}}));
  EXPECT_EQ(fake->requests_to("/api/register").size(), 1u);
}

TEST_F(AiRoutesApi, UsageShowsTheMeter) {
  const auto usage = call("GET", "/api/ai/usage", 200);
  EXPECT_EQ(usage["voice_available"], true);
  // The key is present with null when the meter could be read.
  EXPECT_TRUE(usage["error"].is_null());
  EXPECT_TRUE(usage.contains("requests_count"));
}

TEST_F(AiRoutesApi, VoiceCredentialsAndTheirRefusalsEachReported) {
  const auto granted = call("POST", "/api/ai/voice/auth", 200, R"({"purpose": "voice_note"})");
  const std::string key = granted["api_key"];
  // Stops here on an empty key: find("") matches at position 0 of any text, so the leak checks at
  // the end would fail for the wrong reason.
  ASSERT_FALSE(key.empty());
  // Earlier tests may have sent telemetry already, so the records are counted from here.
  const std::size_t reported = fake->requests_to("/api/telemetry").size();

  // Each row sets up one refusal and gives the backend's own answer to it: a spent quota becomes
  // 402, the cloud's 403 stays 403 and its 500 becomes 502.
  const struct {
    const char* what;
    std::function<void()> arrange;
    int status;
    const char* error_type;
    const char* detail_start;
  } refusals[] = {
      {"quota used up",
       [] { fake->update_state([](FakeCloudState& state) { state.speech.used_seconds = state.speech.limit_seconds; }); },
       402, "usage_limit", "Voice quota exceeded. Resets at: 2026-01-01T00:00:00Z"},
      {"feature refused", [] { fake->fail("/api/voice/auth", 403, R"({"detail": "Voice notes are not enabled"})"); },
       403, "access_denied", "Voice notes are not enabled"},
      {"service failing", [] { fake->fail("/api/voice/auth", 500, R"({"detail": "Speech backend down"})"); }, 502,
       "proxy_error", "Server error (500): Speech backend down"},
  };
  std::size_t expected_records = reported;
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    refusal.arrange();
    const auto reply = call("POST", "/api/ai/voice/auth", refusal.status, "{}");
    // rfind with position 0 looks only at the start of the text, so it equals 0 exactly when
    // detail begins with detail_start.
    EXPECT_EQ(reply["detail"].get<std::string>().rfind(refusal.detail_start, 0), 0u) << reply.dump();
    fake->clear_faults();
    // The quota row works through state, which clear_faults leaves alone; without this reset the
    // speech quota would stay used up for the next rows and tests.
    fake->update_state([](FakeCloudState& state) { state.speech.used_seconds = 0; });
    // One refusal makes one record: with 2 reported before the loop, the rows wait for 3, 4 and 5.
    // Waiting inside the loop makes the last record the one for this row.
    const auto record = telemetry(++expected_records).back();
    EXPECT_EQ(record["event"], "proxy_error");
    EXPECT_EQ(record["error_type"], refusal.error_type);
    EXPECT_EQ(record["endpoint"], "/voice/auth");
    // Telemetry carries the status the backend answered, so the third row reports 502 although the
    // cloud sent 500.
    EXPECT_EQ(record["status_code"], refusal.status);
    EXPECT_EQ(record["feature"], "voice");
  }
  // Searched after all refusals, so the log covers the grant and every failure that followed it.
  EXPECT_EQ(backend->output().find(key), std::string::npos) << "the speech credential reached the log";
  for (const auto& record : telemetry(expected_records)) EXPECT_EQ(record.dump().find(key), std::string::npos);
}

TEST_F(AiRoutesApi, TranscriptsConfigAndBadBodies) {
  const auto cleaned = call("POST", "/api/ai/voice/process", 200,
                            R"({"transcript": "call ada tomorrow", "audio_duration_seconds": 3})");
  // Differs from the transcript sent, so the reply cannot be a mere echo of the input.
  EXPECT_EQ(cleaned["cleaned_text"], "Call ada tomorrow");
  EXPECT_EQ(call("GET", "/api/ai/voice/config", 200)["features"]["voice_notes_enabled"], true);
  // In turn: no transcript, a duration sent as text, a transcript sent as a number, and an array
  // in place of the object. The text "3" is not converted to a number.
  for (const auto* body : {R"({"audio_duration_seconds": 3})", R"({"transcript": "x", "audio_duration_seconds": "3"})",
                           R"({"transcript": 5, "audio_duration_seconds": 3})", "[]"}) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(call("POST", "/api/ai/voice/process", 422, body)["detail"].is_array());
  }
  EXPECT_EQ(call("POST", "/api/ai/voice/auth", 422, R"({"purpose": 7})")["detail"][0]["loc"], Json({"body", "purpose"}));
}

TEST_F(AiRoutesApi, NotificationsAndTheirDismissal) {
  fake->update_state([](FakeCloudState& state) {
    state.notifications = nlohmann::ordered_json::array({{{"notification_key", "welcome"}, {"title", "Hello"}}});
  });
  EXPECT_EQ(call("GET", "/api/ai/notifications", 200)["notifications"].size(), 1u);
  // Blanks alone count as no key, and 101 characters are too many; neither may reach the cloud,
  // which the empty request list below confirms.
  for (const auto& key : {std::string("   "), std::string(101, 'k')}) {
    const auto reply = call("POST", "/api/ai/notifications/dismiss", 422, Json({{"notification_key", key}}).dump());
    EXPECT_EQ(reply["detail"][0]["msg"], "Invalid notification key");
  }
  EXPECT_TRUE(fake->requests_to("/api/notifications/dismiss").empty());
  EXPECT_EQ(call("POST", "/api/ai/notifications/dismiss", 200, R"({"notification_key": "  welcome  "})"),
            Json({{"success", true}}));
  // The key is trimmed before it is sent on: "  welcome  " arrives as "welcome".
  EXPECT_EQ(fake->requests_to("/api/notifications/dismiss").back().json()["notification_key"], "welcome");
  // The first dismissal removed the notification, so the cloud's refusal of a second one is passed
  // on as 404.
  const auto gone = call("POST", "/api/ai/notifications/dismiss", 404, R"({"notification_key": "welcome"})");
  EXPECT_EQ(gone["detail"].get<std::string>().rfind("Notification dismiss failed", 0), 0u) << gone.dump();

  // Unlike a dismissal, a failed listing is not reported: the caller gets 200 and an empty list.
  fake->fail("/api/notifications", 500, R"({"detail": "down"})");
  EXPECT_EQ(call("GET", "/api/ai/notifications", 200), Json({{"notifications", Json::array()}}));
}

TEST_F(AiRoutesApi, SummaryRoutesAnswerTheServicesMappingsAndSendNothingWhileAiIsOff) {
  // AI is on here, so these statuses come from the missing data. The same ids answer ai_disabled
  // further down, which shows that the switch is checked first.
  EXPECT_EQ(call("POST", "/api/ai/enrich/person/nobody", 200),
            Json({{"success", false}, {"status", "insufficient_interactions"}}));
  EXPECT_EQ(call("POST", "/api/ai/enrich/person/nobody/refresh", 200)["status"], "insufficient_interactions");
  EXPECT_EQ(call("POST", "/api/ai/enrich/event/nothing", 200)["status"], "event_not_found");
  EXPECT_EQ(call("GET", "/api/ai/event/nothing/summary", 200),
            Json({{"can_generate", false}, {"event_id", "nothing"}, {"status", "none"}, {"summary", nullptr}}));

  call("PUT", "/api/ai/settings", 200, R"({"settings": {"ai_enabled": false}})");
  EXPECT_EQ(call("POST", "/api/ai/enrich/person/nobody", 200)["status"], "ai_disabled");
  EXPECT_EQ(call("POST", "/api/ai/enrich/event/nothing", 200)["status"], "ai_disabled");
  // The setting lives in the shared backend and TearDown does not restore it.
  call("PUT", "/api/ai/settings", 200, R"({"settings": {"ai_enabled": true}})");
  // Covers the calls made with AI on as well: without enough data there is nothing to send.
  EXPECT_TRUE(fake->requests_to("/api/summarize-person-interactions").empty());
  EXPECT_TRUE(fake->requests_to("/api/summarize-event-context").empty());
}

}  // namespace
}  // namespace zoral::test
