// Keyword search against a migrated database: query-string filters, what each type finds and
// leaves out, paging, filters, a failing type, ranking that skips unsearchable index rows, and the
// search box's suggestions.
#include "services/search/keyword.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

#include <fstream>
#include <limits>
#include <set>

#include "models/base.hpp"
#include "services/search/excerpts.hpp"
#include "services/index/fts.hpp"
#include "services/search/query.hpp"
#include "services/search/text.hpp"
#include "utils/text.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"

namespace zoral::services::search {
namespace {

using models::search::SearchEntityType;
using models::search::SearchQuery;

TEST(ParseQueryString, FiltersLeaveTheTextAndBadValuesAreDropped) {
  // Filter names and type values are read without regard to case, and the types keep the order in
  // which they were written.
  const auto both = parse_query_string("type:note  TYPE:Person budget");
  EXPECT_EQ(both.query, "budget");
  EXPECT_EQ(both.types, (std::vector{SearchEntityType::note, SearchEntityType::person}));
  EXPECT_EQ(both.recency_weight, 0.15);

  // A bad value costs its filter but does not return to the text: an unknown type, a word as a
  // date, a day that February lacks and an empty folder all vanish, and only "plan" is searched
  // for.
  const auto dropped = parse_query_string("type:task after:yesterday before:2026-02-30 folder: plan");
  EXPECT_TRUE(dropped.types.empty());
  EXPECT_FALSE(dropped.after || dropped.before);
  EXPECT_TRUE(dropped.folder_ids.empty());
  EXPECT_EQ(dropped.query, "plan");

  // The later of two after: filters wins, and the compact date 20260131 is stored as 2026-01-31. A
  // folder keeps its case. Inside quotes type:note is ordinary text, so it sets no filter.
  const auto dates =
      parse_query_string("after:2026-01-05 before:20260131 after:2026-01-06 folder:Work \"type:note x\"");
  EXPECT_EQ(dates.after, "2026-01-06");
  EXPECT_EQ(dates.before, "2026-01-31");
  EXPECT_EQ(dates.folder_ids, std::vector<std::string>{"Work"});
  EXPECT_EQ(dates.query, "\"type:note x\"");
  EXPECT_EQ(parse_query_string("what's   new").query, "what's new");
  // Asking for what is new doubles the weight of recency from the 0.15 that the budget query got
  // above.
  EXPECT_EQ(parse_query_string("what's new").recency_weight, 0.3);
}

TEST(ParseQueryString, TypesAndFoldersAreBoundedSets) {
  std::string text = "type:note TYPE:note type:read type:note budget";
  // Offers two more distinct folders than the limit: "a" and f0 up to f(kMaxSearchFolders). The
  // repeated folder:a must not use up a place.
  for (std::size_t i = 0; i <= kMaxSearchFolders; ++i) text += " folder:a folder:f" + std::to_string(i);
  const auto query = parse_query_string(text);
  EXPECT_EQ(query.types, (std::vector{SearchEntityType::note, SearchEntityType::read}));
  ASSERT_EQ(query.folder_ids.size(), kMaxSearchFolders);
  EXPECT_EQ(query.folder_ids.front(), "a");
  // "a" takes the first place, so the last one kept is numbered two below the limit: a limit of 3
  // would keep a, f0 and f1.
  EXPECT_EQ(query.folder_ids.back(), "f" + std::to_string(kMaxSearchFolders - 2));
  EXPECT_EQ(query.query, "budget");
}

class SearchTest : public ::testing::Test {
 protected:
  // Extra columns come as SQL text that starts with a comma, with one value in `extra` for each.
  // ", folder_id, title" with two values makes six columns and six placeholders; a different count
  // makes the INSERT fail.
  void note(const std::string& id, const std::string& text, const std::string& date,
            const std::string& extra_columns = "", const database::Params& extra = {}) {
    database::Params params{id, text, date, date + "T09:00:00+00:00"};
    params.insert(params.end(), extra.begin(), extra.end());
    db->execute("INSERT INTO notes (id, text, date, timestamp" + extra_columns + ") VALUES (?, ?, ?, ?" +
                    placeholders(extra.size()) + ")",
                params);
    // The row must exist before this call, which brings the full-text index up to date with it.
    // Without it the word searches in these tests would have nothing to match.
    index::sync_note_fts(*db, id);
  }
  static std::string placeholders(std::size_t count) {
    std::string sql;
    for (std::size_t i = 0; i < count; ++i) sql += ", ?";
    return sql;
  }
  // Reads all get the date 2026-01-10, which the expected orders by date rely on. A null folder is
  // stored as SQL NULL, not as an empty string.
  void read(const std::string& id, const std::string& title, const std::string& summary, const char* folder = nullptr) {
    db->execute(
        "INSERT INTO reads (id, url, title, summary, folder_id, date_added, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, "https://example.com/" + id, title, summary, folder ? database::Value(folder) : database::Value(),
         "2026-01-10", "2026-01-10T08:00:00Z"});
    index::sync_read_fts(*db, id);
  }
  // People all get the same creation time, on 2026-01-01, so in a date order they tie with each
  // other. It is written with a blank instead of the T that the other helpers use.
  void person(const std::string& id, const std::string& name, const char* role, const char* company) {
    db->execute("INSERT INTO people (id, name, role, company, created_at) VALUES (?, ?, ?, ?, '2026-01-01 10:00:00')",
                {id, name, role ? database::Value(role) : database::Value(),
                 company ? database::Value(company) : database::Value()});
    index::sync_person_fts(*db, id);
  }

