// Records that list their reply fields (models/reply_fields.hpp): the text written straight from
// the fields, the tree of to_json() and the list reply all read byte for byte as these records'
// replies read before they listed their fields, for a record of each kind holding awkward texts
// and numbers; and a record read from a row through the same list, one kind of field at a time.
// Pure; no I/O.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "models/content/note.hpp"
#include "models/content/task.hpp"
#include "models/integrations/calendar.hpp"
#include "models/meetings/meeting.hpp"
#include "models/reply_fields.hpp"
#include "models/stored_row.hpp"
#include "utils/json_writer.hpp"

namespace zoral::models {
namespace {

// Texts that every writer must treat alike: escapes, control characters, broken and cut UTF-8,
// non-ASCII, and the line separators that JavaScript reads as line ends.
const std::string kAwkward = std::string("ctl \x01\x1f\x7f tab\t quote\" back\\ nul ") + '\0' +
                             " bad \xFF\xC0\x80 Zürich 日本 😀 \xE2\x80\xA8 cut \xE2\x82";

// The text must be one that parse_datetime reads, since its result is dereferenced without a
// check.
utils::DateTime stored_time(const char* text) { return *utils::parse_datetime(text); }

content::NoteWithPeople sample_note() {
  content::Note note;
  note.id = "n-1";
  // The three times cover three forms: without a zone the reply gains a T and no offset, the half
  // second becomes .500000 with +05:30 kept, and +00:00 on deleted_at becomes Z.
  note.created_at = stored_time("2026-01-06 15:30:00");
  note.text = kAwkward;
  note.date = "2026-01-06";
  note.timestamp = stored_time("2026-01-06T15:30:00.5+05:30");
  note.location = "Zürich";
  // This is text that happens to hold JSON, so the reply carries it as a quoted string with its
  // quotes escaped, not as an object.
  note.source_metadata = R"({"k": 1})";
  note.is_pinned = true;
  note.deleted_at = stored_time("2026-01-07T00:00:00+00:00");
  // The first two bytes of a four-byte UTF-8 character: the cut sequence becomes one U+FFFD in the
  // reply, not one per byte.
  note.ai_summary_short = "\xF0\x9F";
  return {note, {{"p-1", "Ann \"A\""}, {"p-2", kAwkward}}};
}

content::TaskWithSubtasks sample_task() {
  content::Task task;
  // The base's order is created_at, updated_at, id, and its fields come before the task's own, so
  // id is third in this reply but first in a note's.
  task.base = {stored_time("2026-01-06T09:00:00+01:00"), std::nullopt, "t-1"};
  task.text = kAwkward;
  task.due_date = "2026-02-01";
  task.priority = "high";
  task.is_completed = true;
  task.completed_at = stored_time("2026-01-08T10:00:00.123456-08:00");
  content::Subtask subtask;
  subtask.base = {std::nullopt, std::nullopt, "s-1"};
  subtask.text = "step\n2";
  subtask.task_id = "t-1";
  // A double cannot hold 9223372036854775807 exactly, so a writer that passed integers through one
  // would change the digits.
  subtask.sort_order = std::numeric_limits<std::int64_t>::max();
  // The counts and the overdue flag are given, not worked out: the flag is true although the
  // subtask has no due date, and the reply must repeat it.
  return {task, {subtask}, 1, 0, true};
}

meetings::MeetingWithDetails sample_meeting() {
  meetings::Meeting meeting;
  meeting.id = "m-1";
  meeting.title = kAwkward;
  // started_at is plain text, so even this cut offset must reach the reply unchanged, whereas a
  // DateTime is written in a normal form.
  meeting.started_at = "2026-01-01T09:00:00+1";
  meeting.duration_seconds = 1e300;
  meeting.processing_status = "completed";
  meeting.detailed_minutes = "## Minutes\r\n- \"x\"";
  meeting.is_deleted = false;
  meetings::MeetingParticipant participant;
  // The lower end of the 64-bit range, where negating the number to print its digits would
  // overflow.
  participant.id = std::numeric_limits<std::int64_t>::min();
  participant.meeting_id = "m-1";
  participant.email = "a@example.com";
  participant.name = kAwkward;
  participant.speaker_label = "0";
  meetings::MeetingSuggestion suggestion;
  suggestion.id = "s-1";
  suggestion.meeting_id = "m-1";
  suggestion.suggestion_type = "task";
  // nlohmann::json sorts its keys, so the reply lists a, big, z although the text has z first. The
  // number is the largest unsigned 64-bit value and would not fit a signed one.
  suggestion.content =
      nlohmann::json::parse(R"({"z": [1, 2.5, null], "a": {"text": "é\u0001"}, "big": 18446744073709551615})");
  suggestion.confidence = 100;
  suggestion.status = "pending";
  return {meeting, {participant}, {suggestion}};
}

integrations::GoogleCalendarEventWithCalendar sample_event() {
  integrations::GoogleCalendarEvent event;
  // The same clock time without and with Z: the reply keeps the difference, since a time without a
  // zone is not written as UTC.
  event.base = {stored_time("2026-01-06 15:30:00"), stored_time("2026-01-06T15:30:00Z"), "e-1"};
  event.title = kAwkward;
  event.start_time = "2026-01-06T10:00:00+01:00";
  event.end_time = "2026-01-06T11:00:00+01:00";
  event.is_all_day = true;
  // Stored JSON text is escaped once more as a string: the \" around the inner a becomes \\\" in
  // the reply.
  event.attendees = R"([{"email": "a@example.com", "display_name": "A \"a\""}])";
  event.html_link = "https://example.com/e?x=1&y=2";
  // A single microsecond must survive with its leading zeros, as .000001.
  event.synced_at = stored_time("2026-01-06T15:30:00.000001+14:00");
  integrations::GoogleCalendarEventWithCalendar listed;
  listed.event = event;
  listed.calendar_name = "Calendar é";
  listed.account_email = "user@example.com";
  return listed;
}

