// Enrichment of notes, reads and finds against the fake cloud service: one decision table of
// items, settings and replies (what is asked, answered and stored), search over a new summary,
// and apply_suggestion. Touches a throw-away database and the in-process fake cloud.
#include "services/ai/enrichment.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "services/index/fts.hpp"
#include "services/search/keyword.hpp"
#include "services/settings/ai_settings.hpp"
#include "support/cloud_client.hpp"
#include "support/commit_counter.hpp"
#include "support/migrated_db.hpp"
#include "utils/ids.hpp"

namespace zoral::services::ai {
namespace {

using nlohmann::ordered_json;
using Json = nlohmann::json;
using settings::update_ai_setting;

// The decision table fills this aggregate by position, so the order of the fields is part of every
// row: {"note", chars(501), "Mine"} sets type, text and title. A field added in the middle would
// shift the values after it.
struct Item {
  std::string type = "note";  // note, read or find
  std::string text;           // a note's text, a read's or find's content
  // For a find this goes to the name column, with "A find" standing in when it is unset. For notes
  // and reads, nullopt is stored as NULL and "" as an empty string, a difference the table relies
  // on.
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> description;  // finds
  bool deleted = false;
};

// Members are public: the decision table's steps reach them.
class Enrichment : public ::testing::Test {
 public:
  // Writes the row with plain SQL and returns its new id. The helper does no index work itself, so
  // tests that need the note in the full-text index beforehand call index::sync_note_fts after it.
  std::string insert(const Item& item) {
    const std::string id = utils::new_id();
    const int deleted = item.deleted ? 1 : 0;
    if (item.type == "note")
      db->execute("INSERT INTO notes (id, text, title, summary, is_deleted) VALUES (?, ?, ?, ?, ?)",
                  {id, item.text, item.title, item.summary, deleted});
    else if (item.type == "read")
      db->execute(
          "INSERT INTO reads (id, url, content, title, summary, is_deleted) VALUES (?, 'https://a.example', ?, ?, ?, "
          "?)",
          {id, item.text, item.title, item.summary, deleted});
    else
      db->execute("INSERT INTO finds (id, name, content, description, summary, is_deleted) VALUES (?, ?, ?, ?, ?, ?)",
                  {id, item.title.value_or("A find"), item.text, item.description, item.summary, deleted});
    return id;
  }

  // Mirrors the branches of insert(): whatever is neither a note nor a read is treated as a find.
  // No client is passed, yet the requests arrive at the fake of the `cloud` member, which
  // therefore has to be in place before this runs.
  EnrichmentResult enrich(const std::string& type, const std::string& id) {
    if (type == "note") return enrich_note(*db, id);
    if (type == "read") return enrich_read(*db, id);
    return enrich_find(*db, id);
  }

  void set(const std::string& key, bool value) { update_ai_setting(*db, key, value); }
  // Uses the fake's fault hook with status 200 to plant a successful reply, which replaces the one
  // the fake would work out from the text. The table clears it before each row so that it can't
  // answer for the next one.
  void answer(const ordered_json& reply) { cloud.fake.fail("/api/enrich", 200, reply.dump()); }

  // Returns the parsed bodies of the enrichment requests since the fixture was built, oldest
  // first. The list grows over the whole test, so a caller that enriches repeatedly has to compare
  // with an earlier count.
  std::vector<ordered_json> sent() {
    std::vector<ordered_json> bodies;
    for (const auto& request : cloud.fake.requests_to("/api/enrich")) bodies.push_back(request.json());
    return bodies;
  }

  // Keyed by suggestion type, so two rows of the same type would collapse into one entry. Callers
  // use at() on the result, which throws and fails the test when the kind they expect was not
  // stored.
  std::map<std::string, std::string> statuses(const std::string& type, const std::string& id) {
    std::map<std::string, std::string> kinds;
    for (const auto& row : db->query(
             "SELECT suggestion_type, status FROM ai_suggestions WHERE entity_type = ? AND entity_id = ?", {type, id}))
      kinds[row["suggestion_type"].as_text()] = row["status"].as_text();
    return kinds;
  }

