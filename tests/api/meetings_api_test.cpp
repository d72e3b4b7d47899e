// The /api/meetings routes over HTTP against a back end that speaks to an in-process fake cloud
// service: the meeting's life from creation to processing, updates, deletion and reprocessing,
// speakers, bad bodies, the speech credentials with their refusals and telemetry, and the
// configuration's fallback when the cloud cannot be reached at all.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_cloud.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;
using namespace std::chrono_literals;

// One fake cloud and one back end process serve the whole suite, so meetings, rules and recorded
// cloud requests outlive the test that made them. Tests therefore work on ids of their own and
// pick those out of shared lists. The helpers go through call, which hands call_json the status
// the test expects, so a call whose result is dropped still checks something.
class MeetingsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fake comes first because its address goes into the back end's environment at start.
    fake = new FakeCloud();
    backend = new BackendProcess({.env = {{"ZORAL_PROXY_URL", fake->base_url()}}});
  }
  static void TearDownTestSuite() {
    // The back end goes before the service it talks to, the reverse of the set-up.
    delete backend;
    delete fake;
  }
  // The fake is shared, so a fault left set by one test would make the next one's cloud calls
  // fail.
  void TearDown() override { fake->clear_faults(); }
  static Json call(const std::string& method, const std::string& path, int status, const std::string& body = "") {
    return call_json(*backend, method, path, status, body);
  }
  // Makes a meeting with Ada as its only attendee; participant checks in the tests count on
  // exactly that one. The extra braces around her make a list of one object.
  static Json create(const std::string& id, const std::string& started_at = "2026-03-02T10:00:00") {
    return call("POST", "/api/meetings", 201,
                Json({{"id", id},
                      {"title", "Weekly"},
                      {"started_at", started_at},
                      {"attendees", {{{"email", "ada@example.com"}, {"name", "Ada Lovelace"}, {"is_organizer", true}}}}})
                    .dump());
  }
  static std::string status_of(const std::string& id) {
    return call("GET", "/api/meetings/" + id + "/status", 200)["status"];
  }
  // Polls up to 500 times, 20 ms apart, so it gives up after at least 10 s. Anything other than
  // "processing" counts as settled, a failure too, so the caller must still check which status was
  // reached.
  static bool settles(const std::string& id) {
    for (int i = 0; i < 500; ++i) {
      if (status_of(id) != "processing") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Static because the suite set-up runs without a fixture object and GoogleTest builds a new
  // fixture for each test.
  static inline FakeCloud* fake = nullptr;
  static inline BackendProcess* backend = nullptr;
};

TEST_F(MeetingsApi, BodiesThatWouldStoreWrongValuesAreRefusedWithNothingStored) {
  create("span", "2026-03-02T10:00:00+01:00");
  const std::string speaker = R"({"speaker_label": "S1", "email": "bo@example.com", "name": "Bo"})";
  // The meeting starts at 10:00+01:00, so the end at 09:30+01:00 is a well-formed time refused
  // only for lying half an hour before the start. 1.5e308 still fits in a double, so it parses as
  // an ordinary number and must be turned down as a duration.
  const struct {
    const char* method;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"PUT", "/api/meetings/ghost/speakers/S1", 404, speaker},
      {"POST", "/api/meetings/span/complete", 422,
       R"({"ended_at": "2026-03-02T11:00:00+01:00", "duration_seconds": -5, "audio_file_path": "p", "audio_data": ""})"},
      {"POST", "/api/meetings/span/complete", 422,
       R"({"ended_at": "2026-03-02T11:00:00+01:00", "duration_seconds": 1.5e308, "audio_file_path": "p", "audio_data": ""})"},
      {"POST", "/api/meetings/span/complete", 422,
       R"({"ended_at": "2026-03-02T09:30:00+01:00", "duration_seconds": 60, "audio_file_path": "p", "audio_data": ""})"},
      {"POST", "/api/meetings/span/complete", 422,
       R"({"ended_at": "soon", "duration_seconds": 60, "audio_file_path": "p", "audio_data": ""})"},
      {"POST", "/api/meetings/span/process", 422, R"({"transcript": "Hello", "audio_duration_seconds": -1})"},
      {"POST", "/api/ai/voice/process", 422, R"({"transcript": "Hello", "audio_duration_seconds": -1})"},
  };
  for (const auto& c : cases) call(c.method, c.path, c.status, c.body);

  // Several refused completions carried a valid end time, so a null ended_at and an unchanged
  // status show that no part of them was kept.
  const auto span = call("GET", "/api/meetings/span", 200);
  EXPECT_TRUE(span["ended_at"].is_null()) << span.dump();
  EXPECT_EQ(span["processing_status"], "recording");
  // The refused speaker left no participant behind for a meeting of that id made later.
  create("ghost");
  const auto participants = call("GET", "/api/meetings/ghost", 200)["participants"];
  ASSERT_EQ(participants.size(), 1u);
  EXPECT_EQ(participants[0]["email"], "ada@example.com");
  // The fake's request record spans the suite and clear_faults does not empty it. This test must
  // therefore run before those that process a meeting.
  EXPECT_TRUE(fake->requests_to("/api/voice/process").empty());
  EXPECT_TRUE(fake->requests_to("/api/meetings/process").empty());
}

