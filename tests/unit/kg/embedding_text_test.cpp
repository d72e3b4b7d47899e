// The chunk texts of each content type on a migrated database: the packing examples, headers,
// the event gate, notes read as plain text, and long paragraphs cut into bounded chunks.
#include "kg/embedding_text.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/kg_fixtures.hpp"
#include "support/migrated_db.hpp"
#include "support/scoped_timezone.hpp"
#include "utils/stored_time.hpp"
#include "utils/text.hpp"

namespace zoral::kg {
namespace {

// `count` code points of words ("wordN" and blanks), so cuts find a word end.
std::string words_of_length(std::size_t count, const std::string& word = "word") {
  // The numbers run from 0 to 9 only, so a word plus its blank is always six characters at the
  // default word; the last cut may fall inside a word, as in 5000 characters, which end in " wo".
  std::string text;
  for (int i = 0; text.size() < count; ++i) text += (text.empty() ? "" : " ") + word + std::to_string(i % 10);
  return text.substr(0, count);
}

// Writes rows straight into a migrated database and reads them back as chunk texts, so a test
// controls exactly which columns are filled.
class EmbeddingTextTest : public ::testing::Test {
  // Public: the table's setup lambdas use them.
 public:
  // A non-null `meeting_id` is what turns the label from [note] into [meeting-note].
  void note(const std::string& id, const std::string& text, const std::optional<std::string>& title = std::nullopt,
            const std::optional<std::string>& meeting_id = std::nullopt) {
    db->execute("INSERT INTO notes (id, text, title, meeting_id, date, timestamp) VALUES (?, ?, ?, ?, date('now'), 'now')",
                {id, text, title, meeting_id});
  }
  // `start` is spliced into the statement as an SQL expression, not bound, so a caller with a
  // fixed time must bring its own quotes. The default lets SQLite work out the current UTC time
  // when the row is written.
  void event(const std::string& id, const std::string& title, const std::string& description,
             const std::string& start = "strftime('%Y-%m-%d %H:%M:%S', 'now')") {
    db->execute("INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title, description, start_time)"
                " VALUES (?, ?, 'cal-1', ?, ?, " + start + ")",
                {id, "g-" + id, title, description});
  }
  std::vector<std::string> chunks(const std::string& type, const std::string& id) {
    return compose_chunks(*db, type, id);
  }

