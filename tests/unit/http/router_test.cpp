// Routing order, parameters, error replies and body limits.
#include <gtest/gtest.h>

#include "http/http.hpp"
#include "support/log_capture.hpp"

namespace zoral::http {
namespace {

Request make(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

Response echo_name(const char* name) {
  return Response::json({{"route", name}});
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.get("/api/notes/dates-with-content", [](Request&) { return echo_name("literal"); });
    router.get("/api/notes/{note_id}", [](Request& r) { return Response::json({{"id", r.param("note_id")}}); });
    router.post("/api/notes/", [](Request&) { return echo_name("create"); });
    router.get("/api/files/{path:path}", [](Request& r) { return Response::json({{"path", r.param("path")}}); });
    router.get("/api/fail/http", [](Request&) -> Response { throw HttpError(404, "Note not found"); });
    router.get("/api/fail/crash", [](Request&) -> Response { throw std::runtime_error("disk on fire"); });
    router.get("/api/fail/odd", [](Request&) -> Response { throw 42; });
    router.add("POST", "/api/small", [](Request&) { return Response::no_content(); }, 10);
  }
  Router router;
};

TEST_F(RouterTest, MatchesInRegistrationOrder) {
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"GET", "/api/notes/dates-with-content", R"({"route":"literal"})", 200},
      {"GET", "/api/notes/abc", R"({"id":"abc"})", 200},
      {"GET", "/api/notes/abc/", R"({"id":"abc"})", 200},
      {"POST", "/api/notes", R"({"route":"create"})", 200},
      {"GET", "/api/files/a/b/c.png", R"({"path":"a/b/c.png"})", 200},
      {"GET", "/api/notes/a/b", R"({"detail":"Not Found"})", 404},
      {"DELETE", "/api/notes/abc", R"({"detail":"Method Not Allowed"})", 405},
      {"GET", "/api/fail/http", R"({"detail":"Note not found"})", 404},
      // Any other failure answers a generic detail: its own text may carry paths, SQL or stored data.
      {"GET", "/api/fail/crash", R"({"detail":"Internal Server Error"})", 500},
      {"GET", "/api/fail/odd", R"({"detail":"Internal Server Error"})", 500},
  };
  for (const auto& c : cases) {
    auto request = make(c.method, c.path);
    auto response = router.dispatch(request);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, LogsAFailureWithItsRouteButKeepsItsTextOutOfTheReply) {
  test::LogCapture log("zoral.http");
  auto request = make("GET", "/api/fail/crash");
  EXPECT_EQ(router.dispatch(request).body.find("disk on fire"), std::string::npos);
  EXPECT_TRUE(log.contains("error | Unhandled error in GET /api/fail/crash: disk on fire")) << log.text();
}

TEST_F(RouterTest, RefusesBodiesOverTheRouteLimit) {
  auto request = make("POST", "/api/small");
  request.body = std::string(11, 'x');
  EXPECT_EQ(router.dispatch(request).status, 413);
  request.body = std::string(10, 'x');
  EXPECT_EQ(router.dispatch(request).status, 204);
  EXPECT_EQ(router.largest_body_limit(), Router::kDefaultMaxBody);

  // Multipart bodies arrive as parts only; their data counts against the same limit.
  const std::string data(6, 'x');
  request.body.clear();
  request.form_parts = {{"a", std::nullopt, "", data}, {"b", std::nullopt, "", data}};
  EXPECT_EQ(router.dispatch(request).status, 413);
}

TEST(RequestTest, QueryHeadersAndJsonBody) {
  Request r;
  r.query = {{"tag", "a"}, {"limit", "5"}, {"tag", "b"}};
  r.headers = {{"Content-Type", "application/json"}};
  EXPECT_EQ(r.query_values("tag"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.query_value("limit"), "5");
  EXPECT_FALSE(r.query_value("missing"));
  EXPECT_EQ(r.header("content-type"), "application/json");

  r.body = "{not json";
  try {
    r.json_body();
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.status(), 422);
    EXPECT_EQ(e.detail()[0]["type"], "json_invalid");
  }
}

}  // namespace
}  // namespace zoral::http