  // Keeps the order of the response, so comparing with a vector also checks the ranking.
  std::vector<std::string> ids(const models::search::SearchResponse& response) {
    std::vector<std::string> result;
    for (const auto& hit : response.results) result.push_back(hit.id);
    return result;
  }

  // The adjustment runs after parsing, so it can set what the text does not express, such as
  // sorting and paging, and overrides what the text did set.
  models::search::SearchResponse run(const std::string& text, const std::function<void(SearchQuery&)>& adjust = {}) {
    auto query = parse_query_string(text);
    if (adjust) adjust(query);
    return search(*db, query);
  }

  test::MigratedDatabase db;
};

TEST_F(SearchTest, FindsLiveItemsOfEveryTypeAndLeavesOutSampleAndDeletedOnes) {
  db->execute("INSERT INTO folders (id, name, entity_type) VALUES ('f1', 'Work', 'note')");
  note("n-folder", "<p>Budget review for March</p>", "2026-01-05", ", folder_id, title", {"f1", "Q3 <b>plan"});
  note("n-sample", "budget sample", "2026-01-05", ", source", {"onboarding_preview"});
  note("n-deleted", "budget gone", "2026-01-05");
  // The note was indexed while it was live and no sync follows this update, so the search has to
  // notice the deletion itself.
  db->execute("UPDATE notes SET is_deleted = 1 WHERE id = 'n-deleted'");
  read("r1", "Budget basics", "<b>How</b> to plan a budget");
  person("p1", "Budget Bob", "Analyst", "Acme");
  person("p0", "Alice Budget", nullptr, nullptr);

  const auto response = run("budget", [](SearchQuery& q) { q.sort_by = models::search::SearchSort::date_desc; });
  EXPECT_EQ(response.query, "budget");
  // Newest first: the read of 10 January, the note of 5 January, then the two people of 1 January.
  // p0 was inserted after p1, so insertion order would not give this result.
  EXPECT_EQ(ids(response), (std::vector<std::string>{"r1", "n-folder", "p0", "p1"}));
  EXPECT_EQ(response.total, 4);
  const auto& hit = response.results[1];
  EXPECT_EQ(hit.title, "Q3 plan");
  EXPECT_EQ(hit.preview, "Budget review for March");
  // The highlight keeps the note's markup and the letter case of the matched word, whereas the
  // preview above is plain text.
  EXPECT_EQ(hit.highlight, "<p><mark>Budget</mark> review for March</p>");
  EXPECT_EQ(hit.folder_name, "Work");
  ASSERT_TRUE(hit.bm25_score && hit.relevance_score);
  // FTS5's own bm25() returns lower numbers for better matches, while the response carries a
  // positive score.
  EXPECT_GT(*hit.bm25_score, 0.0);
  EXPECT_EQ(response.results[0].preview, "How to plan a budget");
  EXPECT_EQ(response.results[2].preview, "");  // a person without role and company, and without notes
  EXPECT_EQ(response.results[3].preview, "Analyst at Acme");
  // A person found by name has no relevance score, which is why the ranking by relevance needs a
  // rule of its own for people.
  EXPECT_FALSE(response.results[3].relevance_score);

  const auto json = response.to_json();
  EXPECT_EQ(json["grouped"].size(), 3U);
  EXPECT_EQ(json["grouped"]["person"].size(), 2U);
  // An object with sorted keys would begin with "note". Here "read" comes first, the type of the
  // top hit.
  EXPECT_EQ(json["grouped"].begin().key(), "read");
  // Under relevance, people (no score) come after every scored hit, by name.
  const auto ranked = ids(run("budget"));
  // Only the last two places are compared, because the order of the note and the read depends on
  // their scores.
  EXPECT_EQ(std::vector<std::string>(ranked.begin() + 2, ranked.end()), (std::vector<std::string>{"p0", "p1"}));
}

TEST_F(SearchTest, PagingPastTheEndAndHugeOffsetsAnswerAnEmptyPage) {
  for (int i = 0; i < 5; ++i)
    note("n" + std::to_string(i), "plan number " + std::to_string(i), "2026-01-0" + std::to_string(i + 1));
  const auto page = run("plan", [](SearchQuery& q) {
    q.limit = 2;
    q.offset = 1;
    q.sort_by = models::search::SearchSort::date_desc;
  });
  // By date the order is n4, n3, n2, n1, n0. Skipping one and taking two leaves n3 and n2, while
  // the total still counts all five.
  EXPECT_EQ(ids(page), (std::vector<std::string>{"n3", "n2"}));
  EXPECT_EQ(page.total, 5);
  // Offset 5 is the first one past the end. With the largest offset, adding the limit of 100 would
  // overflow a signed 64-bit integer, so the page's end cannot be computed as a plain sum.
  for (const std::int64_t offset : {std::int64_t{5}, std::int64_t{1000}, std::numeric_limits<std::int64_t>::max()}) {
    const auto past = run("plan", [&](SearchQuery& q) {
      q.offset = offset;
      q.limit = 100;
    });
    EXPECT_TRUE(past.results.empty()) << offset;
    EXPECT_EQ(past.total, 5);
  }
}

TEST_F(SearchTest, FiltersAndTypesNarrowTheSearch) {
  db->execute("INSERT INTO folders (id, name, entity_type) VALUES ('f1', 'Work', 'read')");
  note("n-jan", "roadmap draft", "2026-01-05");
  note("n-feb", "roadmap final", "2026-02-05");
  read("r-in", "Roadmap ideas", "", "f1");
  read("r-out", "Roadmap talk", "");
  person("p1", "Roadmap Rita", nullptr, nullptr);

  // r-out also has the word but no folder, so only the folder filter tells the two reads apart.
  EXPECT_EQ(ids(run("roadmap type:read folder:f1")), std::vector<std::string>{"r-in"});
  EXPECT_EQ(ids(run("roadmap after:2026-02-01 type:note")), std::vector<std::string>{"n-feb"});
  // The bound is inclusive: n-jan is dated on the very day given in before:.
  EXPECT_EQ(ids(run("roadmap before:2026-01-05 type:note")), std::vector<std::string>{"n-jan"});
  // A type that cannot apply a filter is left out: people have no folder and no date, so only
  // words in a date range still find them.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"roadmap folder:f1 type:person", {}},
      {"roadmap folder:f1", {"r-in"}},
      {"type:person after:2026-01-01", {}},
      {"roadmap type:person after:2026-01-01", {"p1"}},
  };
  // A folder filter removes people even when their name matches. A date filter removes them only
  // when no words are given, so "roadmap" still finds Rita although she has no date to compare.
  for (const auto& [text, expected] : cases) EXPECT_EQ(ids(run(text)), expected) << text;
}