TEST_F(MeetingsApi, CreateCompleteProcessAndRead) {
  const auto created = create("life");
  EXPECT_EQ(created["processing_status"], "recording");
  EXPECT_EQ(created["is_deleted"], false);
  // Sends the stored meeting back as a new one. The taken id decides the answer, 409, and the
  // extra fields of the reply do not turn it into a 422.
  EXPECT_EQ(call("POST", "/api/meetings", 409, created.dump())["detail"], "Meeting already exists");

  const auto completed = call("POST", "/api/meetings/life/complete", 200,
                              R"({"ended_at": "2026-03-02T11:00:00", "duration_seconds": 3600,
                                  "audio_file_path": "/tmp/a.wav", "audio_data": "AAAA"})");
  EXPECT_EQ(completed["processing_status"], "pending");
  EXPECT_EQ(completed["duration_seconds"], 3600.0);
  call("POST", "/api/meetings/life/complete", 422, R"({"ended_at": "x", "duration_seconds": 1, "audio_file_path": "p"})");

  // The reply only says that work has begun; the result arrives later, hence the polling before
  // the meeting is read.
  EXPECT_EQ(call("POST", "/api/meetings/life/process", 200,
                 R"({"transcript": "We met. The todo is the deck. Then we left.", "audio_duration_seconds": 3600})"),
            Json({{"status", "processing"}, {"meeting_id", "life"}}));
  ASSERT_TRUE(settles("life"));
  const auto meeting = call("GET", "/api/meetings/life", 200);
  EXPECT_EQ(meeting["processing_status"], "completed");
  EXPECT_EQ(meeting["participants"][0]["email"], "ada@example.com");
  EXPECT_EQ(meeting["participants"][0]["is_organizer"], true);
  // An assertion that stops the test, because the steps below index this suggestion and answer it.
  ASSERT_EQ(meeting["suggestions"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/meetings/life/suggestions?status=pending", 200).size(), 1u);

  // A late completion keeps the finished status.
  EXPECT_EQ(call("POST", "/api/meetings/life/complete", 200,
                 R"({"ended_at": "2026-03-02T12:00:00", "duration_seconds": 1, "audio_file_path": "p", "audio_data": ""})")
                ["processing_status"],
            "completed");
  const std::string suggestion = meeting["suggestions"][0]["id"];
  // Accepting with auto_apply_rule does two things at once: it creates a task and stores a rule.
  const auto accepted = call("POST", "/api/meetings/life/suggestions/" + suggestion + "/respond", 200,
                             R"({"action": "accept", "auto_apply_rule": "decks"})");
  EXPECT_EQ(accepted["status"], "accepted");
  EXPECT_EQ(accepted["rule_created"], true);
  EXPECT_TRUE(accepted["created_task_id"].is_string());
  call("POST", "/api/meetings/life/suggestions/nope/respond", 404, R"({"action": "accept"})");
  const auto rules = call("GET", "/api/meetings/rules", 200);
  ASSERT_EQ(rules.size(), 1u);
  // Removing the rule also leaves the shared back end without it; the repeat shows that a rule
  // already gone is a 404.
  call("DELETE", "/api/meetings/rules/" + rules[0]["id"].get<std::string>(), 204);
  call("DELETE", "/api/meetings/rules/" + rules[0]["id"].get<std::string>(), 404);
}

TEST_F(MeetingsApi, UpdatesDeletionAndTheList) {
  create("old", "2026-01-01T09:00:00");
  create("new", "2026-02-01T09:00:00");
  // A null field counts as not given, so a body of nulls holds no update and clears nothing. The
  // empty string on the next call is a real value and is stored.
  EXPECT_EQ(call("PUT", "/api/meetings/old", 400, R"({"title": null, "user_notes": null})")["detail"],
            "No updates provided");
  EXPECT_EQ(call("PUT", "/api/meetings/old", 200, R"({"user_notes": ""})")["user_notes"], "");
  EXPECT_EQ(call("PUT", "/api/meetings/old", 200, R"({"title": "Renamed"})")["title"], "Renamed");
  call("PUT", "/api/meetings/unknown", 404, R"({"title": "x"})");
  call("PUT", "/api/meetings/old", 422, R"({"title": 5})");
  EXPECT_EQ(call("GET", "/api/meetings/old", 200)["title"], "Renamed");

  call("DELETE", "/api/meetings/old", 204);
  // Deletion only marks the meeting, so repeating it succeeds again, while an id that was never
  // created is a 404.
  call("DELETE", "/api/meetings/old", 204);
  call("DELETE", "/api/meetings/unknown", 404);
  const auto live = call("GET", "/api/meetings", 200);
  for (const auto& meeting : live) EXPECT_NE(meeting["id"], "old");
  // Other tests' meetings are in this list too, so only the two ids made here are compared. The
  // later start, 2026-02-01, is expected ahead of 2026-01-01.
  const auto all = call("GET", "/api/meetings?include_deleted=true&limit=500", 200);
  std::vector<std::string> order;
  for (const auto& meeting : all)
    if (meeting["id"] == "old" || meeting["id"] == "new") order.push_back(meeting["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"new", "old"}));
  // A deleted meeting leaves the default list but can still be read by its id.
  EXPECT_EQ(call("GET", "/api/meetings/old", 200)["is_deleted"], true);
}

TEST_F(MeetingsApi, ReprocessRefusalsAndSpeakers) {
  create("again");
  EXPECT_EQ(call("POST", "/api/meetings/again/reprocess", 400)["detail"],
            "Meeting is not in failed state (current: recording)");
  // Speakers are matched to participants by email. Speaker 0 is Ada, already an attendee; speaker
  // 1 has a new address and adds Newcomer; speaker 2 is Ada again and replaces her label. That
  // leaves two participants, with Ada labelled "2".
  call("PUT", "/api/meetings/again/speakers/0", 200,
       R"({"speaker_label": "ignored", "email": "ada@example.com", "name": "Ada"})");
  call("PUT", "/api/meetings/again/speakers/1", 200,
       R"({"speaker_label": "1", "email": "new@example.com", "name": "Newcomer", "confidence": "high"})");
  call("PUT", "/api/meetings/again/speakers/2", 200,
       R"({"speaker_label": "2", "email": "ada@example.com", "name": "Ada"})");
  const auto participants = call("GET", "/api/meetings/again", 200)["participants"];
  ASSERT_EQ(participants.size(), 2u);
  EXPECT_EQ(participants[0]["speaker_label"], "2");
  // Ada's requests gave no confidence, so "manual" is the default; Newcomer keeps the "high" that
  // was sent.
  EXPECT_EQ(participants[0]["identification_confidence"], "manual");
  EXPECT_EQ(participants[1]["name"], "Newcomer");
  EXPECT_EQ(participants[1]["identification_confidence"], "high");

  // Two failed cloud tries: the retry service takes the meeting and it stays "processing".
  fake->fail("/api/meetings/process", 503, R"({"detail": "down"})");
  call("POST", "/api/meetings/again/process", 200, R"({"transcript": "Hello.", "audio_duration_seconds": 5})");
  ASSERT_TRUE(fake->wait_for_requests("/api/meetings/process", 2));
  // The status is "processing" from the moment the POST is answered, so reading it at once would
  // prove little. The pause leaves time for a wrong change to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(status_of("again"), "processing");

  // Once deleted, the meeting answers reprocess with 404, not with the 400 it gave above for being
  // in the wrong state.
  call("DELETE", "/api/meetings/again", 204);
  call("POST", "/api/meetings/again/reprocess", 404);
  call("POST", "/api/meetings/unknown/process", 404, R"({"transcript": "x", "audio_duration_seconds": 1})");
  call("POST", "/api/meetings", 422, R"({"id": "bad", "title": "t", "started_at": "s", "attendees": [{"email": 1}]})");
  call("GET", "/api/meetings/bad", 404);
}

TEST_F(MeetingsApi, VoiceCredentialsAndTheirRefusalsEachReported) {
  // Resets the shared usage so that the first request is granted whatever came before.
  fake->update_state([](FakeCloudState& state) { state.speech.used_seconds = 0; });
  const auto granted = call("POST", "/api/meetings/voice/auth", 200);
  const std::string key = granted["api_key"];
  EXPECT_TRUE(granted.contains("deepgram_config"));
  // The status field is what the back end must answer, not what the cloud said: a cloud 403 stays
  // 403, but a cloud 500 becomes 502. The 402 row is reached by using up the speech allowance
  // instead of injecting a fault.
  const struct {
    const char* path_status_body;
    int status;
    const char* error_type;
  } refusals[] = {{"429", 402, "usage_limit"}, {"403", 403, "access_denied"}, {"500", 502, "proxy_error"}};
  // Telemetry from earlier tests is still on record, so each round waits for one more than the
  // count so far.
  std::size_t reported = fake->requests_to("/api/telemetry").size();
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.error_type);
    if (refusal.status == 402)
      fake->update_state([](FakeCloudState& state) { state.speech.used_seconds = state.speech.limit_seconds; });
    else
      fake->fail("/api/voice/auth", std::stoi(refusal.path_status_body), R"({"detail": "No"})");
    EXPECT_TRUE(call("POST", "/api/meetings/voice/auth", refusal.status)["detail"].is_string());
    fake->clear_faults();
    fake->update_state([](FakeCloudState& state) { state.speech.used_seconds = 0; });
    // The report is a separate request that may arrive after the refusal itself, so it is awaited
    // before the newest record is read.
    ASSERT_TRUE(fake->wait_for_requests("/api/telemetry", ++reported));
    const auto record = Json::parse(fake->requests_to("/api/telemetry").back().body);
    EXPECT_EQ(record["event"], "proxy_error");
    EXPECT_EQ(record["error_type"], refusal.error_type);
    EXPECT_EQ(record["endpoint"], "/meetings/voice/auth");
    EXPECT_EQ(record["status_code"], refusal.status);
    EXPECT_EQ(record["feature"], "meeting");
  }
  // Searched last, so the output covers the grant and the three refusals.
  EXPECT_EQ(backend->output().find(key), std::string::npos) << "the speech credential reached the log";
  EXPECT_EQ(call("GET", "/api/meetings/config", 200)["features"]["meetings_enabled"], true);
}

// Uses a process of its own, pointed at a loopback port where no service is expected to answer.
// The route still gives 200, with meetings off, a two-hour recording limit and the error as text.
TEST(MeetingsConfig, FallsBackWhenTheCloudCannotBeReached) {
  BackendProcess backend({.env = {{"ZORAL_PROXY_URL", "http://127.0.0.1:9"}}});
  const auto config = call_json(backend, "GET", "/api/meetings/config", 200);
  EXPECT_EQ(config["features"]["meetings_enabled"], false);
  EXPECT_EQ(config["features"]["max_recording_duration_seconds"], 7200);
  EXPECT_TRUE(config["error"].is_string());
}

}  // namespace
}  // namespace zoral::test
