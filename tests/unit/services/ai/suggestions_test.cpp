// The suggestion review: the pending list, and accept or dismiss with "apply to future ones"
// true, false or absent, including a retroactive run in which one application fails.
// Touches a throw-away database only.
#include "services/ai/suggestions.hpp"

#include <gtest/gtest.h>

#include "services/ai/enrichment.hpp"
#include "services/settings/ai_settings.hpp"
#include "support/migrated_db.hpp"

namespace zoral::services::ai {
namespace {

using models::ai::AiSettingValue;
using models::ai::SuggestionAction;
using settings::get_ai_setting;

// The tests act mostly on s1, and each of the other suggestions marks one limit of applying to the
// rest: s2 is the same kind and usable, s3 is the same kind but cannot be parsed, and s4 has the
// same suggestion type on another entity type. The notes start without a summary, so a text found
// there later was written by the action under test.
class Suggestions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* note : {"n1", "n2", "n3"})
      db->execute("INSERT INTO notes (id, text) VALUES (?, 'Some text')", {std::string(note)});
    // n1's accepted one; n2's valid and n3's broken pending summaries of the same kind; a read's.
    add("s1", "note", "n1", "summary", R"({"short": "One.", "long": "First."})");
    add("s2", "note", "n2", "summary", R"({"short": "Two.", "long": "Second."})");
    add("s3", "note", "n3", "summary", "not json");
    add("s4", "read", "r1", "summary", R"({"short": "R.", "long": "Read."})");
  }

  void add(const std::string& id, const std::string& type, const std::string& entity, const std::string& kind,
           const std::string& value, const std::string& status = "pending") {
    db->execute(
        "INSERT INTO ai_suggestions (id, entity_type, entity_id, suggestion_type, suggestion_value, status)"
        " VALUES (?, ?, ?, ?, ?, ?)",
        {id, type, entity, kind, value, status});
  }

  // The id must exist, since the row is used without a check; the same holds for the two row
  // readers below.
  std::string status(const std::string& id) {
    return db->query_one("SELECT status FROM ai_suggestions WHERE id = ?", {id})->operator[]("status").as_text();
  }
  bool resolved(const std::string& id) {
    return !db->query_one("SELECT resolved_at FROM ai_suggestions WHERE id = ?", {id})
                ->
                operator[]("resolved_at")
                .is_null();
  }
  std::optional<AiSettingValue> setting(const std::string& key) { return get_ai_setting(*db, key); }
  // NULL reads as "<null>", which keeps a note that was never written apart from one given an
  // empty summary.
  std::string summary(const std::string& note) {
    return db->query_one("SELECT summary FROM notes WHERE id = ?", {note})
        ->
        operator[]("summary")
        .as_optional_text()
        .value_or("<null>");
  }

  test::MigratedDatabase db;
};

// An empty optional in the last two members means that the setting has no stored value, which is
// different from a stored false.
struct ActionCase {
  bool accept;
  std::optional<bool> auto_apply_future;
  std::string s1_status;
  std::string s2_status;  // the other pending one of the kind
  std::optional<AiSettingValue> auto_apply_setting;
  std::optional<AiSettingValue> suggest_setting;
};

