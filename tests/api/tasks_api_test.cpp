// /api/tasks and /api/task-lists through the real server: status codes, route order of the
// fixed paths, reply shapes, and the 404 and 422 answers.
// Runs zoral-backend as a child with its data in a temporary home.
#include <gtest/gtest.h>

#include <vector>

#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Drives the tasks and task-lists routes of one back-end process that starts before the first case
// and is deleted after the last. Cases go through call(), which checks the status and hands back
// the parsed reply, so ids from one reply feed the next request. Records made by one case are
// still there for the next, so cases mostly address their own by id. The life-cycle case reads the
// first entry of two task lists and relies on no other task sorting ahead of its own.
class TasksApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend = new BackendProcess(); }
  static void TearDownTestSuite() {
    delete backend;
    backend = nullptr;
  }
  static inline BackendProcess* backend = nullptr;

  // Sends the request, checks the status and answers the reply body as JSON (null when empty).
  static Json call(const std::string& method, const std::string& path, long status, const Json& body = nullptr) {
    // A null body is sent as an empty one, so a case that wants an empty object must pass
    // Json::object(). For GET the body argument is not used at all.
    auto reply = method == "GET" ? backend->get(path) : backend->send(method, path, body.is_null() ? "" : body.dump());
    // The check does not stop the case: a wrong status is reported together with the reply body,
    // and the caller still gets whatever came back.
    EXPECT_EQ(reply.status, status) << method << " " << path << ": " << reply.body;
    return reply.body.empty() ? Json() : Json::parse(reply.body);
  }
};

TEST_F(TasksApi, TaskAndSubtaskLifeCycle) {
  // The due date has to lie in the past, because the overdue list and has_overdue_subtasks are
  // both checked against it further down.
  Json task = call("POST", "/api/tasks", 201, {{"text", "Buy milk"}, {"due_date", "2026-01-05"}, {"due_time", "14:30"}});
  const std::string id = task["id"];
  EXPECT_EQ(task["due_time"], "14:30:00");
  EXPECT_EQ(task["priority"], "none");
  // A due time alone does not clear is_all_day; the request never set that member.
  EXPECT_EQ(task["is_all_day"], true);

  EXPECT_EQ(call("GET", "/api/tasks/active", 200)[0]["id"], id);
  EXPECT_EQ(call("GET", "/api/tasks/overdue", 200)[0]["id"], id);
  EXPECT_EQ(call("PUT", "/api/tasks/" + id, 200, {{"priority", "high"}})["priority"], "high");
  // From here on the task is completed, yet subtasks can still be added to it and reordered.
  EXPECT_EQ(call("POST", "/api/tasks/" + id + "/complete", 200)["is_completed"], true);

  Json subtask = call("POST", "/api/tasks/" + id + "/subtasks", 201, {{"text", "find the shop"}});
  const std::string subtask_id = subtask["id"];
  // The request named no due date, so the subtask shows the one of its task.
  EXPECT_EQ(subtask["due_date"], "2026-01-05");
  // The path has the word "reorder" where other calls put a subtask id, so a 200 also shows that
  // it was not taken for an id.
  EXPECT_EQ(call("PUT", "/api/tasks/" + id + "/subtasks/reorder", 200, {{"subtask_ids", {subtask_id}}})[0]["id"],
            subtask_id);
  Json details = call("GET", "/api/tasks/" + id + "/details", 200);
  EXPECT_EQ(details["subtask_count"], 1);
  // The subtask carries a past date and was never completed; completing the task beforehand did
  // not settle it.
  EXPECT_EQ(details["has_overdue_subtasks"], true);

  call("DELETE", "/api/tasks/" + id, 204);
  EXPECT_EQ(call("GET", "/api/tasks/" + id + "/subtasks", 404), Json({{"detail", "Task not found"}}));
  // Deleting the task closes the listing under it, but the subtask can still be read by its own
  // id.
  EXPECT_EQ(call("GET", "/api/tasks/" + id + "/subtasks/" + subtask_id, 200)["text"], "find the shop");
}

