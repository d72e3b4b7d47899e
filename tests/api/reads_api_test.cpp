// /api/reads over HTTP against the real server: reply shapes, route precedence, the status and
// favourite routes and their errors. Pages come from a loopback server in this process.
// Touches a throw-away data folder and loopback ports.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_pages.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Saves pages as reads and follows them through status, favourite, update and delete. The suite
// shares one FakePageServer, which serves the article, and one BackendProcess, which fetches it.
// Reads pile up across tests, so each test works with the id it was given or looks for its own
// date, never for a total. Requests go through post, which takes Json, or call, which sends raw
// text and so can carry malformed bodies.
class ReadsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages = new FakePageServer();
    FakePage article;
    article.body = article_page_html();
    pages->set_page("/article", article);
    backend = new BackendProcess();
  }
  static void TearDownTestSuite() {
    // The back end goes first, so the page server outlives the process that fetches from it.
    delete backend;
    delete pages;
  }

  static Json post(const std::string& path, const Json& body, int expected_status) {
    const auto reply = backend->send("POST", path, body.dump());
    EXPECT_EQ(reply.status, expected_status) << reply.body;
    return Json::parse(reply.body);
  }
  static Json call(const std::string& method, const std::string& path, int expected_status,
                   const std::string& body = "") {
    const auto reply = backend->send(method, path, body);
    EXPECT_EQ(reply.status, expected_status) << method << " " << path << ": " << reply.body;
    // Replies without a body become a null Json, because parsing empty text would fail.
    return reply.body.empty() ? Json() : Json::parse(reply.body);
  }

  static inline FakePageServer* pages = nullptr;
  static inline BackendProcess* backend = nullptr;
};

TEST_F(ReadsApi, SavingAnswersTheReadRecord) {
  // No title is sent, so the one expected below can only come from the fetched article.
  const Json read = post("/api/reads", {{"url", pages->url("/article")}, {"date_added", "2024-06-01"}}, 201);
  EXPECT_EQ(read["title"], "Tidal Power Comes of Age");
  EXPECT_EQ(read["extraction_status"], "full");
  EXPECT_EQ(read["read_status"], "unread");
  EXPECT_EQ(read["is_favorite"], false);
  EXPECT_EQ(read["date_added"], "2024-06-01");
  EXPECT_EQ(read["id"].get<std::string>().size(), 21u);
  EXPECT_FALSE(read.contains("is_deleted")) << "soft-delete and retry columns are not part of the record";
  EXPECT_FALSE(read.contains("extraction_retry_count"));
  // Reading the record back must give exactly what saving answered, field for field.
  EXPECT_EQ(call("GET", "/api/reads/" + read["id"].get<std::string>(), 200), read);
}

TEST_F(ReadsApi, InvalidBodiesAndQueriesAnswer422) {
  for (const char* body : {R"({})", R"({"url": 5})", R"({"url": "x", "date_added": "2024-13-01"})", "[1]"})
    call("POST", "/api/reads", 422, body);
  for (const char* query : {"?limit=ten", "?is_favorite=maybe", "?date=yesterday"}) call("GET", std::string("/api/reads") + query, 422);
}

TEST_F(ReadsApi, StatusAndFavouriteAnswerTheStoredRow) {
  const std::string id = post("/api/reads", {{"url", pages->url("/article")}}, 201)["id"];
  // This route answers the stored row, not the public record: is_deleted appears, and flags are
  // the numbers 0 and 1 where the record has booleans.
  const Json read = call("POST", "/api/reads/" + id + "/status?status=read", 200);
  EXPECT_EQ(read["read_status"], "read");
  EXPECT_EQ(read["is_deleted"], 0);
  EXPECT_TRUE(read["date_read"].is_string());
  // An unknown status value is refused by the route with 400, while leaving the parameter out
  // altogether is a validation error, 422.
  EXPECT_EQ(call("POST", "/api/reads/" + id + "/status?status=done", 400)["detail"], "Invalid status");
  call("POST", "/api/reads/" + id + "/status", 422);

  // The route takes no value but flips the stored one: 0 becomes 1, and the second call brings it
  // back to 0.
  EXPECT_EQ(call("POST", "/api/reads/" + id + "/favorite", 200)["is_favorite"], 1);
  EXPECT_EQ(call("POST", "/api/reads/" + id + "/favorite", 200)["is_favorite"], 0);
}

TEST_F(ReadsApi, UpdateIgnoresNullsAndDeletedReadsAnswer404) {
  // The title given here wins over the article's own, and the null title in the update below must
  // leave it in place while notes changes.
  const std::string id = post("/api/reads", {{"url", pages->url("/article")}, {"title", "Kept"}}, 201)["id"];
  const Json updated = call("PUT", "/api/reads/" + id, 200, R"({"title": null, "notes": "mine"})");
  EXPECT_EQ(updated["title"], "Kept");
  EXPECT_EQ(updated["notes"], "mine");

  EXPECT_EQ(call("DELETE", "/api/reads/" + id, 200), Json({{"success", true}}));
  // The second string is appended to the read's path. PUT carries a valid body and status a valid
  // value, so the 404 can only be about the read. Deleting twice is an error too, not a repeated
  // success.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", ""}, {"GET", ""}, {"PUT", ""}, {"POST", "/favorite"}, {"POST", "/refresh"},
           {"POST", "/status?status=read"}})
    EXPECT_EQ(call(method, "/api/reads/" + id + path, 404, method == "PUT" ? R"({"notes": "x"})" : "")["detail"],
              "Read not found");
}

TEST_F(ReadsApi, DatesWithContentIsNotAReadId) {
  post("/api/reads", {{"url", pages->url("/article")}, {"date_added", "2023-02-03"}}, 201);
  // If /{id} took this path, the reply would be an error about an unknown read and not an array.
  const Json dates = call("GET", "/api/reads/dates-with-content?limit=1000", 200);
  ASSERT_TRUE(dates.is_array());
  // Searched for and not compared as a whole, since other tests add dates to the same back end.
  EXPECT_NE(std::find(dates.begin(), dates.end(), Json("2023-02-03")), dates.end());
}

TEST_F(ReadsApi, StartUpStartsTheExtractionRetryService) {
  const std::string log = backend->output();
  EXPECT_NE(log.find("| zoral.services.extraction_retry | Extraction retry service started"), std::string::npos);
  EXPECT_NE(log.find("| root | Extraction retry service initialized and started"), std::string::npos) << log;
}

}  // namespace
}  // namespace zoral::test
