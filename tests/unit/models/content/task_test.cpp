// Request records of tasks, subtasks and task lists: stored forms of dates and times, the
// vocabularies and lengths, and the required columns that a partial update may not clear.
// Pure conversions; no files or database.
#include "models/content/task.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "models/content/task_list.hpp"

namespace zoral::models::content {
namespace {

using http::Json;

// The 422 locations of a body that `parse` refuses; empty when it is accepted.
std::vector<Json> refused_keys(const std::function<void(const Json&)>& parse, const Json& body) {
  try {
    parse(body);
  } catch (const http::HttpError& error) {
    // HttpError covers more than validation, so the status is checked here; a refusal with another
    // status fails the test even if its locations match.
    EXPECT_EQ(error.status(), 422);
    std::vector<Json> keys;
    // The whole location is kept, such as ["body", "text"], so a problem reported at the wrong
    // depth is noticed too.
    for (const auto& issue : error.detail()) keys.push_back(issue["loc"]);
    return keys;
  }
  return {};
}

// Missing seconds are filled in and a fraction is widened to six digits, so .25 becomes .250000. Z
// is stored as +00:00, while a time without an offset stays without one.
TEST(TaskRecords, TimesAndDatesTakeTheirStoredForm) {
  EXPECT_EQ(TaskCreate::parse({{"text", "t"}, {"due_time", "14:30"}}).due_time, "14:30:00");
  EXPECT_EQ(TaskCreate::parse({{"text", "t"}, {"due_time", "14:30:05.25+02:00"}}).due_time, "14:30:05.250000+02:00");
  EXPECT_EQ(TaskCreate::parse({{"text", "t"}, {"due_time", "07:00:00Z"}}).due_time, "07:00:00+00:00");
  EXPECT_EQ(TaskCreate::parse({{"text", "t"}, {"due_date", "2026-02-28"}}).due_date, "2026-02-28");
  EXPECT_EQ(TaskUpdate::parse({{"due_time", "08:15"}}).due_time.value(), "08:15:00");
}

// Holding the parse call as a function lets one table mix records of different types. The key is
// the last part of the location expected in the answer.
struct RefusedBody {
  const char* name;
  std::function<void(const Json&)> parse;
  Json body;
  Json key;
};

TEST(TaskRecords, BadValuesAndNullsOfRequiredColumnsAnswer422) {
  auto task_create = [](const Json& b) { TaskCreate::parse(b); };
  auto task_update = [](const Json& b) { TaskUpdate::parse(b); };
  auto subtask_update = [](const Json& b) { SubtaskUpdate::parse(b); };
  auto list_create = [](const Json& b) { TaskListCreate::parse(b); };
  auto list_update = [](const Json& b) { TaskListUpdate::parse(b); };
  // An update may leave out text or priority, but a null for them is refused, because it would
  // clear a column that needs a value. 2026-02-30 has the right shape and is refused because there
  // is no such day. An empty body for a new task reports text alone, so that is the only key a
  // task must have.
  const RefusedBody cases[] = {
      {"missing text", task_create, Json::object(), "text"},
      {"priority outside the vocabulary", task_create, {{"text", "t"}, {"priority", "urgent"}}, "priority"},
      {"malformed date", task_create, {{"text", "t"}, {"due_date", "2026-02-30"}}, "due_date"},
      {"malformed time", task_create, {{"text", "t"}, {"due_time", "25:00"}}, "due_time"},
      {"text of the wrong type", task_create, {{"text", 5}}, "text"},
      {"null text", task_update, {{"text", nullptr}}, "text"},
      {"null all-day flag", task_update, {{"is_all_day", nullptr}}, "is_all_day"},
      {"null priority", task_update, {{"priority", nullptr}}, "priority"},
      {"null subtask text", subtask_update, {{"text", nullptr}}, "text"},
      {"null subtask position", subtask_update, {{"sort_order", nullptr}}, "sort_order"},
      {"missing postpone day", [](const Json& b) { TaskPostpone::parse(b); }, {{"reason", "r"}}, "new_date"},
      {"missing subtask ids", [](const Json& b) { SubtaskReorder::parse(b); }, Json::object(), "subtask_ids"},
      {"empty list name", list_create, {{"name", ""}}, "name"},
      {"list name of 101 characters", list_create, {{"name", std::string(101, 'n')}}, "name"},
      {"colour outside the accents", list_create, {{"name", "n"}, {"color", "red"}}, "color"},
      {"null list name", list_update, {{"name", nullptr}}, "name"},
      {"null list colour", list_update, {{"color", nullptr}}, "color"},
      {"null list position", list_update, {{"sort_order", nullptr}}, "sort_order"},
      {"empty list ids", [](const Json& b) { TaskListReorder::parse(b); }, {{"list_ids", Json::array()}}, "list_ids"},
  };
  // The full list of locations is compared, so a second, unexpected problem in a body fails the
  // case as well.
  for (const auto& refused : cases)
    EXPECT_EQ(refused_keys(refused.parse, refused.body), std::vector<Json>{Json::array({"body", refused.key})})
        << refused.name;
}

TEST(TaskRecords, NullsOfOptionalColumnsAreSentAsNull) {
  // A null description or list_id is kept as an explicit null, which differs from text, a key that
  // was not sent and is not present. The unknown key is ignored.
  auto update = TaskUpdate::parse({{"description", nullptr}, {"list_id", nullptr}, {"unknown", 1}});
  EXPECT_TRUE(update.description.is_null());
  EXPECT_TRUE(update.list_id.is_null());
  EXPECT_FALSE(update.text.present());
}

TEST(TaskRecords, ListNamesCountCharactersNotBytes) {
  // é takes two bytes in UTF-8, so this name has 100 characters in 200 bytes. It is accepted,
  // which a limit counted in bytes would not allow.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "é";
  EXPECT_EQ(TaskListCreate::parse({{"name", hundred}}).name, hundred);
  // One more é makes 101 characters, and the name is refused with a single problem.
  EXPECT_EQ(refused_keys([](const Json& b) { TaskListCreate::parse(b); }, {{"name", hundred + "é"}}).size(), 1u);
}

}  // namespace
}  // namespace zoral::models::content