// A row of each storage class: a real with a whole value keeps its ".0", a blob reads as null.
StoredRow sample_stored_row() {
  // The reply has the columns in the order they are set here, so moving a line changes the
  // expected text.
  database::Row row;
  row.set("id", "th-1");
  row.set("name", "Z\u00fcrich \"x\"");
  row.set("description", nullptr);
  row.set("intensity_score", 3.0);
  row.set("relevance", 0.1);
  row.set("content_count", std::numeric_limits<std::int64_t>::max());
  row.set("payload", database::Blob{1, 2});
  return {row};
}

// Compares three ways of writing with one expected text. The list holds the record twice, so a
// writer that forgot the comma or carried state from one record into the next would show.
template <class Record>
void expect_reply(const Record& record, const std::string& before) {
  EXPECT_EQ(record_text(record), before);
  EXPECT_EQ(utils::reply_text(record.to_json()), before);
  EXPECT_EQ(records_text(std::vector<Record>{record, record}), "[" + before + "," + before + "]");
}

TEST(ReplyFields, EachRecordReadsAsItsReplyReadBefore) {
  expect_reply(sample_note(),
      "{\"id\":\"n-1\",\"created_at\":\"2026-01-06T15:30:00\",\"updated_at\":null,\"text\":\"ctl \\u0001\\u"
      "001f\177 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275\357\277\275\357\277\275 Z\303\274ric"
      "h \346\227\245\346\234\254 \360\237\230\200 \342\200\250 cut \357\277\275\",\"title\":null,\"date\":"
      "\"2026-01-06\",\"timestamp\":\"2026-01-06T15:30:00.500000+05:30\",\"duration\":null,\"location\":\"Z"
      "\303\274rich\",\"type\":null,\"source\":\"manual\",\"source_id\":null,\"source_metadata\":\"{\\\"k\\"
      "\": 1}\",\"summary\":null,\"parent_note_id\":null,\"folder_id\":null,\"linked_event_id\":null,\"meet"
      "ing_id\":null,\"is_pinned\":true,\"is_archived\":false,\"is_deleted\":false,\"deleted_at\":\"2026-01"
      "-07T00:00:00Z\",\"ai_summary_short\":\"\357\277\275\",\"people\":[{\"id\":\"p-1\",\"name\":\"Ann \\"
      "\"A\\\"\"},{\"id\":\"p-2\",\"name\":\"ctl \\u0001\\u001f\177 tab\\t quote\\\" back\\\\ nul \\u0000 b"
      "ad \357\277\275\357\277\275\357\277\275 Z\303\274rich \346\227\245\346\234\254 \360\237\230\200 \342"
      "\200\250 cut \357\277\275\"}]}");
  expect_reply(sample_task(),
      "{\"created_at\":\"2026-01-06T09:00:00+01:00\",\"updated_at\":null,\"id\":\"t-1\",\"text\":\"ctl \\u0"
      "001\\u001f\177 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275\357\277\275\357\277\275 Z\303"
      "\274rich \346\227\245\346\234\254 \360\237\230\200 \342\200\250 cut \357\277\275\",\"description\":n"
      "ull,\"due_date\":\"2026-02-01\",\"due_time\":null,\"is_all_day\":true,\"priority\":\"high\",\"list_i"
      "d\":null,\"type\":null,\"note_id\":null,\"recurrence_rule\":null,\"is_completed\":true,\"completed_a"
      "t\":\"2026-01-08T10:00:00.123456-08:00\",\"is_current\":true,\"is_archived\":false,\"is_deleted\":fa"
      "lse,\"deleted_at\":null,\"subtasks\":[{\"created_at\":null,\"updated_at\":null,\"id\":\"s-1\",\"text"
      "\":\"step\\n2\",\"due_date\":null,\"due_time\":null,\"task_id\":\"t-1\",\"is_completed\":false,\"com"
      "pleted_at\":null,\"sort_order\":9223372036854775807}],\"subtask_count\":1,\"completed_subtask_count"
      "\":0,\"has_overdue_subtasks\":true}");
  expect_reply(sample_meeting(),
      "{\"id\":\"m-1\",\"calendar_event_id\":null,\"title\":\"ctl \\u0001\\u001f\177 tab\\t quote\\\" back"
      "\\\\ nul \\u0000 bad \357\277\275\357\277\275\357\277\275 Z\303\274rich \346\227\245\346\234\254 "
      "\360\237\230\200 \342\200\250 cut \357\277\275\",\"suggested_title\":null,\"started_at\":\"2026-01-0"
      "1T09:00:00+1\",\"ended_at\":null,\"duration_seconds\":1e+300,\"processing_status\":\"completed\",\"p"
      "rocessing_error\":null,\"transcript\":null,\"executive_summary\":null,\"detailed_minutes\":\"## Minu"
      "tes\\r\\n- \\\"x\\\"\",\"user_notes\":null,\"audio_file_path\":null,\"source_app\":null,\"created_at"
      "\":null,\"updated_at\":null,\"is_deleted\":false,\"participants\":[{\"id\":-9223372036854775808,\"me"
      "eting_id\":\"m-1\",\"email\":\"a@example.com\",\"name\":\"ctl \\u0001\\u001f\177 tab\\t quote\\\" ba"
      "ck\\\\ nul \\u0000 bad \357\277\275\357\277\275\357\277\275 Z\303\274rich \346\227\245\346\234\254 "
      "\360\237\230\200 \342\200\250 cut \357\277\275\",\"is_organizer\":false,\"speaker_label\":\"0\",\"id"
      "entification_confidence\":null,\"identification_evidence\":null}],\"suggestions\":[{\"id\":\"s-1\","
      "\"meeting_id\":\"m-1\",\"suggestion_type\":\"task\",\"content\":{\"a\":{\"text\":\"\303\251\\u0001\""
      "},\"big\":18446744073709551615,\"z\":[1,2.5,null]},\"confidence\":100,\"status\":\"pending\",\"respo"
      "nded_at\":null,\"created_at\":null}]}");
  expect_reply(sample_event(),
      "{\"created_at\":\"2026-01-06T15:30:00\",\"updated_at\":\"2026-01-06T15:30:00Z\",\"id\":\"e-1\",\"tit"
      "le\":\"ctl \\u0001\\u001f\177 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275\357\277\275\357"
      "\277\275 Z\303\274rich \346\227\245\346\234\254 \360\237\230\200 \342\200\250 cut \357\277\275\",\"d"
      "escription\":null,\"location\":null,\"start_time\":\"2026-01-06T10:00:00+01:00\",\"end_time\":\"2026"
      "-01-06T11:00:00+01:00\",\"start_timezone\":null,\"end_timezone\":null,\"is_all_day\":true,\"google_e"
      "vent_id\":null,\"calendar_id\":null,\"recurring_event_id\":null,\"recurrence_rule\":null,\"meeting_t"
      "ype\":null,\"meeting_link\":null,\"attendees\":\"[{\\\"email\\\": \\\"a@example.com\\\", \\\"display"
      "_name\\\": \\\"A \\\\\\\"a\\\\\\\"\\\"}]\",\"organizer_email\":null,\"organizer_name\":null,\"status"
      "\":\"confirmed\",\"visibility\":\"default\",\"source\":\"google\",\"etag\":null,\"html_link\":\"http"
      "s://example.com/e?x=1&y=2\",\"synced_at\":\"2026-01-06T15:30:00.000001+14:00\",\"calendar_name\":\"C"
      "alendar \303\251\",\"calendar_color\":null,\"account_email\":\"user@example.com\"}");
  expect_reply(sample_stored_row(),
      "{\"id\":\"th-1\",\"name\":\"Z\303\274rich \\\"x\\\"\",\"description\":null,\"intensity_score\":3.0,"
      "\"relevance\":0.1,\"content_count\":9223372036854775807,\"payload\":null}");
}