  // Adds up the item's rows in four tables; ?1 is numbered so that one bound id serves all four
  // subqueries. Zero therefore means none of them has a row. The item's own columns and the
  // folders table are not counted and need their own checks.
  std::int64_t stored_rows(const std::string& id) {
    return db.count(
        "SELECT (SELECT COUNT(*) FROM ai_suggestions WHERE entity_id = ?1) + (SELECT COUNT(*) FROM ai_summaries WHERE"
        " entity_id = ?1) + (SELECT COUNT(*) FROM ai_tags WHERE entity_id = ?1) + (SELECT COUNT(*) FROM entity_tags"
        " WHERE entity_id = ?1)",
        {id});
  }

  // Table and column names can't be bound as parameters, so they are joined into the SQL and must
  // be literals from the tests. The row must exist, because the result is dereferenced unchecked.
  // NULL becomes "<null>", which keeps it apart from a stored empty string.
  std::string column(const std::string& table, const std::string& name, const std::string& id) {
    const auto row = db->query_one("SELECT " + name + " FROM " + table + " WHERE id = ?", {id});
    return (*row)[name].as_optional_text().value_or("<null>");
  }

  // Declared before `cloud`, so it is built first and destroyed last. GoogleTest makes a new
  // fixture for each TEST_F, which gives each test its own database.
  test::MigratedDatabase db;
  test::InstalledCloudClient cloud;
};

// Without tokens_used, which the fake counts from the words sent.
ordered_json without_tokens(ordered_json result) {
  // Works on a copy, so the caller can still print the full result. Erasing a key that is absent
  // does nothing, which lets skipped and error results pass through unchanged.
  result.erase("tokens_used");
  return result;
}

// ---- the decision table ----

struct Decision {
  std::string name;
  Item item;
  // Runs after the item is inserted, hence the id, and before the enrichment, so it can plant
  // suggestions that refer to the item.
  std::function<void(Enrichment&, const std::string& id)> before;  // settings, rows, canned replies
  // An ordered_json object compares as a sequence of pairs, so the order of the keys counts here
  // as well as their values.
  ordered_json expected;                                           // tokens_used left out
  // Compared as a list, so the features must be sent in exactly this order. Leaving it empty
  // asserts that the number of requests did not change.
  std::optional<std::vector<std::string>> features_sent;           // nothing: no request at all
  std::function<void(Enrichment&, const std::string& id)> check;   // what was stored
};

// `count` characters of words the fake turns into a summary and two tags.
std::string chars(std::size_t count) {
  // Appends a 13-character phrase until the text is long enough, then cuts it. For 500, 39 rounds
  // give 507 characters and the last 7 are dropped. The phrase is ASCII, so bytes and characters
  // agree and the length is exact on either count.
  std::string text;
  while (text.size() < count) text += "garden roses ";
  return text.substr(0, count);
}

std::vector<Decision> decisions() {
  // Fits both function slots of a row: no preparation before the enrichment, or no further check
  // after it.
  auto nothing = [](Enrichment&, const std::string&) {};
  auto nothing_stored = [](Enrichment& t, const std::string& id) { EXPECT_EQ(t.stored_rows(id), 0); };
  // The detail matters as much as the status: two rows below both send 429, but "Daily quota used"
  // must yield usage_limit while "Rate limit exceeded" must yield a bare error.
  auto cloud_error = [](int status, std::string detail) {
    // Captures by value, because the returned function runs from the table long after this call's
    // parameters are gone.
    return [status, detail](Enrichment& t, const std::string&) {
      t.cloud.fake.fail("/api/enrich", status, ordered_json{{"detail", detail}}.dump());
    };
  };
  // The rows share one database and run in this order, so a row can depend on what earlier ones
  // left behind. Empty lists are written as ordered_json::array() because an empty pair of braces
  // would not give an array.
  return {
      {"500 characters ask for no title",
       {"note", chars(500)},
       nothing,
       {{"success", true}, {"suggestions_created", ordered_json::array()}, {"auto_applied", {"summary", "tags"}}},
       std::vector<std::string>{"summary", "tags", "folder"},
       nothing},
      {"501 characters without a title ask for one, which waits",
       {"note", chars(501)},
       nothing,
       {{"success", true}, {"suggestions_created", {"title"}}, {"auto_applied", {"summary", "tags"}}},
       std::vector<std::string>{"title", "summary", "tags", "folder"},
       [](Enrichment& t, const std::string& id) {
         // With notes_title_auto_apply left alone, the title is stored as a pending suggestion and
         // the note's own column stays NULL. A later row switches the setting on and expects the
         // column to be filled.
         EXPECT_EQ(t.column("notes", "title", id), "<null>");
         EXPECT_EQ(t.statuses("note", id).at("title"), "pending");
       }},
      {"501 characters with a title ask for none",
       {"note", chars(501), "Mine"},
       nothing,
       {{"success", true}, {"suggestions_created", ordered_json::array()}, {"auto_applied", {"summary", "tags"}}},
       std::vector<std::string>{"summary", "tags", "folder"},
       nothing},
      {"an empty summary counts as accepted",
       {"note", chars(600), std::nullopt, ""},
       nothing,
       {{"skipped", true}, {"reason", "Already has accepted summary"}},
       std::nullopt,
       nothing_stored},
      {"a deleted note with a summary",
       {"note", chars(600), std::nullopt, "Old", std::nullopt, true},
       nothing,
       {{"skipped", true}, {"reason", "Already has accepted summary"}},
       std::nullopt,
       nothing_stored},
      {"a deleted note without one",
       {"note", chars(600), std::nullopt, std::nullopt, std::nullopt, true},
       nothing,
       {{"error", "Note not found"}},
       std::nullopt,
       nothing_stored},
      {"a dismissed folder is not asked again",
       {"note", chars(100)},
       [](Enrichment& t, const std::string& id) {
         // The stored row is enough to take "folder" out of the request, even though it was
         // dismissed and its value is not in use. The check then makes sure the enrichment did not
         // reopen it.
         t.db->execute(
             "INSERT INTO ai_suggestions (id, entity_type, entity_id, suggestion_type, suggestion_value, status)"
             " VALUES ('s1', 'note', ?, 'folder', 'Old', 'dismissed')",
             {id});
       },
       {{"success", true}, {"suggestions_created", ordered_json::array()}, {"auto_applied", {"summary", "tags"}}},
       std::vector<std::string>{"summary", "tags"},
       [](Enrichment& t, const std::string& id) { EXPECT_EQ(t.statuses("note", id).at("folder"), "dismissed"); }},
      {"every kind present",
       {"note", chars(100)},
       [](Enrichment& t, const std::string& id) {
         // No status is given, so the column's default applies. "title" isn't needed in the list,
         // since 100 characters are too few to ask for one. The expected "existing" list is
         // alphabetical, not in the order used here.
         for (const char* kind : {"summary", "tags", "folder"})
           t.db->execute(
               "INSERT INTO ai_suggestions (id, entity_type, entity_id, suggestion_type, suggestion_value)"
               " VALUES (?, 'note', ?, ?, 'v')",
               {std::string("s-") + kind, id, std::string(kind)});
       },
       {{"skipped", true}, {"reason", "All suggestions already exist"}, {"existing", {"folder", "summary", "tags"}}},
       std::nullopt,
       nothing},
      {"folder waits while auto-apply is off",
       {"note", "Plans for the Travel folder."},
       [](Enrichment& t, const std::string&) {
         // The reply holds nothing but a folder, so auto_applied stays empty although summary and
         // tags were asked for too: a kind is reported by what came back, not by what was
         // requested.
         t.answer({{"folder_suggestion", "Travel"}});
       },
       {{"success", true}, {"suggestions_created", {"folder"}}, {"auto_applied", ordered_json::array()}},
       std::vector<std::string>{"summary", "tags", "folder"},
       [](Enrichment& t, const std::string& id) {
         EXPECT_EQ(t.column("notes", "folder_id", id), "<null>");
         // Waiting means that the folder itself is not created either. The count covers the whole
         // shared database, so this row has to run before the next one, which does create
         // "Travel".
         EXPECT_EQ(t.db.count("SELECT COUNT(*) FROM folders WHERE name = 'Travel'"), 0);
       }},
      {"folder created and filed while auto-apply is on",
       {"note", "Plans."},
       [](Enrichment& t, const std::string&) {
         // Lasts until the table empties ai_settings at the start of the following row.
         t.set("notes_folder_auto_apply", true);
         t.answer({{"folder_suggestion", "Travel"}});
       },
       {{"success", true}, {"suggestions_created", ordered_json::array()}, {"auto_applied", {"folder"}}},
       std::vector<std::string>{"summary", "tags", "folder"},
       [](Enrichment& t, const std::string& id) {
         const auto folder = t.db->query_one("SELECT id FROM folders WHERE name = 'Travel' AND entity_type = 'note'");
         // Guards the dereference below. Inside this lambda a failed ASSERT leaves just the
         // lambda, so the table goes on with its next row.
         ASSERT_TRUE(folder);
         EXPECT_EQ(t.column("notes", "folder_id", id), (*folder)["id"].as_text());
       }},
      {"a find's title goes to ai_title",
       {"find", "Tidal power at scale. Turbines spin.", "My find"},
       nothing,
       {{"success", true},
        {"suggestions_created", ordered_json::array()},
        {"auto_applied", {"title", "summary", "tags"}}},
       std::vector<std::string>{"title", "summary", "tags", "folder"},
       [](Enrichment& t, const std::string& id) {
         // The title is asked for although the content has 36 characters and the find already has
         // a name, conditions under which the note rows ask for none. It can be applied at once
         // because it lands in ai_title and leaves the user's name as it was.
         EXPECT_EQ(t.column("finds", "ai_title", id), "Tidal power at scale. Turbines spin.");
         EXPECT_EQ(t.column("finds", "name", id), "My find");
       }},
      {"a read's title waits, never asked",
       {"read", "Some article text."},
       [](Enrichment& t, const std::string&) {
         // The request does not ask for a title, but the reply brings one anyway. It is kept as a
         // suggestion and the read's title stays NULL.
         t.answer({{"title", "Suggested"}});
       },
       {{"success", true}, {"suggestions_created", {"title"}}, {"auto_applied", ordered_json::array()}},
       std::vector<std::string>{"summary", "tags", "folder"},
       [](Enrichment& t, const std::string& id) { EXPECT_EQ(t.column("reads", "title", id), "<null>"); }},
      {"403",
       {"note", chars(300)},
       cloud_error(403, "Feature not available"),
       {{"error", "Feature not available"}, {"access_denied", true}},
       std::vector<std::string>{"summary", "tags", "folder"},
       nothing_stored},
      {"usage 429",
       {"note", chars(300)},
       cloud_error(429, "Daily quota used"),
       {{"error", "Daily quota used"}, {"usage_limit", true}},
       std::vector<std::string>{"summary", "tags", "folder"},
       nothing_stored},
      {"rate 429",
       {"note", chars(300)},
       cloud_error(429, "Rate limit exceeded"),
       {{"error", "Rate limit exceeded"}},
       std::vector<std::string>{"summary", "tags", "folder"},
       nothing_stored},
      {"500",
       {"note", chars(300)},
       cloud_error(500, "boom"),
       {{"error", "Server error (500): boom"}},
       std::vector<std::string>{"summary", "tags", "folder"},
       nothing_stored},
      {"hidden tags only",
       {"note", chars(300)},
       [](Enrichment& t, const std::string&) {
         // The repeated "alpha" must be stored once, so three names make two ai_tags rows. Hidden
         // tags alone are not a suggestion: both result lists stay empty and ai_suggestions gets
         // no row.
         t.answer({{"hidden_tags", {"alpha", "alpha", "beta"}}});
       },
       {{"success", true}, {"suggestions_created", ordered_json::array()}, {"auto_applied", ordered_json::array()}},
       std::vector<std::string>{"summary", "tags", "folder"},
       [](Enrichment& t, const std::string& id) {
         EXPECT_EQ(t.db.count("SELECT COUNT(*) FROM ai_tags WHERE entity_id = ?", {id}), 2);
         EXPECT_TRUE(t.statuses("note", id).empty());
       }},
      {"wrongly typed members count as absent",
       {"note", chars(300)},
       [](Enrichment& t, const std::string&) {
         // Each member is judged by itself, so one bad value does not spoil the reply. The number,
         // the list, the string and the object in the wrong places are dropped, while summary_long
         // and the "ok" inside the mixed hidden_tags list survive.
         t.answer({{"title", 42},
                   {"summary_short", {"x"}},
                   {"summary_long", "Long text."},
                   {"suggested_tags", "tag"},
                   {"hidden_tags", {1, "ok"}},
                   {"folder_suggestion", {{"name", "F"}}},
                   {"tokens_used", {{"input", 3}}}});
       },
       {{"success", true}, {"suggestions_created", ordered_json::array()}, {"auto_applied", {"summary"}}},
       std::vector<std::string>{"summary", "tags", "folder"},
       [](Enrichment& t, const std::string& id) {
         EXPECT_EQ(t.column("notes", "summary", id), "Long text.");
         // A long summary is enough for the summary to be applied; the missing short one is then
         // stored as an empty string rather than NULL.
         EXPECT_EQ(t.column("notes", "ai_summary_short", id), "");
         EXPECT_EQ(t.db.count("SELECT COUNT(*) FROM ai_tags WHERE entity_id = ? AND tag = 'ok'", {id}), 1);
         EXPECT_EQ(t.db.count("SELECT COUNT(*) FROM ai_tags WHERE entity_id = ?", {id}), 1);
       }},
      {"names over the user's limits are skipped",
       {"note", chars(300)},
       [](Enrichment& t, const std::string&) {
         t.set("notes_folder_auto_apply", true);
         // Tag names of 51 characters and a folder name of 101 are too long. "!!!" is short enough
         // but is refused for its content. One good name remains in each tag list, which shows
         // that a bad name drops out alone.
         t.answer({{"suggested_tags", {"Good Tag", std::string(51, 't'), "!!!"}},
                   {"hidden_tags", {std::string(51, 'h'), "fine"}},
                   {"folder_suggestion", std::string(101, 'f')}});
       },
       {{"success", true}, {"suggestions_created", ordered_json::array()}, {"auto_applied", {"tags"}}},
       std::vector<std::string>{"summary", "tags", "folder"},
       [](Enrichment& t, const std::string& id) {
         const auto linked = t.db->query(
             "SELECT t.name FROM tags t JOIN entity_tags et ON et.tag_id = t.id WHERE et.entity_id = ?", {id});
         // Fails before linked[0] is read from an empty result. The size also shows that the two
         // refused names were not linked.
         ASSERT_EQ(linked.size(), 1u);
         EXPECT_EQ(linked[0]["name"].as_text(), "good-tag");
         EXPECT_EQ(t.db.count("SELECT COUNT(*) FROM ai_tags WHERE entity_id = ?", {id}), 1);
         // Auto-apply is on here, so it is the name's length that keeps the note unfiled. The
         // result doesn't list "folder" under either heading.
         EXPECT_EQ(t.column("notes", "folder_id", id), "<null>");
         // The suggestion keeps the reply's spelling, "Good Tag", without the refused names; the
         // normalised "good-tag" exists in the tags table.
         EXPECT_EQ(t.db->query_one("SELECT suggestion_value FROM ai_suggestions WHERE suggestion_type = 'tags'"
                                   " AND entity_id = ?",
                                   {id})
                       ->
                       operator[]("suggestion_value")
                       .as_text(),
                   R"(["Good Tag"])");
       }},
      {"an empty note title is filled while title auto-apply is on",
       {"note", chars(501), ""},
       [](Enrichment& t, const std::string&) {
         // The item's title is "" rather than NULL, and still counts as missing: the title is
         // requested, since the text has 501 characters, and may be written.
         t.set("notes_title_auto_apply", true);
         t.answer({{"title", "Filled"}});
       },
       {{"success", true}, {"suggestions_created", ordered_json::array()}, {"auto_applied", {"title"}}},
       std::vector<std::string>{"title", "summary", "tags", "folder"},
       [](Enrichment& t, const std::string& id) {
         EXPECT_EQ(t.column("notes", "title", id), "Filled");
         // Nothing in this row syncs the index, so the match shows that applying the title updated
         // notes_fts as well.
         EXPECT_EQ(t.db.count("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'filled'"), 1);
       }},
      {"AI switched off",
       {"note", chars(600)},
       [](Enrichment& t, const std::string&) { t.set("ai_enabled", false); },
       {{"skipped", true}, {"reason", "AI disabled"}},
       std::nullopt,
       nothing_stored},
      {"every feature switched off",
       {"find", "content"},
       [](Enrichment& t, const std::string&) {
         // Settings are per item type, so the four finds_ keys are enough for a find. The skip has
         // its own reason and an empty "existing" list, unlike the case where every kind is
         // already stored.
         for (const char* key :
              {"finds_title_suggest", "finds_summary_suggest", "finds_tags_suggest", "finds_folder_suggest"})
           t.set(key, false);
       },
       {{"skipped", true}, {"reason", "No features enabled"}, {"existing", ordered_json::array()}},
       std::nullopt,
       nothing_stored},
      {"a read without content",
       {"read", ""},
       nothing,
       {{"skipped", true}, {"reason", "No content to analyze"}},
       std::nullopt,
       nothing_stored},
      {"a find without content",
       {"find", ""},
       nothing,
       {{"skipped", true}, {"reason", "No content to analyze - extract content first"}},
       std::nullopt,
       nothing_stored},
  };
}

// Runs all rows in one fixture. Items, folders and tags of earlier rows stay in the database, so a
// new check should filter by the item's id or look for words no other row uses.
TEST_F(Enrichment, DecisionTable) {
  for (const auto& decision : decisions()) {
    SCOPED_TRACE(decision.name);
    cloud.fake.clear_faults();
    // Requests pile up over the rows, so each row is judged by the difference from this count.
    const auto before = cloud.fake.requests_to("/api/enrich").size();
    // Returns the settings to their defaults; otherwise a switch set by one row, such as
    // ai_enabled off, would decide the rows after it.
    db->execute("DELETE FROM ai_settings");
    const std::string id = insert(decision.item);
    decision.before(*this, id);
    const auto result = enrich(decision.item.type, id);
    EXPECT_EQ(without_tokens(result), decision.expected) << result.dump();
    const auto requests = sent();
    if (decision.features_sent) {
      // Must hold before back() is used below. Here a failure ends the whole test, unlike an
      // ASSERT inside a row's check.
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back()["features"], ordered_json(*decision.features_sent));
      EXPECT_EQ(requests.back()["content_type"], decision.item.type);
    } else {
      EXPECT_EQ(requests.size(), before) << "no cloud request";
    }
    decision.check(*this, id);
  }
}

TEST_F(Enrichment, ARefusedConnectionStoresNothing) {
  const std::string id = insert({"note", chars(300)});
  // Done while the fake still accepts connections, so that the refusal meets the enrichment
  // request and not the registration.
  cloud.client.register_instance();
  cloud.fake.refuse_connections();
  const auto result = enrich_note(*db, id);
  // Restored before the first ASSERT, which would leave the test on failure and skip this line.
  cloud.fake.accept_connections();
  ASSERT_TRUE(result.contains("error")) << result.dump();
  // The error stands alone: a refused connection sets neither access_denied nor usage_limit.
  EXPECT_EQ(result.size(), 1u);
  EXPECT_EQ(stored_rows(id), 0);
}

TEST_F(Enrichment, TheStoreOrderShapesTheResultAndTheRows) {
  // Offers every kind at once. The note below has 501 characters so that the title belongs to the
  // request too.
  answer({{"title", "T"},
          {"summary_short", "Short."},
          {"summary_long", "Long."},
          {"suggested_tags", {"Zebra", "apple"}},
          {"hidden_tags", {"h1"}},
          {"folder_suggestion", "Work"},
          {"tokens_used", {{"input", 10}, {"output", 5}}}});
  const std::string id = insert({"note", chars(501)});
  const auto result = enrich_note(*db, id);
  // Compares the whole result, tokens_used included, since the reply fixes its numbers. Kinds
  // appear in the order title, summary, tags, folder, split between the two lists.
  EXPECT_EQ(result, (ordered_json{{"success", true},
                                  {"suggestions_created", {"title", "folder"}},
                                  {"auto_applied", {"summary", "tags"}},
                                  {"tokens_used", {{"input", 10}, {"output", 5}}}}));
  EXPECT_EQ(column("notes", "summary", id), "Long.");
  EXPECT_EQ(column("notes", "ai_summary_short", id), "Short.");
  // Needs no filter on the item, because this test's database holds a single enriched note.
  const auto summary = db->query_one("SELECT suggestion_value FROM ai_suggestions WHERE suggestion_type = 'summary'");
  // Pins the exact text, with a space after each colon and comma. nlohmann's compact dump() writes
  // none, so a plain dump() in its place would fail here.
  EXPECT_EQ((*summary)["suggestion_value"].as_text(), R"({"short": "Short.", "long": "Long."})");
  // The two suggested tags are linked to the note; the hidden "h1" is not.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM entity_tags WHERE entity_id = ?", {id}), 2);
  EXPECT_FALSE(
      db->query_one("SELECT id FROM ai_summaries WHERE entity_id = ?", {id})->operator[]("id").as_text().empty());
}

TEST_F(Enrichment, AFindIsSentWithTheUsersNoteAndTheVocabulary) {
  // The rarely used tag is inserted first, yet all_user_tags is expected to start with "common",
  // which has 9 uses against 1.
  db->execute(
      "INSERT INTO tags (id, name, display_name, usage_count) VALUES ('t1', 'rare', 'rare', 1),"
      " ('t2', 'common', 'common', 9)");
  // "Tools" goes in before "Apps" but is expected after it, and "Notes only" must be left out
  // because it belongs to notes.
  db->execute(
      "INSERT INTO folders (id, name, entity_type) VALUES ('f1', 'Tools', 'find'), ('f2', 'Apps', 'find'),"
      " ('f3', 'Notes only', 'note')");
  // The nullopt holds the summary's place, so that the last value lands in description and is sent
  // as the user's note.
  const std::string id = insert({"find", "Page text.", "Name", std::nullopt, "Worth a look"});
  db->execute("INSERT INTO entity_tags (tag_id, entity_type, entity_id) VALUES ('t1', 'find', ?)", {id});
  enrich_find(*db, id);
  const auto body = sent().at(0);
  EXPECT_EQ(body["content_text"], "User's note: Worth a look\n\nPage content:\nPage text.");
  EXPECT_EQ(body["content_title"], "Name");
  EXPECT_EQ(body["existing_tags"], ordered_json({"rare"}));
  EXPECT_EQ(body["all_user_tags"], ordered_json({"common", "rare"}));
  EXPECT_EQ(body["existing_folders"], ordered_json({"Apps", "Tools"}));
}

TEST_F(Enrichment, ALongMultiByteNoteIsSentCutTo50000Characters) {
  std::string text;
  // "é" takes two bytes in UTF-8, so the text has 60,000 characters in 120,000 bytes. Cut by
  // characters, 100,000 bytes remain; a cut by bytes would leave 50,000 and fail the check below.
  for (int i = 0; i < 60'000; ++i) text += "é";
  const std::string id = insert({"note", text});
  const auto result = enrich_note(*db, id);
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(sent().at(0)["content_text"].get<std::string>().size(), 100'000u) << "50,000 two-byte characters";
}

TEST_F(Enrichment, KeywordSearchFindsAWordOnlyTheNewSummaryHolds) {
  answer({{"summary_short", "About heliotropes."}, {"summary_long", "A long word: heliotropes."}});
  const std::string id = insert({"note", chars(300)});
  // Indexes the note before its summary exists. The empty search below then proves that the word
  // is missing, not that the note was unindexed.
  index::sync_note_fts(*db, id);
  models::search::SearchQuery query;
  query.query = "heliotropes";
  EXPECT_TRUE(search::search(*db, query).results.empty());
  // No sync follows, so the hit below depends on the enrichment refreshing the index itself.
  enrich_note(*db, id);
  const auto found = search::search(*db, query).results;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, id);
}

TEST_F(Enrichment, AnAppliedSummaryAndItsIndexRowAreOneCommit) {
  answer({{"summary_short", "About heliotropes."}, {"summary_long", "A long word: heliotropes."}});
  const std::string id = insert({"note", chars(300)});
  index::sync_note_fts(*db, id);
  // Created after the insert and the sync so that their commits stay out of the count. One commit
  // for the enrichment means no reader can see the summary without its index row, or the reverse.
  test::CommitCounter counter(*db);
  EXPECT_EQ(enrich_note(*db, id)["success"], true);
  EXPECT_EQ(counter.commits(), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'heliotropes'"), 1);
}

// A broken index loses neither an enrichment's reply nor an applied suggestion.
TEST_F(Enrichment, ABrokenIndexLeavesTheSummaryAndTheAppliedTitleStored) {
  answer({{"summary_short", "About heliotropes."}, {"summary_long", "A long word: heliotropes."}});
  const std::string id = insert({"note", chars(300)});
  // Takes the index away under its expected name while the notes table stays intact, so index
  // writes fail and item writes can still succeed.
  db->exec_script("ALTER TABLE notes_fts RENAME TO notes_fts_away");
  EXPECT_EQ(enrich_note(*db, id)["success"], true);
  EXPECT_EQ(column("notes", "summary", id), "A long word: heliotropes.");
  // The same must hold on this path: the title is kept although its index row can't be written,
  // and no exception reaches the caller.
  apply_suggestion(*db, "note", id, "title", "Applied title");
  EXPECT_EQ(column("notes", "title", id), "Applied title");
}

// ---- apply_suggestion ----

TEST_F(Enrichment, ApplyingEachKindWritesTheItem) {
  const std::string note = insert({"note", chars(300)});
  // No suggestion row was stored beforehand; the value to apply comes straight from the caller.
  apply_suggestion(*db, "note", note, "title", "Applied title");
  // The summary arrives as JSON text inside a string, the form in which ai_suggestions keeps it,
  // whereas the tags below are passed as a real JSON array.
  apply_suggestion(*db, "note", note, "summary", R"({"short": "S.", "long": "Zeppelins."})");
  apply_suggestion(*db, "note", note, "tags", Json::array({"One", "Two"}));
  apply_suggestion(*db, "note", note, "folder", "Projects");
  // An unknown kind is ignored without an exception; a throw here would fail the test.
  apply_suggestion(*db, "note", note, "mood", "ignored");
  EXPECT_EQ(column("notes", "title", note), "Applied title");
  EXPECT_EQ(column("notes", "summary", note), "Zeppelins.");
  EXPECT_EQ(column("notes", "ai_summary_short", note), "S.");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM ai_summaries WHERE entity_id = ?", {note}), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM entity_tags WHERE entity_id = ?", {note}), 2);
  EXPECT_NE(column("notes", "folder_id", note), "<null>");
  // The word comes from the long summary, so this shows that applying a summary by hand refreshes
  // the index as an enrichment does.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'zeppelins'"), 1);

  const std::string find = insert({"find", "content", "Name"});
  apply_suggestion(*db, "find", find, "title", "AI name");
  EXPECT_EQ(column("finds", "ai_title", find), "AI name");
  EXPECT_EQ(column("finds", "name", find), "Name");
}

TEST_F(Enrichment, ApplyingAValueThatIsNotTheExpectedJsonRaisesAndWritesNothing) {
  const std::string note = insert({"note", chars(300)});
  // Covers both ways to be wrong for each kind: text that doesn't parse, and valid JSON of the
  // wrong shape, an array where the summary needs an object and an object where the tags need an
  // array. Both raise the same exception type.
  for (const auto& [kind, value] : std::vector<std::pair<std::string, Json>>{
           {"summary", "not json"}, {"summary", "[1]"}, {"tags", "{broken"}, {"tags", R"({"a": 1})"}}) {
    SCOPED_TRACE(kind + " " + value.dump());
    EXPECT_THROW(apply_suggestion(*db, "note", note, kind, value), InvalidSuggestionValue);
  }
  // Checked once after the loop: the cases share one note, so a row left by any of them would show
  // up here.
  EXPECT_EQ(stored_rows(note), 0);
  // stored_rows() does not look at the note's own columns, so the summary is checked separately.
  EXPECT_EQ(column("notes", "summary", note), "<null>");
}

}  // namespace
}  // namespace zoral::services::ai
