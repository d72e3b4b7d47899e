// Activation, marks, budget and the cloud switch of the knowledge graph (see state.hpp).
#include "kg/state.hpp"

#include <algorithm>

#include "kg/constants.hpp"
#include "log/log.hpp"
#include "utils/timezone.hpp"

namespace zoral::kg {
namespace {

using database::Connection;

// Keeps the graph's persistent state in two tables: kg_processing_state with a row per key, and
// kg_api_budget with a row per day. Nothing is cached in memory, so each answer comes from fresh
// queries. The two polling marks share one read path, get_mark, and one write path, store_mark: a
// caller reads a mark, polls the items after it and hands that same mark back when advancing. The
// budget works as a pair, has_budget before a cloud call and record_usage after it.
auto state_logger() { return log::get("zoral.kg"); }

// A missing row or a NULL value equals no text, so an absent setting answers false here. That
// makes the switches opt-out: only a stored "false" turns something off.
bool ai_setting_is(Connection& connection, std::string_view key, std::string_view value) {
  const auto row = connection.query_one("SELECT setting_value FROM ai_settings WHERE setting_key = ?", {key});
  return row && row->text("setting_value") == value;
}

// The settings table stores JSON: false is the text "false".
bool setting_is_false(Connection& connection, std::string_view key) {
  const auto row = connection.query_one("SELECT value FROM settings WHERE key = ?", {key});
  return row && row->text("value") == "false";
}

// Both tables are compared with the exact text, so "False" or "0" in either of them leaves the
// graph on.
bool kg_switched_off(Connection& connection) {
  return ai_setting_is(connection, "kg_enabled", "false") || setting_is_false(connection, "kg_enabled");
}

bool threshold_met(Connection& connection) {
  const auto counts = activation_counts(connection);
  const std::int64_t total = counts.notes + counts.reads + counts.finds + counts.tasks + counts.events;
  int kinds = 0;
  for (const auto count : {counts.notes, counts.reads, counts.finds, counts.tasks, counts.events})
    kinds += count > 0 ? 1 : 0;
  // All three minimums must hold together. With 12 notes, 3 tasks and nothing else, total is 15
  // and kinds is 2, and each number is held against its own constant.
  return counts.notes >= MIN_NOTES_FOR_ACTIVATION && total >= MIN_TOTAL_ITEMS_FOR_ACTIVATION &&
         kinds >= MIN_CONTENT_TYPES_FOR_ACTIVATION;
}

// Compare-and-set in a single UPDATE: the WHERE clause tests the old mark in the same statement
// that writes the new one, so no other writer can slip in between. Type and id are compared too,
// because several items can share one instant. With an empty polled_from.time only the time is
// compared, so a row with a NULL value and a leftover type "note" still matches.
bool store_mark(Connection& connection, std::string_view key, const ContentItem& last, const PollMark& polled_from) {
  database::Transaction transaction(connection);
  // The compared form is get_mark's: an empty time whatever key stayed beside it.
  const auto moved = connection.execute(
      "UPDATE kg_processing_state SET value = ?1, mark_content_type = ?2, mark_content_id = ?3,"
      " updated_at = CURRENT_TIMESTAMP WHERE key = ?4 AND ifnull(value, '') = ?5"
      " AND (?5 = '' OR (ifnull(mark_content_type, '') = ?6 AND ifnull(mark_content_id, '') = ?7))",
      {last.updated_at, last.content_type, last.content_id, key, polled_from.time, polled_from.content_type,
       polled_from.content_id});
  transaction.commit();
  // Zero rows means either that the mark changed meanwhile or that the key has no row; the caller
  // cannot tell which.
  return moved > 0;
}

// A day without a row has used nothing. The date comes from the same utils::today_date that
// record_usage writes with, so both sides agree on when a day turns.
std::int64_t tokens_used_today(Connection& connection) {
  const auto row = connection.query_one("SELECT tokens_used FROM kg_api_budget WHERE date = ?", {utils::today_date()});
  return row ? (*row)["tokens_used"].as_int() : 0;
}

}  // namespace

std::string state_value(Connection& connection, std::string_view key) {
  const auto row = connection.query_one("SELECT value FROM kg_processing_state WHERE key = ?", {key});
  return row ? row->text("value").value_or("") : "";
}

void set_state_value(Connection& connection, std::string_view key, std::string_view value) {
  connection.execute("UPDATE kg_processing_state SET value = ?, updated_at = CURRENT_TIMESTAMP WHERE key = ?",
                     {value, key});
}

ActivationCounts activation_counts(Connection& connection) {
  const auto row = connection.query_one(
      "SELECT (SELECT count(*) FROM notes WHERE is_deleted = 0) AS notes,"
      " (SELECT count(*) FROM reads WHERE is_deleted = 0) AS reads,"
      " (SELECT count(*) FROM finds WHERE is_deleted = 0) AS finds,"
      " (SELECT count(*) FROM tasks WHERE is_deleted = 0) AS tasks,"
      " (SELECT count(*) FROM google_calendar_events) AS events");
  // A SELECT of scalar subqueries without FROM yields exactly one row and count(*) is never NULL,
  // so the row is read without a check.
  return {(*row)["notes"].as_int(), (*row)["reads"].as_int(), (*row)["finds"].as_int(), (*row)["tasks"].as_int(),
          (*row)["events"].as_int()};
}

bool is_kg_activated(Connection& connection) {
  // The latch outranks the checks below: once it is set, neither a switched-off setting nor
  // deleted content turns the answer back to false, and the counting query is spared.
  if (state_value(connection, "kg_activated") == "true") return true;
  if (kg_switched_off(connection) || !threshold_met(connection)) return false;
  database::Transaction transaction(connection);
  connection.execute(
      "UPDATE kg_processing_state SET value = 'true', updated_at = CURRENT_TIMESTAMP WHERE key = 'kg_activated'");
  transaction.commit();
  state_logger()->info("KG activated — content threshold met");
  return true;
}

// Activation plays no part in this answer; a caller that also needs an activated graph must ask
// is_kg_activated as well.
bool is_cloud_allowed(Connection& connection) {
  return !ai_setting_is(connection, "ai_enabled", "false") && !kg_switched_off(connection);
}

// A missing row, NULL columns and an empty time all come back as empty texts. store_mark applies
// the same reading with ifnull, so a mark obtained here can be passed back unchanged.
PollMark get_mark(Connection& connection, std::string_view key) {
  const auto row = connection.query_one(
      "SELECT value, mark_content_type, mark_content_id FROM kg_processing_state WHERE key = ?", {key});
  if (!row) return {};
  PollMark mark{row->text("value").value_or(""), row->text("mark_content_type").value_or(""),
                row->text("mark_content_id").value_or("")};
  // A mark emptied elsewhere (the reset) starts from the beginning, whatever key stayed beside it.
  if (mark.time.empty()) return {};
  return mark;
}

std::string get_content_hwm(Connection& connection) { return get_mark(connection, CONTENT_HWM_KEY).time; }
std::string get_enrichment_hwm(Connection& connection) { return get_mark(connection, ENRICHMENT_HWM_KEY).time; }

bool advance_content_hwm(Connection& connection, const ContentItem& last, const PollMark& polled_from) {
  return store_mark(connection, CONTENT_HWM_KEY, last, polled_from);
}
bool advance_enrichment_hwm(Connection& connection, const ContentItem& last, const PollMark& polled_from) {
  return store_mark(connection, ENRICHMENT_HWM_KEY, last, polled_from);
}

void request_person_notes_relink(Connection& connection) {
  // Replacing the whole row lets repeated requests collapse into one, unlike set_state_value,
  // which can only change a row that is already there.
  connection.execute("INSERT OR REPLACE INTO kg_processing_state (key, value, updated_at) VALUES (?, 'true', CURRENT_TIMESTAMP)",
                     {PERSON_NOTES_RELINK_KEY});
}

bool has_budget(Connection& connection, std::string_view usage_type) {
  const auto limit = usage_type == "interactive" ? DAILY_BUDGET_TOKENS : BACKGROUND_BUDGET_TOKENS;
  // Reaching the limit exactly already refuses. The cost of the coming call is unknown at this
  // point, so the last permitted call may carry the total past the limit.
  return tokens_used_today(connection) < limit;
}

// A first call of 120 tokens creates the row with 120 tokens, 1 call and a breakdown of 120 for
// its type; a second of 80 makes that 200, 2 and 200. The type is quoted inside the JSON path, so
// a dot in it stays part of the name, but a double quote would break the path.
void record_usage(Connection& connection, std::int64_t tokens, std::string_view call_type) {
  database::Transaction transaction(connection);
  // One statement, so concurrent recorders add up under SQLite's lock; the breakdown totals
  // every call type of the day.
  connection.execute(
      "INSERT INTO kg_api_budget (date, tokens_used, calls_count, breakdown_json)"
      " VALUES (?1, ?2, 1, json_object(?3, ?2))"
      " ON CONFLICT (date) DO UPDATE SET tokens_used = tokens_used + ?2, calls_count = calls_count + 1,"
      " breakdown_json = json_set(breakdown_json, '$.\"' || ?3 || '\"',"
      "   coalesce(json_extract(breakdown_json, '$.\"' || ?3 || '\"'), 0) + ?2)",
      {utils::today_date(), tokens, call_type});
  transaction.commit();
}

TodayUsage get_today_usage(Connection& connection) {
  const auto row =
      connection.query_one("SELECT tokens_used, calls_count FROM kg_api_budget WHERE date = ?", {utils::today_date()});
  TodayUsage usage{.tokens_budget = DAILY_BUDGET_TOKENS};
  if (row) {
    usage.tokens_used = (*row)["tokens_used"].as_int();
    usage.calls_count = (*row)["calls_count"].as_int();
  }
  // Usage can exceed the cap by the size of the last call, so the difference is held at zero.
  usage.remaining = std::max<std::int64_t>(0, DAILY_BUDGET_TOKENS - usage.tokens_used);
  return usage;
}

}  // namespace zoral::kg