TEST_F(Suggestions, AcceptOrDismissWithOrWithoutApplyingToFutureOnes) {
  // Only two combinations reach beyond s1. Accepting with true stores the auto-apply setting and
  // applies s2 as well; dismissing with false stores the suggest setting as off. Dismissing with
  // true behaves as if the choice were absent.
  const std::vector<ActionCase> cases = {
      {true, true, "accepted", "auto_applied", true, std::nullopt},
      {true, false, "accepted", "pending", std::nullopt, std::nullopt},
      {true, std::nullopt, "accepted", "pending", std::nullopt, std::nullopt},
      {false, true, "dismissed", "pending", std::nullopt, std::nullopt},
      {false, false, "dismissed", "pending", std::nullopt, false},
      {false, std::nullopt, "dismissed", "pending", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.accept ? "accept" : "dismiss") +
                 " future=" + (c.auto_apply_future ? (*c.auto_apply_future ? "true" : "false") : "absent"));
    // All three tables are reset for each case. The first one leaves s2 auto_applied and a setting
    // stored, which would otherwise show up in the cases after it.
    db->execute("UPDATE ai_suggestions SET status = 'pending', resolved_at = NULL");
    db->execute("UPDATE notes SET summary = NULL");
    db->execute("DELETE FROM ai_settings");
    ASSERT_TRUE(act_on_suggestion(*db, "s1", SuggestionAction{c.accept, c.auto_apply_future}));
    EXPECT_EQ(status("s1"), c.s1_status);
    EXPECT_TRUE(resolved("s1"));
    // The note receives the value's "long" text, not the "short" one.
    EXPECT_EQ(summary("n1"), c.accept ? "First." : "<null>");
    EXPECT_EQ(status("s2"), c.s2_status);
    EXPECT_EQ(summary("n2"), c.s2_status == "auto_applied" ? "Second." : "<null>");
    // In the first case s3 is tried along with s2 and fails. It stays pending, while s2 and the
    // setting are still stored, so one bad value does not undo the others.
    EXPECT_EQ(status("s3"), "pending") << "a broken value is never applied";
    EXPECT_EQ(status("s4"), "pending") << "another entity type";
    EXPECT_EQ(setting("notes_summary_auto_apply"), c.auto_apply_setting);
    EXPECT_EQ(setting("notes_summary_suggest"), c.suggest_setting);
    // A transaction left open would put the next case's resets inside it.
    EXPECT_FALSE(db->in_transaction());
  }
}

TEST_F(Suggestions, AcceptingABrokenValueRaisesAndLeavesTheSuggestionAsItWas) {
  // The value is broken and the future choice is true, so a setting stored before the value was
  // parsed would be visible below. Nothing may remain of the attempt.
  EXPECT_THROW(act_on_suggestion(*db, "s3", SuggestionAction{true, true}), InvalidSuggestionValue);
  EXPECT_EQ(status("s3"), "pending");
  EXPECT_FALSE(resolved("s3"));
  EXPECT_FALSE(setting("notes_summary_auto_apply"));
  // An unknown id is answered with false instead of an exception, which tells it apart from a
  // broken value.
  EXPECT_FALSE(act_on_suggestion(*db, "missing", SuggestionAction{true, std::nullopt}));
}

TEST_F(Suggestions, ThePendingListShowsParsedValuesNewestFirst) {
  add("t1", "note", "n1", "tags", R"(["a", "b"])");
  add("t2", "note", "n1", "title", "A title", "dismissed");
  // s1 and t1 are inserted moments apart and could share a creation time, so s1 is moved far back
  // to make the order certain.
  db->execute("UPDATE ai_suggestions SET created_at = '2020-01-01 00:00:00' WHERE id = 's1'");
  const auto pending = get_pending_suggestions(*db, "note", "n1");
  EXPECT_TRUE(pending.has_been_enriched);
  // n1 has three suggestions, but t2 is dismissed and is not listed.
  ASSERT_EQ(pending.suggestions.size(), 2u);
  EXPECT_EQ(pending.suggestions[0].id, "t1");
  EXPECT_EQ(pending.suggestions[0].value, nlohmann::ordered_json({"a", "b"}));
  EXPECT_EQ(pending.suggestions[1].value["long"], "First.");

  const auto broken = get_pending_suggestions(*db, "note", "n3");
  EXPECT_EQ(broken.suggestions.at(0).value, "not json") << "kept as text";

  db->execute("UPDATE ai_suggestions SET status = 'dismissed' WHERE entity_id = 'n2'");
  const auto dismissed = get_pending_suggestions(*db, "note", "n2");
  EXPECT_TRUE(dismissed.suggestions.empty());
  // Having been enriched depends on suggestions existing in whatever status, so dismissing the
  // last one empties the list without making the note look new.
  EXPECT_TRUE(dismissed.has_been_enriched);
  EXPECT_FALSE(get_pending_suggestions(*db, "note", "nobody").has_been_enriched);
}

}  // namespace
}  // namespace zoral::services::ai
