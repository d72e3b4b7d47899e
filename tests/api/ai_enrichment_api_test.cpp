// The enrichment and suggestion routes over HTTP against a back end pointed at the fake cloud:
// enrich, review, accept or dismiss, the refusals (404, 422 with nothing changed), and AI
// switched off sending nothing at all.
#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Checks how AI suggestions are made, listed, accepted and refused, through the routes and through
// the backend's own database file. A test creates a note over HTTP, inserts suggestion rows
// directly where it needs a known id or a value no route would produce, then acts on them by id.
// The outcome is read back from the note, the suggestion list or the stored row.
const std::string kNoteText =
    R"({"text": "Tidal turbines spin under the bay. The harbour plans a second row of them."})";

// Fake and backend are plain members, so each test gets a new pair and can switch AI off or expect
// an empty request log without regard to the others.
class AiEnrichmentApi : public ::testing::Test {
 protected:
  // Declared before the backend: members are built in this order and destroyed in reverse, so the
  // URL is ready when the backend starts and the backend stops first.
  FakeCloud fake;
  BackendProcess backend{{.env = {{"ZORAL_PROXY_URL", fake.base_url()}}}};

  std::string create_note() { return call_json(backend, "POST", "/api/notes", 201, kNoteText)["id"]; }
  std::unique_ptr<database::Connection> store() { return database::open_connection(backend.data_dir() / "zoral.db"); }
};

TEST_F(AiEnrichmentApi, EnrichReviewAndAcceptASuggestion) {
  const std::string note = create_note();
  const Json enriched = call_json(backend, "POST", "/api/ai/enrich/note/" + note, 200);
  EXPECT_EQ(enriched["success"], true) << enriched.dump();
  // The first call left an accepted summary, so the second is turned down with a reason, still
  // under status 200.
  EXPECT_EQ(call_json(backend, "POST", "/api/ai/enrich/note/" + note, 200)["reason"], "Already has accepted summary");
  EXPECT_EQ(call_json(backend, "POST", "/api/ai/enrich/read/missing", 200), Json({{"error", "Read not found"}}));
  EXPECT_EQ(call_json(backend, "POST", "/api/ai/enrich/find/missing", 200), Json({{"error", "Find not found"}}));

  // The insert names no status and relies on the column's default, which must count as open for
  // the row to be listed.
  store()->execute(
      "INSERT INTO ai_suggestions (id, entity_type, entity_id, suggestion_type, suggestion_value)"
      " VALUES ('t1', 'note', ?, 'title', 'Tides')",
      {note});
  const Json listed = call_json(backend, "GET", "/api/ai/suggestions/note/" + note, 200);
  EXPECT_EQ(listed["has_been_enriched"], true);
  // Only t1 is listed: the summary accepted during enrichment is no longer an open suggestion.
  ASSERT_EQ(listed["suggestions"].size(), 1u);
  EXPECT_EQ(listed["suggestions"][0]["id"], "t1");
  EXPECT_EQ(listed["suggestions"][0]["value"], "Tides");

  EXPECT_EQ(call_json(backend, "POST", "/api/ai/suggestions/t1/action", 200, R"({"action": "accept"})"),
            Json({{"success", true}}));
  EXPECT_EQ(call_json(backend, "GET", "/api/notes/" + note, 200)["title"], "Tides");
  EXPECT_TRUE(call_json(backend, "GET", "/api/ai/suggestions/note/" + note, 200)["suggestions"].empty());
}

TEST_F(AiEnrichmentApi, RefusedActionsChangeNothing) {
  const std::string note = create_note();
  // A summary's value has to parse as JSON, which this one does not, so the accept fails only once
  // the suggestion is being applied.
  store()->execute(
      "INSERT INTO ai_suggestions (id, entity_type, entity_id, suggestion_type, suggestion_value)"
      " VALUES ('s1', 'note', ?, 'summary', '{broken')",
      {note});
  const Json unknown = call_json(backend, "POST", "/api/ai/suggestions/nope/action", 404, R"({"action": "dismiss"})");
  EXPECT_EQ(unknown, Json({{"detail", "Suggestion not found"}}));
  // An unknown action, no action and a flag that is not a boolean fail body validation, whose
  // detail is an array; the unusable value below gives a string.
  for (const auto* body : {R"({"action": "maybe"})", R"({})", R"({"action": "accept", "auto_apply_future": "yes"})"})
    EXPECT_TRUE(call_json(backend, "POST", "/api/ai/suggestions/s1/action", 422, body)["detail"].is_array()) << body;
  const Json broken = call_json(backend, "POST", "/api/ai/suggestions/s1/action", 422, R"({"action": "accept"})");
  EXPECT_TRUE(broken["detail"].is_string()) << broken.dump();
  // Reads the row itself: an accept that stopped halfway would show as a changed status or a set
  // resolved_at.
  const auto row = store()->query_one("SELECT status, resolved_at FROM ai_suggestions WHERE id = 's1'");
  EXPECT_EQ((*row)["status"].as_text(), "pending");
  EXPECT_TRUE((*row)["resolved_at"].is_null());
}

TEST_F(AiEnrichmentApi, WithAiOffNothingReachesTheCloudService) {
  // Switched off before the note and the read exist, so the final check covers their creation as
  // well as the enrich calls.
  ASSERT_EQ(backend.send("PUT", "/api/ai/settings", R"({"settings": {"ai_enabled": false}})").status, 200);
  const std::string note = create_note();
  const Json read = call_json(backend, "POST", "/api/reads", 201, R"({"url": "http://127.0.0.1:9/article"})");
  // The explicit std::string gives the braced list one element type. No find called "any" exists,
  // yet it is skipped too, so the AI switch is checked before the lookup.
  for (const auto& path : {"/api/ai/enrich/note/" + note, "/api/ai/enrich/read/" + read["id"].get<std::string>(),
                           std::string("/api/ai/enrich/find/any")})
    EXPECT_EQ(call_json(backend, "POST", path, 200), Json({{"skipped", true}, {"reason", "AI disabled"}})) << path;
  EXPECT_TRUE(fake.requests().empty()) << "not even a registration";
}

}  // namespace
}  // namespace zoral::test