TEST_F(SearchTest, PunctuationAndOperatorsFindWhatTheWordsFind) {
  note("n1", "What's new and changed in the budget", "2026-01-05");
  note("n2", "C++ tips", "2026-01-04");
  // An operator counts only in capitals and between words. The trailing OR is dropped, since n1 is
  // found without containing "or", while the lower-case "or" is a word that neither note has. A
  // lone quote or a row of dashes holds no word and lists both notes, like an empty text.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"what's new?", {"n1"}}, {"budget AND", {"n1"}}, {"C++ tips", {"n2"}},  {"\"new and\"", {"n1"}},
      {"budget OR", {"n1"}},   {"\"", {"n1", "n2"}},   {"---", {"n1", "n2"}},
      {"budget OR tips", {"n1", "n2"}}, {"budget or tips", {}}, {"tips NOT budget", {"n2"}},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(ids(run(text, [](SearchQuery& q) { q.types = {SearchEntityType::note}; })), expected) << text;
}

TEST_F(SearchTest, WithoutTextEveryTypeListsItsNewestItems) {
  note("n-old", "older", "2025-06-01");
  note("n-new", "newer", "2026-01-02");
  person("p1", "Zed", nullptr, nullptr);
  // Only d1 can be listed: d2 is still scheduled and d3 has no content. Both are newer than d1, so
  // either would come first if it were let in.
  db->execute(
      "INSERT INTO digests (id, headline, content, status, generated_at) VALUES"
      " ('d1', 'Weekly', '<p>The week</p>', 'delivered', '2026-01-03T07:00:00Z'),"
      " ('d2', 'Later', '<p>Soon</p>', 'scheduled', '2026-01-04T07:00:00Z'),"
      " ('d3', 'Empty', NULL, 'delivered', '2026-01-04T07:00:00Z')");
  const auto response = run("", [](SearchQuery& q) { q.sort_by = models::search::SearchSort::date_desc; });
  // The types are merged into one order by date: 3, 2 and 1 January 2026, then June 2025.
  EXPECT_EQ(ids(response), (std::vector<std::string>{"d1", "n-new", "p1", "n-old"}));
  EXPECT_EQ(response.results[0].preview, "The week");
  // Without words there is no full-text match, so there is nothing to score.
  EXPECT_FALSE(response.results[0].bm25_score);
}

