// Routing order, parameters, error replies and body limits.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

#include <filesystem>
#include <new>

#include "http/http.hpp"
#include "support/log_capture.hpp"

namespace zoral::http {
namespace {

// Requests built by hand go through Router::dispatch with no socket, and each test judges the
// returned status and body or the log. The fixture registers its routes before each test: some
// echo what they captured, which shows the route that matched, and others throw, which shows how
// an exception becomes a reply. One route has a small body limit for the size test. The last test
// needs no router and checks the lookups of Request alone.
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
    // This must be registered before {note_id}. Both patterns match the path, and the first one
    // registered wins, so the other order would answer {"id":"dates-with-content"}.
    router.get("/api/notes/dates-with-content", [](Request&) { return echo_name("literal"); });
    router.get("/api/notes/{note_id}", [](Request& r) { return Response::json({{"id", r.param("note_id")}}); });
    router.post("/api/notes/", [](Request&) { return echo_name("create"); });
    // The :path form captures across slashes, so a/b/c.png arrives whole, while {note_id} takes
    // one segment and leaves /api/notes/a/b unmatched.
    router.get("/api/files/{path:path}", [](Request& r) { return Response::json({{"path", r.param("path")}}); });
    router.get("/api/fail/http", [](Request&) -> Response { throw HttpError(404, "Note not found"); });
    router.get("/api/fail/crash", [](Request&) -> Response { throw std::runtime_error("disk on fire"); });
    // An int does not derive from std::exception, so no handler for that type sees it and there is
    // no what() to answer with.
    router.get("/api/fail/odd", [](Request&) -> Response { throw 42; });
    router.get("/api/fail/storm", [](Request&) -> Response { throw std::runtime_error("store unreadable"); });
    router.get("/api/fail/other", [](Request&) -> Response { throw std::runtime_error("index unreadable"); });
    router.get("/api/fail/file", [](Request&) -> Response {
      // The path becomes part of what(), so the expected reply has to show [path] in its place.
      throw std::filesystem::filesystem_error("status", "/home/ada/.local/share/zoral/attachments/x.png",
                                              std::make_error_code(std::errc::filename_too_long));
    });
    router.get("/api/fail/memory", [](Request&) -> Response { throw std::bad_alloc(); });
    router.get("/api/fail/full-store", [](Request&) -> Response {
      // Full storage is recognised in two forms, this SQLite code and no_space_on_device below,
      // and both must give the same 507 text.
      throw SQLite::Exception("database or disk is full", SQLITE_FULL);
    });
    router.get("/api/fail/full-disk", [](Request&) -> Response {
      throw std::filesystem::filesystem_error("copy", "/home/ada/a.db", std::make_error_code(std::errc::no_space_on_device));
    });
    router.add("POST", "/api/small", [](Request&) { return Response::no_content(); }, 10);
  }
  Router router;
};

TEST_F(RouterTest, MatchesInRegistrationOrder) {
  // A trailing slash is ignored both ways: /api/notes/abc/ finds {note_id} and /api/notes finds
  // the route registered with a slash. An unmatched path gives 404, a matched path with another
  // method 405. The invalid UTF-8 path gives its length, 11 characters of prefix plus 4 bytes,
  // because it contains a NUL that would otherwise end the string.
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
      // Any other failure answers its own text, without the paths of the user's files; a full disk 507.
      {"GET", "/api/fail/crash", R"({"detail":"disk on fire"})", 500},
      {"GET", "/api/fail/odd", R"({"detail":"an exception of unknown type"})", 500},
      {"GET", "/api/fail/file", R"({"detail":"filesystem error: status: File name too long [[path]]"})", 500},
      {"GET", "/api/fail/memory", R"({"detail":"Out of memory"})", 500},
      {"GET", "/api/fail/full-store", R"({"detail":"Not enough disk space to save this change"})", 507},
      {"GET", "/api/fail/full-disk", R"({"detail":"Not enough disk space to save this change"})", 507},
      {"GET", std::string("/api/notes/\xff\xfe\0x", 15),
       R"({"detail":[{"loc":["path","note_id"],"msg":"Input should be a valid UTF-8 string","type":"string_unicode"}]})",
       422},
      {"GET", "/api/files/ok/\xc3(", R"({"detail":[{"loc":["path","path"],"msg":"Input should be a valid UTF-8 string",)"
       R"("type":"string_unicode"}]})", 422},
      {"GET", "/api/notes/caf\xc3\xa9", R"({"id":"café"})", 200},
  };
  for (const auto& c : cases) {
    auto request = make(c.method, c.path);
    auto response = router.dispatch(request);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, LogsAFailureWithItsRouteAndAStormOfOneFailureOnce) {
  test::LogCapture log("zoral.http");
  // Fifty equal failures may leave one log line. The different failure that follows must still be
  // logged, so the suppression cannot simply silence every error after the first.
  for (int i = 0; i < 50; ++i) {
    auto request = make("GET", "/api/fail/storm");
    router.dispatch(request);
  }
  auto other = make("GET", "/api/fail/other");
  router.dispatch(other);
  EXPECT_EQ(log.count("store unreadable"), 1u) << log.text();
  EXPECT_TRUE(log.contains("error | Unhandled error in GET /api/fail/storm: store unreadable")) << log.text();
  EXPECT_TRUE(log.contains("error | Unhandled error in GET /api/fail/other: index unreadable")) << log.text();
}

TEST_F(RouterTest, RefusesBodiesOverTheRouteLimit) {
  auto request = make("POST", "/api/small");
  request.body = std::string(11, 'x');
  EXPECT_EQ(router.dispatch(request).status, 413);
  // The limit is inclusive: 10 bytes pass where 11 were refused.
  request.body = std::string(10, 'x');
  EXPECT_EQ(router.dispatch(request).status, 204);
  EXPECT_EQ(router.largest_body_limit(), Router::kDefaultMaxBody);

  // Multipart bodies arrive as parts only; their data counts against the same limit.
  const std::string data(6, 'x');
  // With the body emptied, only the parts can cause the refusal. Each holds 6 bytes and would pass
  // alone, but together they make 12, over the limit of 10.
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
