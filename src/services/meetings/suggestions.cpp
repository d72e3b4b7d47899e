// Suggestions: storage, responses, and the task or event an acceptance makes. A response is one
// unit of work: the event (made first, since the calendar service commits on its own), the task,
// the new status and the rule are stored together or not at all; a suggestion of another type is
// never applied.
#include "services/meetings/suggestions.hpp"

#include <array>

#include "log/log.hpp"
#include "models/base.hpp"
#include "services/content/tasks.hpp"
#include "utils/ids.hpp"
#include "utils/json.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::meetings {
namespace {

using database::Connection;
using database::Transaction;

// Lists and stores a meeting's suggestions, turns an accepted one into a task or an event, and
// keeps the auto-apply rules. Control meets in respond_to_suggestion: it reads the row, makes the
// event before opening its transaction, then makes the task, writes the new status and saves the
// rule inside it. The task and rule helpers do not commit; they rely on the transaction their
// caller holds. No state is shared but the connection passed in.
constexpr const char* kDefaultTaskText = "Task from meeting";

auto suggestions_logger() { return log::get("zoral.services.meetings"); }

// An action outside the named ones, an empty or misspelt one included, falls through to "skipped"
// and raises no error.
std::string status_for(const std::string& action) {
  if (action == "accept") return "accepted";
  if (action == "not_relevant" || action == "reject") return "not_relevant";
  return "skipped";
}

std::string local_now_without_offset() {
  return utils::format_iso({utils::now_with_timezone().local, std::nullopt});
}

// A missing key, a null and a number come back as the empty string, and so does a key looked up in
// content that is not an object; callers therefore test only for empty.
std::string content_text(const nlohmann::json& content, const char* key) {
  const auto found = content.find(key);
  return found != content.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string task_text(const nlohmann::json& content) {
  // The key order is the priority, and empty texts are passed over: {"title": "", "description":
  // "Call back"} gives "Call back".
  for (const char* key : {"text", "title", "description", "context"})
    if (auto text = content_text(content, key); !text.empty()) return text;
  return kDefaultTaskText;
}

std::string task_description(Connection& connection, const std::string& meeting_id) {
  // Deleted notes are left out, so the link does not lead to one; a meeting without a live note
  // gets the plain sentence.
  const auto note = connection.query_one("SELECT id FROM notes WHERE meeting_id = ? AND is_deleted = 0 LIMIT 1",
                                         {meeting_id});
  if (!note) return "Created from meeting recording";
  return "Created from this [Note](/notes/view/" + (*note)["id"].as_text() + ")";
}

// A work task through the tasks service (indexed and pushed once the response commits).
std::string create_task_from_suggestion(Connection& connection, const MeetingSuggestion& suggestion) {
  models::content::TaskCreate task;
  task.text = task_text(suggestion.content);
  task.description = task_description(connection, suggestion.meeting_id);
  // An absent, null or empty due_date leaves the field unset instead of storing an empty date.
  if (const auto due = content_text(suggestion.content, "due_date"); !due.empty()) task.due_date = due;
  // The assignee is logged but not carried over to the task.
  if (suggestion.content.contains("assignee")) suggestions_logger()->info("Suggested task has an assignee");
  const auto id = content::create_task(connection, task, std::nullopt, utils::new_uuid()).base.id;
  // The type is set in a second statement; the caller's transaction covers both, so no half-made
  // task is committed between them.
  connection.execute("UPDATE tasks SET type = 'work' WHERE id = ?", {id});
  return id;
}

// True only when a row was added: a rule that exists already adds nothing.
bool save_rule(Connection& connection, const std::string& suggestion_type, const std::string& pattern) {
  // A failed insert ends here as a warning and false, so the caller still goes on to commit the
  // task and the new status without the rule.
  try {
    // Type "task" with pattern "follow up" is stored as rule_type "task_from_meeting", described
    // as "Auto-apply task suggestions matching: follow up".
    return connection.execute(
               "INSERT OR IGNORE INTO suggestion_rules (id, rule_type, pattern, description, enabled)"
               " VALUES (?, ?, ?, ?, 1)",
               {utils::new_uuid(), suggestion_type + "_from_meeting", pattern,
                "Auto-apply " + suggestion_type + " suggestions matching: " + pattern}) > 0;
  } catch (const std::exception& error) {
    suggestions_logger()->warn("Failed to create auto-apply rule: {}", error.what());
    return false;
  }
}

}  // namespace

std::vector<MeetingSuggestion> list_suggestions(Connection& connection, const std::string& meeting_id,
                                                const std::optional<std::string>& status) {
  // Suggestions with an equal created_at are ordered by rowid, the later insert first.
  if (status && !status->empty())
    return models::records_from<MeetingSuggestion>(connection.query(
        "SELECT * FROM meeting_suggestions WHERE meeting_id = ? AND status = ? ORDER BY created_at DESC, rowid DESC",
        {meeting_id, *status}));
  return models::records_from<MeetingSuggestion>(connection.query(
      "SELECT * FROM meeting_suggestions WHERE meeting_id = ? ORDER BY created_at DESC, rowid DESC", {meeting_id}));
}

std::vector<std::string> store_suggestions(Connection& connection, const std::string& meeting_id,
                                           const std::vector<NewSuggestion>& suggestions) {
  std::vector<std::string> ids;
  Transaction transaction(connection);
  for (const auto& suggestion : suggestions) {
    // The id is pushed before the insert because the statement binds ids.back(); this also keeps
    // the answer in input order.
    ids.push_back(utils::new_uuid());
    connection.execute(
        "INSERT INTO meeting_suggestions (id, meeting_id, suggestion_type, content, confidence, status)"
        " VALUES (?, ?, ?, ?, ?, 'pending')",
        {ids.back(), meeting_id, suggestion.suggestion_type, utils::dump_spaced_ascii(suggestion.content),
         suggestion.confidence});
  }
  transaction.commit();
  return ids;
}

void delete_suggestions_of(Connection& connection, const std::string& meeting_id) {
  connection.execute("DELETE FROM meeting_suggestions WHERE meeting_id = ?", {meeting_id});
}

std::optional<SuggestionOutcome> respond_to_suggestion(Connection& connection, const std::string& meeting_id,
                                                       const std::string& suggestion_id,
                                                       const models::meetings::SuggestionResponse& response) {
  // Both ids must match, so a suggestion cannot be answered through another meeting.
  const auto row = connection.query_one("SELECT * FROM meeting_suggestions WHERE id = ? AND meeting_id = ?",
                                        {suggestion_id, meeting_id});
  if (!row) return std::nullopt;
  const auto suggestion = MeetingSuggestion::from_row(*row);
  // Accepting a suggestion whose stored status is already "accepted" makes no second task or
  // event, but its response time and any rule are still written.
  const bool applies = response.action == "accept" && suggestion.status != "accepted";
  SuggestionOutcome outcome{false, status_for(response.action), std::nullopt};
  // The event first and outside the transaction: the calendar service calls Google and commits
  // on its own, and the write lock must not wait on the network.
  if (applies && suggestion.suggestion_type == "calendar_event")
    create_event_from_suggestion(connection, meeting_id, suggestion.content, response.event_overrides);
  // Opened after the event step, so an EventNotCreated leaves before anything is written here.
  Transaction transaction(connection);
  if (applies && suggestion.suggestion_type == "task")
    outcome.created_task_id = create_task_from_suggestion(connection, suggestion);
  connection.execute("UPDATE meeting_suggestions SET status = ?, responded_at = ? WHERE id = ?",
                     {outcome.status, local_now_without_offset(), suggestion_id});
  // A rule is saved for whatever action came with it, not just for an acceptance, and takes its
  // type from the stored suggestion.
  if (response.auto_apply_rule)
    outcome.rule_created = save_rule(connection, suggestion.suggestion_type, *response.auto_apply_rule);
  transaction.commit();
  return outcome;
}

std::vector<SuggestionRule> list_rules(Connection& connection) {
  return models::records_from<SuggestionRule>(connection.query(
      "SELECT * FROM suggestion_rules WHERE enabled = 1 ORDER BY created_at DESC, rowid DESC"));
}

bool delete_rule(Connection& connection, const std::string& rule_id) {
  Transaction transaction(connection);
  // The count of removed rows is the answer. Disabled rules, which list_rules hides, can be
  // deleted by id too.
  const bool deleted = connection.execute("DELETE FROM suggestion_rules WHERE id = ?", {rule_id}) > 0;
  transaction.commit();
  return deleted;
}

}  // namespace zoral::services::meetings
