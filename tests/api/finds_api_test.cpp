// /api/finds over HTTP against the real server: reply shapes, route precedence of the fixed
// paths, the status and favourite routes and their errors. Touches a throw-away data folder.
#include <gtest/gtest.h>

#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// A wrong status is recorded without ending the test, and the body is still returned, so a later
// check on a missing field can fail as a consequence of the first. An empty body gives a default
// Json instead of being parsed.
Json call(const BackendProcess& backend, const std::string& method, const std::string& path, int expected_status,
          const std::string& body = "") {
  const auto reply = backend.send(method, path, body);
  EXPECT_EQ(reply.status, expected_status) << method << " " << path << ": " << reply.body;
  return reply.body.empty() ? Json() : Json::parse(reply.body);
}

TEST(FindsApi, RoutesAnswerTheirRecordsAndErrors) {
  BackendProcess backend;
  const Json find = call(backend, "POST", "/api/finds", 201, R"({"name": "Loom", "category": "tools"})");
  EXPECT_EQ(find["status"], "to_try");
  EXPECT_EQ(find["is_favorite"], false);
  EXPECT_TRUE(find["extraction_status"].is_null());
  const std::string id = find["id"];

  // Both words could also stand in the place of an id, and a lookup by id would not give these
  // arrays.
  EXPECT_EQ(call(backend, "GET", "/api/finds/categories", 200), Json::array({"tools"}));
  EXPECT_TRUE(call(backend, "GET", "/api/finds/dates-with-content", 200).is_array());
  // A null name in an update leaves the stored name alone.
  EXPECT_EQ(call(backend, "PUT", "/api/finds/" + id, 200, R"({"name": null, "summary": "s"})")["name"], "Loom");

  const Json row = call(backend, "POST", "/api/finds/" + id + "/status?status=tried", 200);
  EXPECT_TRUE(row["date_tried"].is_string());
  // The status and favourite routes answer the flag as the number 0 or 1, while creation answers
  // false; Json does not treat the two as equal.
  EXPECT_EQ(row["is_favorite"], 0);
  EXPECT_EQ(call(backend, "POST", "/api/finds/" + id + "/status?status=done", 400)["detail"], "Invalid status");
  call(backend, "POST", "/api/finds/" + id + "/status", 422);
  EXPECT_EQ(call(backend, "POST", "/api/finds/" + id + "/favorite", 200)["is_favorite"], 1);
  // The find has no url: the request still succeeds, and the failure is told in the record.
  EXPECT_EQ(call(backend, "POST", "/api/finds/" + id + "/extract", 200)["extraction_status"], "failed");

  call(backend, "POST", "/api/finds", 422, R"({"url": "https://example.org"})");
  // Deletion comes last because the checks after it need an id that no longer exists.
  EXPECT_EQ(call(backend, "DELETE", "/api/finds/" + id, 200), Json({{"success", true}}));
  EXPECT_EQ(call(backend, "GET", "/api/finds/" + id, 404)["detail"], "Find not found");
  call(backend, "POST", "/api/finds/" + id + "/refresh", 404);
}

}  // namespace
}  // namespace zoral::test
