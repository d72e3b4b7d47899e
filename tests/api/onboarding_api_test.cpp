// The onboarding and backup-summary routes over HTTP: answers, record errors and reply forms.
#include <gtest/gtest.h>

#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Walks the onboarding state through its routes, then seeds and clears sample content, then reads
// the backup figures. One BackendProcess serves the whole suite, so its state, counters and sample
// rows carry over from one test to the next. Within a test the order of calls matters too: an
// explainer counts as seen only once its event has been posted, and seeding answers differently
// the second time.
class OnboardingApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend = new BackendProcess(); }
  static void TearDownTestSuite() { delete backend; }
  static Json post(const std::string& path, const std::string& body = "") {
    auto reply = backend->send("POST", path, body);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    return Json::parse(reply.body);
  }
  static inline BackendProcess* backend = nullptr;
};

TEST_F(OnboardingApi, StateEventsAndExplainers) {
  auto state = Json::parse(backend->get("/api/onboarding/state").body);
  EXPECT_EQ(state["id"], 1);
  EXPECT_EQ(state["sessions_count"], 0);

  auto put = backend->send("PUT", "/api/onboarding/state", R"({"user_name": "Ada", "first_capture_method": "voice"})");
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(Json::parse(put.body)["user_name"], "Ada");
  EXPECT_EQ(backend->send("PUT", "/api/onboarding/state", R"({"first_capture_method": "other"})").status, 422);

  auto seen = post("/api/onboarding/event", R"({"event_type": "explainer_seen", "metadata": {"explainer": "reads"}})");
  EXPECT_EQ(seen["status"], "ok");
  EXPECT_EQ(seen["event"], "explainer_seen");
  EXPECT_TRUE(seen["explainer_reads_seen_at"].is_string());
  EXPECT_EQ(backend->send("POST", "/api/onboarding/event", R"({"event_type": "party"})").status, 422);

  // The event posted above has set explainer_reads_seen_at, so this explainer is not offered
  // again. A name outside the known set also gets should_show false, told apart only by its
  // reason.
  EXPECT_EQ(Json::parse(backend->get("/api/onboarding/should-show-explainer/reads").body),
            Json({{"should_show", false}, {"reason", "already_seen"}}));
  EXPECT_EQ(Json::parse(backend->get("/api/onboarding/should-show-explainer/foo").body),
            Json({{"should_show", false}, {"reason", "invalid_explainer"}}));

  EXPECT_EQ(post("/api/onboarding/increment-items-count"), Json({{"total_items_count", 1}}));
  EXPECT_EQ(post("/api/onboarding/stop-recording-prompt"), Json({{"status", "ok"}}));
  EXPECT_EQ(post("/api/onboarding/stop-calendar-prompt"), Json({{"status", "ok"}}));
  // The stop routes answer just a status, so their effect is read back here: one call each takes
  // both prompt counts to 3.
  state = Json::parse(backend->get("/api/onboarding/state").body);
  EXPECT_EQ(state["calendar_prompt_count"], 3);
  EXPECT_EQ(state["recording_prompt_count"], 3);
}

// Sample rows live in the real content tables: the preview routes and the note dates show them,
// the ordinary listings leave them out, and clearing removes them from both.
TEST_F(OnboardingApi, SampleContentIsSeededIntoTheContentTablesAndCleared) {
  auto preview_count = [](const char* kind) {
    return Json::parse(backend->get("/api/onboarding/preview-items").body)[kind].size();
  };
  auto note_dates = [] { return Json::parse(backend->get("/api/notes/dates-with-content").body).dump(); };
  EXPECT_EQ(post("/api/onboarding/seed-preview-items")["status"], "seeded");
  // The second call must add nothing: the reads stay at 8 instead of doubling to 16.
  EXPECT_EQ(post("/api/onboarding/seed-preview-items")["status"], "already_seeded");
  EXPECT_EQ(preview_count("reads"), 8u);
  EXPECT_EQ(preview_count("notes"), 1u);
  EXPECT_NE(note_dates().find("2025-01-20"), std::string::npos);
  EXPECT_EQ(Json::parse(backend->get("/api/reads").body).size(), 0u);
  EXPECT_EQ(Json::parse(backend->get("/api/finds").body).size(), 0u);
  EXPECT_EQ(Json::parse(backend->get("/api/notes?date=2025-01-20").body).size(), 0u);

  // The reply counts the rows this call removed, so clearing again succeeds with 0.
  EXPECT_EQ(post("/api/onboarding/clear-preview-items")["reads_deleted"], 8);
  EXPECT_EQ(post("/api/onboarding/clear-preview-items")["reads_deleted"], 0);
  EXPECT_EQ(preview_count("reads"), 0u);
  EXPECT_EQ(note_dates().find("2025-01-20"), std::string::npos);
  // Having been seeded is remembered apart from the rows themselves, so cleared samples do not
  // come back: the answer is already_seeded and the reads stay at 0.
  EXPECT_EQ(post("/api/onboarding/seed-preview-items")["status"], "already_seeded");
  EXPECT_EQ(preview_count("reads"), 0u);
}

TEST_F(OnboardingApi, BackupSummaryCountsWhatExists) {
  auto reply = backend->get("/api/backup/db-stats");
  ASSERT_EQ(reply.status, 200);
  // Checked on the raw text because parsing into Json would lose the order in which the keys were
  // sent.
  EXPECT_TRUE(reply.body.starts_with(R"({"note_count":)")) << reply.body;
  auto stats = Json::parse(reply.body);
  EXPECT_GT(stats["db_file_size_bytes"], 0);
  // A lower bound, so later migrations can raise the version without breaking the test.
  EXPECT_GE(stats["schema_version"], 30);
}

}  // namespace
}  // namespace zoral::test