  // `store` is built from `*db`, so the database has to be declared first; it is then also
  // destroyed last.
  test::MigratedDatabase db;
  test::KgFixtures store{*db};
};

// The cases share one database and run in table order, so rows of earlier cases stay behind. A new
// case needs ids of its own, and an event title that does not add to another case's recurrence.
TEST_F(EmbeddingTextTest, ComposesEachTypeAsItsExamplesSay) {
  // The first two paragraphs share a chunk and the third starts a new one, which carries the
  // header again. Three different letters make a misplaced paragraph visible.
  const std::string a500(500, 'a'), b500(500, 'b'), c300(300, 'c');
  struct Case {
    std::string name;
    // The fixture comes in as an argument, so the lambdas need no `this`; only the first case
    // captures, for the three long strings that outlive the table.
    std::function<void(EmbeddingTextTest&)> setup;
    std::string type, id;
    std::vector<std::string> expected;
  };
  // An empty expected list means that the item yields no chunk. The 19 and 20 character notes sit
  // on either side of the minimum, which is measured on the body, since both would pass with the
  // header counted.
  const std::vector<Case> cases = {
      {"500/500/300 pack as two", [&](auto& t) { t.note("n1", a500 + "\n\n" + b500 + "\n\n" + c300, "Plan"); }, "note", "n1",
       {"Plan [note]\n" + a500 + "\n\n" + b500, "Plan [note]\n" + c300}},
      {"19 characters are too few", [](auto& t) { t.note("n2", "1234567890123456789"); }, "note", "n2", {}},
      {"20 characters make a chunk", [](auto& t) { t.note("n3", "12345678901234567890"); }, "note", "n3",
       {"[note]\n12345678901234567890"}},
      {"a meeting note without mentions keeps its label",
       [](auto& t) { t.note("n4", "Minutes of the weekly sync meeting", "Sync", "m1"); }, "note", "n4",
       {"Sync [meeting-note]\nMinutes of the weekly sync meeting"}},
      {"a meeting note names its mentioned attendees",
       [](auto& t) {
         // Ana is recorded twice but named once, and Cy is left out because a participant is not a
         // mention.
         t.note("n5", "Minutes of the weekly sync meeting", "Sync", "m1");
         t.store.interaction("note", "n5", "Ana", std::nullopt);
         t.store.interaction("note", "n5", "Ana", std::nullopt);
         t.store.interaction("note", "n5", "Bo", std::nullopt);
         t.store.interaction("note", "n5", "Cy", std::nullopt, "participant");
       },
       "note", "n5", {"Sync [meeting-note] [attendees: Ana, Bo]\nMinutes of the weekly sync meeting"}},
      {"an HTML note is plain text with its paragraphs",
       [](auto& t) {
         // Tags vanish and entities are decoded, with &nbsp; staying a no-break space. A <br>
         // gives one line break, while paragraphs and list items are set apart by a blank line.
         t.note("n6",
                "<p>Talked to <span class=\"mention\" data-person-id=\"p1\">@Ana</span> about &amp; beyond</p>"
                "<p>Second&nbsp;thought<br>on two lines</p><ul><li>one</li><li>two</li></ul>");
       },
       "note", "n6", {"[note]\nTalked to @Ana about & beyond\n\nSecond\u00a0thought\non two lines\n\none\n\ntwo"}},
      {"a task header has no title and both kinds of tag",
       [](auto& t) {
         // The task's text opens the body, so the header does not repeat it. Stored tags and AI
         // tags end up in one bracket.
         t.store.task("t1", "Renew the passport soon");
         t.db->execute("UPDATE tasks SET description = 'before June' WHERE id = 't1'");
         t.store.tag("task", "t1", "a");
         t.store.ai_tag("task", "t1", "b");
       },
       "task", "t1", {"[task] [a, b]\nRenew the passport soon\nbefore June"}},
      {"a thin event is skipped", [](auto& t) { t.event("e1", "Standup", ""); }, "event", "e1", {}},
      {"four words and 30 characters of description pass",
       [](auto& t) { t.event("e2", "Quarterly planning with finance", "Budget review for the next year"); }, "event",
       "e2", {"Quarterly planning with finance [event]\nQuarterly planning with finance\nBudget review for the next year"}},
      {"a recurring event is skipped",
       [](auto& t) {
         // Title and description are long enough to pass the event gate, so only the three recent
         // events of one title can explain the empty result.
         for (const auto* id : {"r1", "r2", "r3"}) t.event(id, "Weekly one to one with Ana", "Our regular catch-up on projects");
       },
       "event", "r2", {}},
      {"a digest of markup only has nothing",
       [](auto& t) {
         // The tags leave no text behind, and the headline alone does not make a chunk.
         t.db->execute("INSERT INTO digests (id, headline, content, status, generated_at) VALUES"
                       " ('d1', 'Daily', '<p><br></p><div></div>', 'delivered', datetime('now'))");
       },
       "digest", "d1", {}},
      {"a find joins its name and summary",
       [](auto& t) {
         // The name has 13 characters and the summary 8; joined by a line break they make 22,
         // which is past the minimum of 20 that neither reaches alone.
         t.db->execute("INSERT INTO finds (id, name, url, summary) VALUES ('f1', 'Cast iron pan', 'https://x.test', 'Seasoned')");
       },
       "find", "f1", {"Cast iron pan [find]\nCast iron pan\nSeasoned"}},
      {"a person is not embedded", [](auto& t) { t.store.person("p1", "Ana Example"); }, "person", "p1", {}},
  };
  // Comparing whole lists checks number, order and text of the chunks at once, and EXPECT lets the
  // remaining cases run after a mismatch.
  for (const auto& c : cases) {
    c.setup(*this);
    EXPECT_EQ(chunks(c.type, c.id), c.expected) << c.name;
  }
}

// Three events of one title that started an hour before the last 30 days, stored with the local
// offset as the calendar sync writes them, under zones on both sides of UTC (one across the date
// line): none of them makes a new event of that title recurring.
TEST_F(EmbeddingTextTest, RecurrenceCountsOnlyStartsWithinTheLastThirtyDays) {
  // One hour outside the window is less than the offsets of the two non-UTC zones, so a comparison
  // that ignored the offset could put the start on the wrong side.
  const auto before_window = std::chrono::system_clock::now() - std::chrono::days(30) - std::chrono::hours(1);
  // The sign in Etc names is reversed: Etc/GMT+8 is eight hours behind UTC and Etc/GMT-13 is
  // thirteen hours ahead.
  for (const char* zone : {"UTC", "Etc/GMT+8", "Etc/GMT-13"}) {
    SCOPED_TRACE(zone);
    // Must be in force before the start is formatted, because the local offset becomes part of the
    // stored text.
    test::ScopedTimezone scoped(zone);
    // Each round uses the same ids and title, so rows of the previous zone would clash or be
    // counted.
    db->exec_script("DELETE FROM google_calendar_events");
    const auto start = utils::format_iso(utils::local_at(std::chrono::floor<std::chrono::seconds>(before_window)));
    for (const auto* id : {"r1", "r2", "r3"})
      event(id, "Weekly one to one with Ana", "Our regular catch-up on projects", "'" + start + "'");
    // The fourth event is the only one inside the window; counting the three old ones would make
    // it recurring and leave it without chunks.
    event("now", "Weekly one to one with Ana", "Our regular catch-up on projects");
    EXPECT_FALSE(chunks("event", "now").empty()) << start;
  }
}

// Every chunk behind `header` with a body of at most the target length, and the bodies' words
// together are the text's words.
void expect_bounded_and_whole(const std::vector<std::string>& chunks, const std::string& header, const std::string& text,
                              std::size_t expected_count) {
  EXPECT_EQ(chunks.size(), expected_count);
  std::string words;
  for (const auto& chunk : chunks) {
    // ASSERT leaves this helper at once, since the `substr` below relies on the header being
    // there; the calling test still goes on.
    ASSERT_TRUE(chunk.starts_with(header + "\n")) << chunk.substr(0, 40);
    const auto body = chunk.substr(header.size() + 1);
    EXPECT_LE(utils::code_point_length(body), CHUNK_TARGET_CHARS);
    // Bodies are joined by a blank, so a cut inside a word would show up as an extra blank in the
    // comparison below.
    words += (words.empty() ? "" : " ") + body;
  }
  // Collapsing both sides makes paragraph breaks and chunk joins compare equal.
  EXPECT_EQ(utils::collapse_spaces(words), utils::collapse_spaces(text));
}

TEST_F(EmbeddingTextTest, LongParagraphsAreCutAtWordEndsIntoBoundedChunks) {
  // The second paragraph uses another word of the same length, so swapped or mixed paragraphs
  // would not compare equal.
  const auto two_long = words_of_length(5000) + "\n\n" + words_of_length(5000, "term");
  note("n1", two_long);
  expect_bounded_and_whole(chunks("note", "n1"), "[note]", two_long, 10);

  const auto one_long = words_of_length(5000);
  note("n2", one_long);
  expect_bounded_and_whole(chunks("note", "n2"), "[note]", one_long, 5);

  // Each paragraph is too long for one chunk and is cut in two, which gives six.
  const auto three = words_of_length(2000) + "\n\n" + words_of_length(2000) + "\n\n" + words_of_length(2000);
  note("n3", three);
  expect_bounded_and_whole(chunks("note", "n3"), "[note]", three, 6);

  // 600 words of summary in one paragraph: packed, as more than 500 words.
  std::string summary;
  // Each word has two characters and a blank, so the paragraph is 600 x 3 - 1 = 1799 characters
  // long and needs two chunks.
  for (int i = 0; i < 600; ++i) summary += (i ? " " : "") + std::string("w") + std::to_string(i % 10);
  db->execute("INSERT INTO reads (id, url, title, summary, date_added) VALUES ('r1', 'https://x.test', 'Long', ?, date('now'))",
              {summary});
  expect_bounded_and_whole(chunks("read", "r1"), "Long [read]", summary, 2);
}

// With no word end to cut at, the cut falls exactly on the target. The text is 1500 code points
// but 3000 bytes, so a limit counted in bytes would give more than two chunks.
TEST_F(EmbeddingTextTest, APieceWithoutBlanksIsCutAtTheTargetLengthInCodePoints) {
  const std::string unbroken = [] {
    std::string text;
    for (int i = 0; i < 1500; ++i) text += "\u00e9";  // two bytes each
    return text;
  }();
  note("n1", unbroken);
  const auto found = chunks("note", "n1");
  ASSERT_EQ(found.size(), 2u);
  // The header is plain ASCII, so its byte size can be added to a length in code points.
  EXPECT_EQ(utils::code_point_length(found[0]), std::string("[note]\n").size() + CHUNK_TARGET_CHARS);
  // A cut between the two bytes of a character would leave invalid UTF-8 on both sides.
  EXPECT_TRUE(utils::is_valid_utf8(found[0]) && utils::is_valid_utf8(found[1]));
}

TEST(BuildHeader, LeavesOutAbsentParts) {
  EXPECT_EQ(_build_header("note", std::nullopt, {}, std::nullopt), "[note]");
  // An empty title counts as absent, just like nullopt, and leaves no leading blank.
  EXPECT_EQ(_build_header("read", "", {"x"}, std::nullopt), "[read] [x]");
  EXPECT_EQ(_build_header("meeting-note", "T", {"x", "y"}, "[attendees: A]"), "T [meeting-note] [x, y] [attendees: A]");
}

}  // namespace
}  // namespace zoral::kg