// A list's text is laid out from its first record's size, but a huge first record must not claim
// the count times its size.
TEST(ReplyFields, AListClaimsRoomFromItsFirstRecordUpToTheCap) {
  // The first record is about 1 MiB and the other 999 take 16 characters each, so the list is
  // about 1.07 million characters, while a thousand times the first size would be over a billion.
  std::vector<StoredRow> rows(1000);
  for (auto& row : rows) row.row.set("text", "short");
  rows.front().row.set("text", std::string(1 << 20, 'a'));
  const std::string text = records_text(rows);
  EXPECT_TRUE(text.starts_with(R"([{"text":"aaa)"));
  EXPECT_TRUE(text.ends_with(R"("},{"text":"short"}])"));
  // Twice the length allows for a string that grows by doubling; the constant covers a list whose
  // room was claimed ahead.
  EXPECT_LE(text.capacity(), std::max(2 * text.size(), kListRoomClaimedAhead));
}

// A record with a field of each kind that a row is read into, one of them spliced in.
struct Stamp {
  std::optional<utils::DateTime> at;

  template <class Fields>
  void fields(Fields& out) const {
    out("at", at);
  }
};

// The defaults of name and rank differ from the values the cases store, so a kept default can be
// told from a value read. note and minutes start filled to show that NULL empties them instead of
// leaving them alone.
struct RowSample {
  std::string name = "unnamed";
  std::int64_t rank = 3;
  bool shown = true;
  std::optional<std::string> note = "default note";
  std::optional<std::int64_t> minutes = 99;
  Stamp stamp;