TEST_F(TasksApi, UnknownIdsAnswerTheirDetail) {
  // This task exists, so in the subtask rows the subtask id is the only unknown one.
  const std::string task = call("POST", "/api/tasks", 201, {{"text", "t"}})["id"];
  struct Missing {
    const char* method;
    std::string path;
    Json body;
    const char* detail;
  };
  // Bodies carry the field their route expects, which leaves the unknown id as the thing to
  // refuse. The two move rows fail for different reasons, an unknown task and an unknown list, and
  // share one detail.
  const Missing cases[] = {
      {"GET", "/api/tasks/nope", nullptr, "Task not found"},
      {"PUT", "/api/tasks/nope", {{"text", "x"}}, "Task not found"},
      {"POST", "/api/tasks/nope/postpone", {{"new_date", "2026-01-01"}}, "Task not found"},
      {"POST", "/api/tasks/nope/complete-with-subtasks", nullptr, "Task not found"},
      {"DELETE", "/api/tasks/nope", nullptr, "Task not found"},
      {"POST", "/api/tasks/nope/subtasks", {{"text", "s"}}, "Task not found"},
      {"GET", "/api/tasks/" + task + "/subtasks/nope", nullptr, "Subtask not found"},
      {"POST", "/api/tasks/" + task + "/subtasks/nope/complete", nullptr, "Subtask not found"},
      {"DELETE", "/api/tasks/" + task + "/subtasks/nope", nullptr, "Subtask not found"},
      {"GET", "/api/task-lists/nope", nullptr, "Task list not found"},
      {"PUT", "/api/task-lists/nope", {{"name", "n"}}, "Task list not found"},
      {"DELETE", "/api/task-lists/nope", nullptr, "Task list not found"},
      {"PUT", "/api/task-lists/move/nope", {{"list_id", nullptr}}, "Task not found or invalid list"},
      {"PUT", "/api/task-lists/move/" + task, {{"list_id", "nope"}}, "Task not found or invalid list"},
  };
  // The whole reply is compared, so an extra member beside detail would fail the row too.
  for (const auto& missing : cases)
    EXPECT_EQ(call(missing.method, missing.path, 404, missing.body), Json({{"detail", missing.detail}})) << missing.path;
}

TEST_F(TasksApi, BadBodiesAndQueriesAnswer422) {
  const std::string task = call("POST", "/api/tasks", 201, {{"text", "t"}})["id"];
  call("POST", "/api/tasks", 422, {{"text", "t"}, {"priority", "urgent"}});
  // An explicit null is refused, while leaving text out is accepted: the life-cycle case updates
  // the priority alone and gets 200.
  call("PUT", "/api/tasks/" + task, 422, {{"text", nullptr}});
  call("GET", "/api/tasks?date=yesterday", 422);
  call("GET", "/api/tasks/active?limit=many", 422);
  call("POST", "/api/tasks/" + task + "/postpone", 422, Json::object());
  // One character over the limit: the case on ordering creates a list with a name of 100 and gets
  // 201.
  call("POST", "/api/task-lists", 422, {{"name", std::string(101, 'n')}});
  call("PUT", "/api/task-lists/reorder", 422, {{"list_ids", Json::array()}});
  // The refused update must have left the stored text as it was.
  EXPECT_EQ(call("GET", "/api/tasks/" + task, 200)["text"], "t");
}

TEST_F(TasksApi, HugeOrNonWholeIntegersAnswer422AndStoreNothing) {
  const std::string list = call("POST", "/api/task-lists", 201, {{"name", "n"}})["id"];
  // The third value is 2^63, one more than the largest signed 64-bit integer; the first two are
  // far outside that range, and 0.5 is in range but not whole.
  for (const Json& sort_order : {Json(1e300), Json(-1e300), Json(9223372036854775808ULL), Json(0.5)}) {
    // A valid new name travels with each bad sort_order, so a partly applied update would show in
    // the name read back at the end.
    const Json reply = call("PUT", "/api/task-lists/" + list, 422, {{"name", "changed"}, {"sort_order", sort_order}});
    EXPECT_TRUE(reply["detail"].is_array()) << sort_order.dump();
  }
  EXPECT_EQ(call("GET", "/api/task-lists/" + list, 200)["name"], "n");
}

TEST_F(TasksApi, ListsOrderMoveAndDelete) {
  Json first = call("POST", "/api/task-lists", 201, {{"name", std::string(100, 'a')}});
  Json second = call("POST", "/api/task-lists", 201, {{"name", "b"}, {"color", "zinc"}});
  EXPECT_EQ(first["task_count"], 0);
  const std::string task = call("POST", "/api/tasks", 201, {{"text", "t"}})["id"];
  EXPECT_EQ(call("PUT", "/api/task-lists/move/" + task, 200, {{"list_id", first["id"]}}), Json({{"success", true}}));
  EXPECT_EQ(call("GET", "/api/task-lists/" + first["id"].get<std::string>(), 200)["task_count"], 1);

  // The suite's other cases share this back end and their lists stay: only these two are looked at.
  std::vector<Json> order;
  // The new order is the reverse of creation, so a reply that ignored the request would not pass.
  for (const Json& list : call("PUT", "/api/task-lists/reorder", 200, {{"list_ids", {second["id"], first["id"]}}}))
    if (list["id"] == first["id"] || list["id"] == second["id"]) order.push_back(list["id"]);
  EXPECT_EQ(order, (std::vector<Json>{second["id"], first["id"]}));

  // Counted just before the deletion, since lists left by other cases make a fixed number
  // unreliable.
  const std::size_t lists = call("GET", "/api/task-lists", 200).size();
  call("DELETE", "/api/task-lists/" + first["id"].get<std::string>(), 204);
  // The task outlives its list and merely loses the link to it.
  EXPECT_TRUE(call("GET", "/api/tasks/" + task, 200)["list_id"].is_null());
  EXPECT_EQ(call("GET", "/api/task-lists", 200).size(), lists - 1);
}

}  // namespace
}  // namespace zoral::test
