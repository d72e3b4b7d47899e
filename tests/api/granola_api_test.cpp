// The Granola routes over HTTP against the running back end and the fake Granola: status and
// listing from the home's files, the import as a task with a meeting found nowhere counted as
// failed, the attendee routes of the imported note, bad bodies and queries.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_granola.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Wall-clock time with its fraction; steady_clock would not do, as its starting point is not a
// calendar time.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Json document(const std::string& id) {
  const Json paragraph = {{"type", "paragraph"}, {"content", Json::array({{{"type", "text"}, {"text", "Plan"}}})}};
  return {{"id", id},
          {"title", "Standup"},
          {"created_at", "2026-03-02T10:00:00Z"},
          {"people", {{"attendees", Json::array({{{"email", "ann@x.com"}, {"name", "Ann"}}})}}},
          {"last_viewed_panel", {{"content", {{"type", "doc"}, {"content", Json::array({paragraph})}}}}}};
}

// Fakes, files and back end are shared, so a note imported by one test remains for the next.
class GranolaApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    granola = new FakeGranola();
    granola->accept_token("good");
    // The fake knows g1 alone, while the cache file below holds g1 and g2; the id nowhere, used in
    // the import, is in neither.
    granola->add_document(document("g1"));
    backend = new BackendProcess(BackendOptions{.env = {{"GRANOLA_API_URL", granola->url()}}});
    // The files need the back end's home, so they are written once it is running, and it must read
    // them when asked rather than at start-up.
    write_granola_cache(backend->home(), {{"g1", document("g1")}, {"g2", document("g2")}});
    // The token has to be the one the fake accepts, and its time is the present.
    write_granola_credentials(backend->home(), {{"access_token", "good"}, {"obtained_at", now_seconds()}});
  }
  static void TearDownTestSuite() {
    delete backend;
    delete granola;
  }

  static inline FakeGranola* granola = nullptr;
  static inline BackendProcess* backend = nullptr;
};

TEST_F(GranolaApi, StatusAndListingReadTheHomesFiles) {
  const Json status = call_json(*backend, "GET", "/api/granola/status", 200);
  EXPECT_EQ(status["installed"], true);
  // Two meetings can come only from the cache file, as the fake holds one.
  EXPECT_EQ(status["meeting_count"], 2);
  EXPECT_EQ(status["auth_status"]["authenticated"], true);
  // The meetings were created a day after this limit, so both pass it.
  const Json listed = call_json(*backend, "GET", "/api/granola/meetings?since=2026-03-01T00:00:00Z", 200);
  ASSERT_EQ(listed["meetings"].size(), 2u);
  EXPECT_EQ(listed["meetings"][0]["attendee_count"], 1);
  call_json(*backend, "GET", "/api/granola/meetings?until=soon", 422);
}

TEST_F(GranolaApi, AnImportRunsAsATaskAndItsNoteTakesConfirmations) {
  // An empty list is answered at once with zero counts and no task to wait for.
  EXPECT_EQ(call_json(*backend, "POST", "/api/granola/import", 200, Json({{"meeting_ids", Json::array()}}).dump()),
            Json({{"imported", 0}, {"skipped", 0}, {"updated", 0}, {"failed", 0}}));
  // With ids to import, the reply carries a task id and the counts are read from the finished
  // task. The meeting found nowhere adds one failure and does not stop g1 from being imported.
  const Json accepted = call_json(*backend, "POST", "/api/granola/import", 200,
                                  Json({{"meeting_ids", {"g1", "nowhere"}}, {"include_transcripts", false}}).dump());
  const Json task = finished_import_task(*backend, accepted["task_id"]);
  EXPECT_EQ(task["source"], "granola");
  EXPECT_EQ(task["imported_count"], 1);
  EXPECT_EQ(task["failed_count"], 1);
  // The list decodes to g1, a space before g2, and a trailing comma, none of which may upset the
  // reading. Only g1 comes back, since g2 was never imported.
  EXPECT_EQ(call_json(*backend, "GET", "/api/granola/check-imported?meeting_ids=g1,%20g2,", 200),
            Json({{"imported_ids", {"g1"}}}));

  const Json notes = call_json(*backend, "GET", "/api/notes?limit=10", 200);
  std::string note_id;
  // Takes the notes from a bare array or from an object with a notes field.
  for (const auto& note : notes.is_array() ? notes : notes["notes"])
    if (note["source"] == "granola") note_id = note["id"];
  // An empty id would turn the paths below into other routes, so the test stops here.
  ASSERT_FALSE(note_id.empty());
  const auto base = "/api/granola/notes/" + note_id;
  const Json suggestions = call_json(*backend, "GET", base + "/attendee-suggestions", 200);
  EXPECT_EQ(suggestions["status"], "pending");
  EXPECT_EQ(suggestions["suggestions"][0]["email"], "ann@x.com");
  // Skipping is a decision too: nothing is linked, yet with its one attendee decided the note goes
  // from pending to complete.
  EXPECT_EQ(call_json(*backend, "POST", base + "/confirm-attendees", 200,
                      Json({{"confirmations", {{{"email", "ann@x.com"}, {"action", "skip"}}}}}).dump()),
            Json({{"linked", 0}, {"skipped", 1}, {"interactions_created", 0}}));
  EXPECT_EQ(call_json(*backend, "GET", base + "/attendee-suggestions", 200)["status"], "complete");
}

TEST_F(GranolaApi, BadBodiesAndUnknownNotesAreRefused) {
  call_json(*backend, "POST", "/api/granola/import", 422, Json({{"meeting_ids", "g1"}}).dump());
  call_json(*backend, "POST", "/api/granola/import", 422,
            Json({{"meeting_ids", {"g1"}}, {"duplicate_action", "merge"}}).dump());
  // Note x does not exist, yet the answer is 422: the body is checked before the note is looked
  // up.
  call_json(*backend, "POST", "/api/granola/notes/x/confirm-attendees", 422,
            Json({{"confirmations", {{{"email", "a@x.com"}, {"action", "maybe"}}}}}).dump());
  call_json(*backend, "GET", "/api/granola/check-imported", 422);
  EXPECT_EQ(call_json(*backend, "GET", "/api/granola/notes/unknown/attendee-suggestions", 404)["detail"],
            "Note not found");
  // An empty list of confirmations is a valid body, so this request gets as far as the lookup and
  // fails there.
  EXPECT_EQ(call_json(*backend, "POST", "/api/granola/notes/unknown/confirm-attendees", 404,
                      Json({{"confirmations", Json::array()}}).dump())["detail"],
            "Note not found");
}

}  // namespace
}  // namespace zoral::test
