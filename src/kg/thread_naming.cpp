// The naming pass, one naming with its request and stored reply, and the rename test (see
// thread_naming.hpp).
#include "kg/thread_naming.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "ai/proxy_client.hpp"
#include "kg/retry_service.hpp"
#include "kg/state.hpp"
#include "log/log.hpp"
#include "utils/stored_time.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"
#include "utils/outside_json.hpp"

namespace zoral::kg {
namespace {

using database::Connection;

// Gives threads their names by sending the cloud service a compact request and writing the reply
// to kg_threads. name_threads_needing_naming drives a pass: it checks the switch once and the
// budget before each naming, lets _name_single_thread gather, ask and store on a separate
// connection, then records the tokens on the caller's connection. Failures go to the retry
// service, and a counter on the thread's row tracks them. Each stored name also saves the top
// entities of that moment, which _should_rename later compares with the community's current ones.
auto thread_naming_logger() { return log::get("zoral.kg"); }

constexpr std::size_t kRecentSummaries = 5;
constexpr std::size_t kSummaryChars = 200;
constexpr std::size_t kMaxErrorChars = 500;

// The replace handler swaps invalid UTF-8 for the replacement character; with the default handler,
// dump would throw on such text.
std::string dump(const nlohmann::json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string texts_json(const std::vector<std::string>& ids) { return dump(nlohmann::json(ids)); }

// The text that stands for one live item in the naming request, or nothing.
std::optional<std::string> summary_text(Connection& connection, const std::string& content_type,
                                        const std::string& content_id) {
  // nullif turns an empty summary into NULL, so coalesce falls back to the title or name. Tasks
  // and events have no summary to prefer.
  static const std::array<std::pair<std::string_view, std::string_view>, 5> queries = {{
      {"note", "SELECT coalesce(nullif(ai_summary_short, ''), title) FROM notes WHERE id = ? AND is_deleted = 0"},
      {"read", "SELECT coalesce(nullif(ai_summary_short, ''), title) FROM reads WHERE id = ? AND is_deleted = 0"},
      {"find", "SELECT coalesce(nullif(summary, ''), name) FROM finds WHERE id = ? AND is_deleted = 0"},
      {"task", "SELECT text FROM tasks WHERE id = ? AND is_deleted = 0"},
      {"event", "SELECT title FROM google_calendar_events WHERE id = ?"},
  }};
  const auto query = std::ranges::find(queries, content_type, &std::pair<std::string_view, std::string_view>::first);
  // An unknown content type yields no text instead of an error, so the caller simply moves on to
  // the next item.
  if (query == queries.end()) return std::nullopt;
  std::optional<std::string> text;
  connection.for_each_row(query->second, {content_id}, [&](const database::RowView& row) {
    // A NULL or empty text leaves the result unset, the same outcome as a deleted or missing item.
    // Cutting by code points keeps a multi-byte character whole.
    if (!row.is_null(0) && !row.text(0).empty()) text = std::string(utils::truncate_code_points(row.text(0), kSummaryChars));
  });
  return text;
}

// Texts of the thread's latest dated items (twice as many rows read as texts wanted).
std::vector<std::string> recent_summaries(Connection& connection, const std::string& thread_id) {
  // IS NULL gives 0 for a readable date and 1 otherwise, so dated rows come first and undated ones
  // last. Within the dated rows the newest leads, and rowid settles equal instants.
  static const std::string query =
      "SELECT content_type, content_id FROM kg_thread_content WHERE thread_id = ? ORDER BY " +
      utils::stored_instant_sql("content_date", utils::Offsetless::local) + " IS NULL, " +
      utils::stored_instant_sql("content_date", utils::Offsetless::local) + " DESC, rowid LIMIT ?";
  std::vector<std::string> texts;
  // The surplus makes up for items that turn out deleted or without text: of 10 rows read, 5 may
  // drop out and the list is still full. If 7 drop out, only 3 texts are sent; no further rows are
  // fetched.
  for (const auto& row : connection.query(query, {thread_id, static_cast<std::int64_t>(2 * kRecentSummaries)})) {
    if (texts.size() == kRecentSummaries) break;
    if (auto text = summary_text(connection, row["content_type"].as_text(), row["content_id"].as_text()))
      texts.push_back(std::move(*text));
  }
  return texts;
}

std::vector<std::string> thread_entity_ids(Connection& connection, const std::string& thread_id) {
  std::vector<std::string> ids;
  for (const auto& row : connection.query("SELECT entity_id FROM kg_thread_entities WHERE thread_id = ?", {thread_id}))
    ids.push_back(row["entity_id"].as_text());
  return ids;
}

std::optional<ai::CloudJson> call_naming_api(Connection& connection, const std::string& thread_id) {
  ai::ThreadNamingRequest request;
  for (const auto& row : connection.query(
           "SELECT e.name, e.entity_type, e.mention_count FROM kg_thread_entities te"
           " JOIN kg_entities e ON e.id = te.entity_id WHERE te.thread_id = ?"
           " ORDER BY e.mention_count DESC, e.rowid LIMIT ?",
           {thread_id, static_cast<std::int64_t>(TOP_N_ENTITIES_FOR_RENAME)}))
    request.top_entities.push_back({row["name"].as_text(), row["entity_type"].as_text(),
                                    static_cast<int>(row["mention_count"].as_int())});
  // Without entities there is nothing to name the thread by, so the cloud is not called and no
  // tokens are spent.
  if (request.top_entities.empty()) return std::nullopt;
  request.recent_summaries = recent_summaries(connection, thread_id);
  if (const auto thread = connection.query_one(
          "SELECT name, first_activity_at, last_activity_at FROM kg_threads WHERE id = ?", {thread_id})) {
    request.time_range_start = thread->text("first_activity_at").value_or("");
    request.time_range_end = thread->text("last_activity_at").value_or("");
    // The placeholder name is held back, so the service is not told that an unnamed thread had a
    // previous name.
    if (const auto name = thread->text("name"); name && *name != UNNAMED_THREAD) request.previous_name = name;
  }
  for (const auto& row : connection.query(
           "SELECT DISTINCT content_type FROM kg_thread_content WHERE thread_id = ? ORDER BY content_type", {thread_id}))
    request.content_types.push_back(row["content_type"].as_text());
  return ai::get_proxy_client().name_thread(request);
}

// The reply's member as clean text of at most `max_chars` code points, or nothing.
std::optional<std::string> clean_text(const ai::CloudJson& reply, const char* member, std::size_t max_chars) {
  const auto found = reply.find(member);
  if (found == reply.end() || !found->is_string()) return std::nullopt;
  // Control characters go before trimming, so spaces they enclosed are trimmed as well. A member
  // made up only of such characters counts as absent, just like a missing or non-string one.
  auto text = utils::trim(utils::strip_control_characters(found->get<std::string>()));
  if (text.empty()) return std::nullopt;
  return std::string(utils::truncate_code_points(text, max_chars));
}

// Parsing runs with exceptions off: absent or malformed text gives a discarded value, which is no
// array, and so an empty list. Entries that are not strings are skipped.
std::vector<std::string> text_list(const std::optional<std::string>& stored) {
  const auto list = nlohmann::json::parse(stored.value_or(""), nullptr, false);
  std::vector<std::string> names;
  if (list.is_array())
    for (const auto& name : list)
      if (name.is_string()) names.push_back(name.get<std::string>());
  return names;
}

void store_thread_name(Connection& connection, const std::string& thread_id, const ai::CloudJson& reply) {
  // The name is mandatory and checked before anything is written, so an unusable reply leaves the
  // row untouched. The description is optional, and the UPDATE below overwrites the old one even
  // when the reply carries none.
  const auto name = clean_text(reply, "name", MAX_THREAD_NAME_CHARS);
  if (!name) throw ThreadNamingError("Naming reply carried no usable name");
  const auto thread = connection.query_one("SELECT name, previous_names_json FROM kg_threads WHERE id = ?", {thread_id});
  // The thread may have been deleted while the service was answering. Returning quietly lets the
  // caller still receive the reply, so its tokens are recorded.
  if (!thread) return;
  // An unnamed thread's earlier names stay as stored.
  auto previous = thread->text("previous_names_json");
  if (const auto current = thread->text("name"); current && !current->empty() && *current != UNNAMED_THREAD) {
    auto names = text_list(previous);
    names.push_back(*current);
    // The newest name sits at the end, so the surplus is cut from the front. With 5 stored names A
    // to E and the current name F, the list grows to 6, A is dropped and B to F remain.
    if (names.size() > MAX_PREVIOUS_NAMES) names.erase(names.begin(), names.end() - MAX_PREVIOUS_NAMES);
    previous = texts_json(names);
  }
  // Saved as the baseline for _should_rename. It comes from the entities stored on the thread now,
  // so a later community is measured against what this name was based on.
  const auto top = _get_top_entities(connection, thread_entity_ids(connection, thread_id), TOP_N_ENTITIES_FOR_RENAME);
  connection.execute(
      "UPDATE kg_threads SET name = ?, description = ?, renamed_at = strftime('%Y-%m-%d %H:%M:%S', 'now'),"
      " previous_names_json = ?, top_entities_at_naming = ? WHERE id = ?",
      {*name, clean_text(reply, "description", MAX_THREAD_DESCRIPTION_CHARS), previous, texts_json(top), thread_id});
  thread_naming_logger()->info("Named thread {}: '{}'", thread_id, *name);
}

// A failed naming goes to the retry service, when there is one; a failure to count it costs only
// the retry (the sweep of unnamed threads offers the thread again).
void hand_to_retry(const std::string& thread_id, const std::string& error) {
  thread_naming_logger()->warn("Thread naming failed for {}: {}", thread_id, error);
  const auto retries = get_kg_retry_service();
  if (!retries) return;
  // This runs inside the exception handlers of the naming loop; an exception escaping from here
  // would end the whole pass and leave the remaining threads untried.
  try {
    retries->schedule_thread_naming_retry(thread_id, error);
  } catch (const std::exception& failure) {
    thread_naming_logger()->error("Could not schedule the naming retry of {}: {}", thread_id, failure.what());
  }
}

// A missing or unreadable time means no cooldown. The comparison is strict: a thread named 23
// hours ago is still protected, one named exactly 24 hours ago is not.
bool within_cooldown(const std::optional<std::string>& renamed_at) {
  if (!renamed_at) return false;
  const auto instant = utils::stored_instant(*renamed_at, utils::Offsetless::utc);  // the database clock
  return instant && std::chrono::system_clock::now() - *instant < std::chrono::hours(RENAME_COOLDOWN_HOURS);
}

}  // namespace

// The ids travel as one JSON array in a single parameter, so a large community needs no long list
// of placeholders. Repeated ids count once, and rowid breaks ties between equal mention counts,
// which keeps the result stable between calls.
std::vector<std::string> _get_top_entities(Connection& connection, const std::vector<std::string>& entity_ids,
                                           std::size_t n) {
  if (entity_ids.empty()) return {};
  std::vector<std::string> top;
  for (const auto& row : connection.query(
           "SELECT id FROM kg_entities WHERE id IN (SELECT value FROM json_each(?))"
           " ORDER BY mention_count DESC, rowid LIMIT ?",
           {texts_json(entity_ids), static_cast<std::int64_t>(n)}))
    top.push_back(row["id"].as_text());
  return top;
}

bool _should_rename(Connection& connection, const std::string& thread_id, const std::set<std::string>& stored_entities,
                    const Community& community_entities) {
  const auto thread =
      connection.query_one("SELECT renamed_at, top_entities_at_naming FROM kg_threads WHERE id = ?", {thread_id});
  // The cooldown comes first, so a recently named thread costs one query and none of the entity
  // ranking.
  if (thread && within_cooldown(thread->text("renamed_at"))) return false;
  auto old_top = text_list(thread ? thread->text("top_entities_at_naming") : std::nullopt);
  if (old_top.empty())
    old_top = _get_top_entities(connection, {stored_entities.begin(), stored_entities.end()}, TOP_N_ENTITIES_FOR_RENAME);
  const auto new_top = _get_top_entities(connection, community_entities, TOP_N_ENTITIES_FOR_RENAME);
  const auto shared = std::ranges::count_if(new_top, [&](const std::string& id) {
    return std::ranges::find(old_top, id) != old_top.end();
  });
  // With old top A B C D E, a new top of A B C X Y shares 3 and keeps the name, while A B X Y Z
  // shares 2 and asks for a new one. A community with fewer than three known entities cannot reach
  // 3, so outside the cooldown it answers true.
  return shared < 3;
}

std::optional<ai::CloudJson> _name_single_thread(const database::ConnectionFactory& factory,
                                                 const std::string& thread_id) {
  const auto connection = factory();
  auto reply = call_naming_api(*connection, thread_id);
  if (!reply) return std::nullopt;
  // Opened only once the reply is in, so no transaction stays open during the network call. The
  // history, the new name and the baseline are then written together.
  database::Transaction transaction(*connection);
  store_thread_name(*connection, thread_id, *reply);
  transaction.commit();
  return reply;
}

void name_threads_needing_naming(Connection& connection, const std::vector<ThreadAction>& actions,
                                 const database::ConnectionFactory& factory) {
  const database::ConnectionFactory open = factory ? factory : database::ConnectionFactory(database::get_connection);
  // A created thread's action has an id only after apply_thread_actions has filled it in, so this
  // pass must come later. Checking for work first also spares the settings queries when there is
  // none.
  const bool any = std::ranges::any_of(actions, [](const ThreadAction& a) { return a.needs_naming && a.thread_id; });
  if (!any || !is_cloud_allowed(connection)) return;
  std::size_t attempted = 0;
  for (const auto& action : actions) {
    if (!action.needs_naming || !action.thread_id) continue;
    // Attempts are counted, not successes: a failed naming and a thread without entities use up a
    // place too, which bounds the length of the pass.
    if (attempted == MAX_NAMINGS_PER_PASS) {
      thread_naming_logger()->info("Named {} threads in this pass, the rest wait for the next", attempted);
      break;
    }
    // Asked anew for each thread, because record_usage below adds the cost of each named thread to
    // today's total and the next check must see it.
    if (!has_budget(connection, "background")) {
      thread_naming_logger()->info("Budget exhausted, deferring thread naming");
      break;
    }
    ++attempted;
    try {
      if (const auto reply = _name_single_thread(open, *action.thread_id))
        record_usage(connection, naming_tokens_used(*reply), "thread_naming");
    } catch (const ai::ProxyConnectionError& error) {
      // An unreachable service would fail for each remaining thread as well, so the pass stops
      // after handing over this one. The general handler below gives up only its own thread and
      // carries on.
      hand_to_retry(*action.thread_id, error.what());
      thread_naming_logger()->warn("Cloud service out of reach, thread naming pass ended");
      break;
    } catch (const std::exception& error) {
      hand_to_retry(*action.thread_id, error.what());
    }
  }
}

std::optional<NamingFailure> count_thread_naming_failure(Connection& connection, const std::string& thread_id,
                                                         const std::string& error) {
  database::Transaction transaction(connection);
  // The increment happens inside SQL, so two failures counted at the same time both add up. For a
  // deleted thread the UPDATE changes nothing and the query below finds no row.
  connection.execute(
      "UPDATE kg_threads SET naming_retry_count = naming_retry_count + 1, naming_last_error = ? WHERE id = ?",
      {std::string(utils::truncate_code_points(error, kMaxErrorChars)), thread_id});
  transaction.commit();
  const auto row = connection.query_one("SELECT naming_retry_count, renamed_at FROM kg_threads WHERE id = ?", {thread_id});
  if (!row) return std::nullopt;
  return NamingFailure{static_cast<int>((*row)["naming_retry_count"].as_int()), row->text("renamed_at")};
}

// Selecting and resetting share one transaction, and a reset counter drops below any positive
// min_count, so the next call does not return the same threads. Oldest threads come first, leaving
// the rest for later calls. created_at is compared as text, so the cutoff must be written in the
// column's format.
std::vector<std::pair<std::string, std::optional<std::string>>> take_exhausted_thread_namings(
    Connection& connection, int min_count, const std::string& cutoff, std::size_t limit) {
  database::Transaction transaction(connection);
  std::vector<std::pair<std::string, std::optional<std::string>>> taken;
  for (const auto& row : connection.query(
           "SELECT id, renamed_at FROM kg_threads WHERE status = 'active' AND naming_retry_count >= ?"
           " AND created_at >= ? ORDER BY created_at, rowid LIMIT ?",
           {min_count, cutoff, static_cast<std::int64_t>(limit)})) {
    taken.emplace_back(row["id"].as_text(), row.text("renamed_at"));
    // This call opens a Transaction while the outer one is still open, so the class has to support
    // nesting.
    clear_thread_naming_failures(connection, taken.back().first);
  }
  transaction.commit();
  return taken;
}

void clear_thread_naming_failures(Connection& connection, const std::string& thread_id) {
  database::Transaction transaction(connection);
  connection.execute("UPDATE kg_threads SET naming_retry_count = 0, naming_last_error = NULL WHERE id = ?", {thread_id});
  transaction.commit();
}

bool naming_retry_wanted(Connection& connection, const std::string& thread_id,
                         const std::optional<std::string>& renamed_at) {
  const auto row = connection.query_one("SELECT status, renamed_at FROM kg_threads WHERE id = ?", {thread_id});
  // renamed_at serves as a version stamp compared as stored text. A thread that had no name time
  // when the retry was scheduled still matches while it has none; any naming since then changes
  // the value and makes the retry moot.
  return row && row->text("status") == "active" && row->text("renamed_at") == renamed_at;
}

std::int64_t naming_tokens_used(const ai::CloudJson& reply) {
  const auto found = reply.find("tokens_used");
  // A value that checked_number rejects also counts as 0, so a malformed count never stops a
  // naming that is already stored.
  return found != reply.end() ? utils::checked_number<std::int64_t>(*found).value_or(0) : 0;
}

}  // namespace zoral::kg