TEST_F(SearchTest, AFailingTypeIsLoggedAndTheOthersStillAnswer) {
  note("n1", "budget", "2026-01-05");
  read("r1", "budget", "");
  // Only the index goes; the reads table and its row stay, so the failure comes from the search
  // for reads alone.
  db->exec_script("DROP TABLE reads_fts");
  // The capture has to exist before the first search, because the second one does not log the line
  // again. For the same reason, another test in this process that searched reads without this
  // table first would use the message up.
  test::LogCapture log("zoral.search");
  EXPECT_EQ(ids(run("budget")), std::vector<std::string>{"n1"});
  EXPECT_EQ(ids(run("budget")), std::vector<std::string>{"n1"});
  const auto occurrences = [&](const std::string& line) {
    std::size_t count = 0;
    const std::string text = log.text();
    // Moving on by one character after each find lets the loop end at npos once the last
    // occurrence is counted.
    for (auto pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++count;
    return count;
  };
  // A missing table is said once per process, however often it is searched.
  EXPECT_EQ(occurrences("warning | Read search failed: no such table: reads_fts"), 1u) << log.text();
  // The event tables are merely empty here, which must not be reported as a failure.
  EXPECT_FALSE(log.contains("warning | Event search failed: ")) << log.text();
}

// Writes over every page of the table in the database file, as a failing disk would.
void damage_pages(database::Connection& connection, const std::filesystem::path& file, const std::string& table) {
  // Moves what is in the write-ahead log into the database file and empties the log. Otherwise
  // readers could still get intact pages from the log and the damage would go unnoticed.
  connection.exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto page_size = connection.query_one("PRAGMA page_size")->begin()->second.as_int();
  // Opened for reading and writing together, because opening for output alone would truncate the
  // file.
  std::fstream store(file, std::ios::in | std::ios::out | std::ios::binary);
  // dbstat is SQLite's virtual table with one row for each page of a table or index. It exists
  // only when SQLite was built with it.
  for (const auto& row : connection.query("SELECT pageno FROM dbstat WHERE name = ?", {table})) {
    // SQLite numbers pages from 1, so with pages of 4096 bytes page 3 starts at byte 8192.
    store.seekp((row["pageno"].as_int() - 1) * page_size);
    store << std::string(static_cast<std::size_t>(page_size), '\xff');
  }
}

// A damaged store is no empty type: the search fails, so that its caller answers an error
// instead of telling the user that nothing matched.
TEST_F(SearchTest, ADamagedIndexFailsTheSearchInsteadOfFindingNothing) {
  note("n1", "budget review", "2026-01-05");
  // The read's index stays intact and would match, so an answer holding only r1 would also be
  // wrong. This is the difference from a missing table, where the other types still answer.
  read("r1", "budget", "");
  // This is the shadow table in which FTS5 keeps the index itself; the notes table is untouched.
  damage_pages(*db, db.path(), "notes_fts_data");
  const auto fresh = db.connect();  // reads the pages from the file, not from a cache
  try {
    search(*fresh, parse_query_string("budget"));
    // Reached only when the search returns instead of throwing.
    ADD_FAILURE() << "the search answered";
  } catch (const SQLite::Exception& error) {
    // SQLite may report an extended code, whose low byte is the primary one: SQLITE_CORRUPT_VTAB
    // is 267, and 267 & 0xff is 11, SQLITE_CORRUPT.
    EXPECT_EQ(error.getErrorCode() & 0xff, SQLITE_CORRUPT) << error.what();
  }
}

// Prose of `bytes` bytes, ending in a blank.
std::string filler(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "lorem ipsum ";
  // Cuts to one byte less than asked, and the blank added below makes the length exact: filler(20)
  // is "lorem ipsum lorem i" and a blank. `bytes` must be at least 1, since 0 would wrap around.
  text.resize(bytes - 1);
  return text + " ";
}

TEST_F(SearchTest, AHitInALargeNoteIsPreviewedAndHighlightedFromItsExcerpt) {
  constexpr std::size_t kNote = 2 * kExcerptBytes;
  // Leaves 10 bytes of the excerpt. "zulu " takes 5 and the first 語 takes 3, so the limit falls
  // after 2 of the 3 bytes of the second 語.
  const std::string head = filler(kExcerptBytes - 10);
  struct Case {
    const char* word;
    std::string text;
    const char* marked;  // what the highlight shows of the match; null: the excerpt does not hold it
  };
  // The words stand at the start, in the middle and 400 bytes before the excerpt's end, then 1000
  // bytes past it and at the very end of the text. The last case puts a multi-byte character
  // across the limit.
  const Case cases[] = {
      {"alpha", "alpha " + filler(kNote), "<mark>alpha</mark> lorem"},
      {"bravo", filler(kExcerptBytes / 2) + "bravo " + filler(kNote), "<mark>bravo</mark> lorem"},
      {"charlie", filler(kExcerptBytes - 400) + "charlie " + filler(kNote), "<mark>charlie</mark> lorem"},
      {"delta", filler(kExcerptBytes + 1000) + "delta " + filler(kNote), nullptr},
      {"echo", filler(kNote) + "echo", nullptr},
      // The excerpt ends inside the second 語, which it leaves out whole.
      {"zulu", head + "zulu " + "語語語" + filler(kNote), "<mark>zulu</mark> 語"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    note(c.word, c.text, "2026-01-05");
    const auto response = run(c.word);
    // The note is found wherever the word stands, so the index covers the whole text and the
    // excerpt limits only what is shown.
    ASSERT_EQ(ids(response), std::vector<std::string>{c.word});
    const auto& hit = response.results[0];
    // The preview is taken from the start of the text, wherever the match is.
    EXPECT_EQ(hit.preview, first_characters(c.text, 200));
    ASSERT_TRUE(hit.highlight);
    // Half a character left at the cut would make the highlight invalid UTF-8.
    EXPECT_TRUE(utils::is_valid_utf8(*hit.highlight)) << *hit.highlight;
    if (c.marked) {
      EXPECT_NE(hit.highlight->find(c.marked), std::string::npos) << *hit.highlight;
    } else {
      // Highlighted from the text's start, as a text whose words match further on is.
      EXPECT_EQ(*hit.highlight, highlight_matches(c.text.substr(0, 1000), c.word));
    }
  }
  // Index 5 is the zulu case, so it has to follow any change to the order of the table.
  EXPECT_TRUE(excerpt_of(cases[5].text).ends_with("zulu 語"));
}

TEST_F(SearchTest, RankingSkipsIndexRowsThatCannotBeFound) {
  // More sample notes than the index is first asked for, all ranked above the live ones.
  database::Transaction transaction(*db);
  // A sample note is nothing but four times the searched word, while a live one has it once among
  // eight words, so bm25 puts all 120 samples first. A search that took one batch of top rows and
  // then dropped the samples could end up with nothing.
  for (int i = 0; i < 120; ++i)
    note("sample-" + std::to_string(i), "budget budget budget budget", "2026-01-01", ", source",
         {"onboarding_preview"});
  for (int i = 0; i < 3; ++i)
    note("live-" + std::to_string(i), "budget and a long text about other things", "2026-01-02");
  transaction.commit();
  const auto response = run("budget type:note");
  // The total counts only notes that can be shown, not the 123 rows that match in the index.
  EXPECT_EQ(response.total, 3);
  for (const auto& hit : response.results) EXPECT_TRUE(hit.id.starts_with("live-")) << hit.id;
}

TEST_F(SearchTest, EventsNeedASyncedCalendarOfAConnectedAccount) {
  // Each event but e1 and e5 breaks one condition: e2 is in a calendar that is not synced, e3
  // belongs to an account that does not exist, e4 is cancelled, and e6 is in a calendar its own
  // account has disabled. Two calendars share the id cal-on, so a join on that id alone would let
  // e6 in and could return e1 twice.
  db->exec_script(
      "INSERT INTO google_connections (id, email) VALUES ('c1', 'me@example.com');"
      "INSERT INTO google_calendars (id, connection_id, color, sync_enabled) VALUES"
      " ('cal-on', 'c1', '#f00', 1), ('cal-off', 'c1', '#0f0', 0), ('cal-orphan', 'gone', '#00f', 1);"
      "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, connection_id, title, location,"
      " start_time, end_time, status, meeting_type) VALUES"
      " ('e1', 'g1', 'cal-on', 'c1', 'Standup', 'Room 4', '2020-01-06T09:00:00Z', '2020-01-06T09:15:00Z',"
      " 'confirmed', 'video'),"
      " ('e2', 'g2', 'cal-off', 'c1', 'Standup hidden', NULL, '2020-01-06', '2020-01-07', 'confirmed', NULL),"
      " ('e3', 'g3', 'cal-orphan', 'gone', 'Standup orphan', NULL, '2020-01-06', '2020-01-07', 'confirmed', NULL),"
      " ('e4', 'g4', 'cal-on', 'c1', 'Standup cancelled', NULL, '2020-01-06', '2020-01-07', 'cancelled', NULL),"
      " ('e5', 'g5', 'cal-on', 'c1', 'Standup unknown time', NULL, 'soon', NULL, 'confirmed', NULL),"
      // The same calendar id under another account, disabled there: its event stays out, and the
      // colour of the first account's calendar stays its own.
      " ('e6', 'g6', 'cal-on', 'c2', 'Standup elsewhere', NULL, '2020-01-06', '2020-01-07', 'confirmed', NULL);"
      "INSERT INTO google_connections (id, email) VALUES ('c2', 'other@example.com');"
      "INSERT INTO google_calendars (id, connection_id, color, sync_enabled) VALUES ('cal-on', 'c2', '#fff', 0);");
  // Gives e1 its one linked note. The note matches "standup" too, but type:event keeps it out of
  // the results.
  note("n1", "standup notes", "2020-01-06", ", linked_event_id", {"e1"});
  const auto response =
      run("standup type:event", [](SearchQuery& q) { q.sort_by = models::search::SearchSort::date_desc; });
  // e5 stays although its start "soon" is no date; it sorts after the dated event.
  ASSERT_EQ(ids(response), (std::vector<std::string>{"e1", "e5"}));
  const auto& event = response.results[0];
  EXPECT_EQ(event.preview, "Location: Room 4");
  EXPECT_EQ(event.event_status, "past");
  EXPECT_EQ(event.linked_notes_count, 1);
  // The other calendar named cal-on is #fff, so this shows that the account is part of the match.
  EXPECT_EQ(event.calendar_color, "#f00");
  EXPECT_EQ(event.meeting_type, "video");
  EXPECT_EQ(models::format_datetime(*event.event_start_time), "2020-01-06T09:00:00Z");
  EXPECT_FALSE(response.results[1].event_start_time);
  // An event without a readable start still gets a status, and it counts as past.
  EXPECT_EQ(response.results[1].event_status, "past");
  EXPECT_FALSE(response.results[1].highlight);
}

TEST_F(SearchTest, SuggestionsPutTitlesThatStartWithTheTextFirst) {
  // n1 and n3 share one title, which must be suggested once. The read's "meeting" differs in case
  // and counts as a title of its own, so four suggestions remain after the deleted note is left
  // out.
  note("n1", "x", "2026-01-01", ", title", {"Meeting"});
  note("n2", "x", "2026-01-01", ", title", {"Time sheet"});
  note("n3", "x", "2026-01-01", ", title", {"Meeting"});
  note("n4", "x", "2026-01-01", ", title", {"Memo gone"});
  db->execute("UPDATE notes SET is_deleted = 1 WHERE id = 'n4'");
  read("r1", "meeting", "");
  person("p1", "Mel", nullptr, nullptr);
  const auto pooled = search_suggestions(*db, "me", 10);
  ASSERT_EQ(pooled.size(), 4U);
  // The order of the two spellings is left open, so they are compared as a set.
  EXPECT_EQ(std::set<std::string>(pooled.begin(), pooled.begin() + 2), (std::set<std::string>{"Meeting", "meeting"}));
  // "Time sheet" holds "me" only inside a word, so it comes after the titles that start with it.
  EXPECT_EQ(std::vector<std::string>(pooled.begin() + 2, pooled.end()),
            (std::vector<std::string>{"Mel", "Time sheet"}));
  EXPECT_EQ(search_suggestions(*db, "me", 2).size(), 2U);
  // The text is a LIKE pattern on purpose: "_" stands for any one character.
  EXPECT_EQ(search_suggestions(*db, "t_me", 10), std::vector<std::string>{"Time sheet"});
  EXPECT_TRUE(search_suggestions(*db, "zz", 10).empty());
}

}  // namespace
}  // namespace zoral::services::search