  // Each call returns something that takes the next one, so the calls chain. splice adds the
  // Stamp's at beside the others, as a column of the same row and not as a nested object.
  template <class Fields>
  void fields(Fields& out) const {
    out("name", name)("rank", rank)("shown", shown)("note", note)("minutes", minutes).splice(stamp);
  }
};

// A name left out of the pairs is a missing column, which differs from one set to NULL: for rank
// the first throws and the second keeps the default.
database::Row row_of(const std::vector<std::pair<std::string, database::Value>>& columns) {
  database::Row row;
  for (const auto& [name, value] : columns) row.set(name, value);
  return row;
}

TEST(RecordFromRow, EachKindOfFieldReadsItsColumn) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, database::Value>> columns;
    std::string name;
    std::int64_t rank;
    bool shown;
    std::optional<std::string> note;
    std::optional<std::int64_t> minutes;
    bool stamped;
  };
  // The third case separates empty from absent: "" and 0 are values and replace the defaults, and
  // note holds an empty text and not nullopt. It also shows that a flag is true for 2, not just
  // for 1.
  const Case cases[] = {
      {"every column holds a value",
       {{"name", "Ann"}, {"rank", 7}, {"shown", 0}, {"note", "n"}, {"minutes", 12}, {"at", "2026-01-06T15:30:00Z"}},
       "Ann", 7, false, "n", 12, true},
      {"NULL keeps a text's and a number's default, is a false flag and empties an optional",
       {{"name", nullptr}, {"rank", nullptr}, {"shown", nullptr}, {"note", nullptr}, {"minutes", nullptr}, {"at", nullptr}},
       "unnamed", 3, false, std::nullopt, std::nullopt, false},
      {"an optional number stored as text is unknown; a missing time column is no time",
       {{"name", ""}, {"rank", 0}, {"shown", 2}, {"note", ""}, {"minutes", "soon"}},
       "", 0, true, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = record_from_row<RowSample>(row_of(c.columns));
    EXPECT_EQ(record.name, c.name);
    EXPECT_EQ(record.rank, c.rank);
    EXPECT_EQ(record.shown, c.shown);
    EXPECT_EQ(record.note, c.note);
    EXPECT_EQ(record.minutes, c.minutes);
    EXPECT_EQ(record.stamp.at.has_value(), c.stamped);
  }
}

TEST(RecordFromRow, AMissingColumnOrAValueOfAnotherStorageClassThrows) {
  // The edits below go by place: rank is at 1 and the time column at 5, so a reordered list would
  // spoil another column.
  const std::vector<std::pair<std::string, database::Value>> whole = {
      {"name", "Ann"}, {"rank", 7}, {"shown", 1}, {"note", "n"}, {"minutes", 12}, {"at", "2026-01-06T15:30:00Z"}};
  auto without_rank = whole;
  without_rank.erase(without_rank.begin() + 1);
  EXPECT_THROW(record_from_row<RowSample>(row_of(without_rank)), std::out_of_range);
  auto text_rank = whole;
  text_rank[1].second = "seven";
  // rank is not optional, so text in it throws, while the same mistake in the optional minutes
  // reads as no value in the test above.
  EXPECT_THROW(record_from_row<RowSample>(row_of(text_rank)), std::bad_variant_access);
  auto unreadable_time = whole;
  unreadable_time[5].second = "yesterday";
  // No time and a broken time differ: a missing at column gives an empty optional, but text that
  // is not a time is refused.
  EXPECT_THROW(record_from_row<RowSample>(row_of(unreadable_time)), std::invalid_argument);
}

}  // namespace
}  // namespace zoral::models
