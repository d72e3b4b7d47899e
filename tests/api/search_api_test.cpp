// /api/search over HTTP against the real server: a note and a read created through their routes
// are found, the suggestions answer, and bad parameters answer 422. Touches a throw-away data
// folder and loopback ports.
#include <gtest/gtest.h>

#include <set>

#include "fakes/fake_pages.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

TEST(SearchApi, FindsWhatTheRoutesCreatedAndRefusesBadParameters) {
  FakePageServer pages;
  FakePage article;
  article.body = "<html><head><title>Quarterly zebra report</title></head><body><p>Plain page</p></body></html>";
  pages.set_page("/zebra", article);
  BackendProcess backend;

  call_json(backend, "POST", "/api/notes", 201, R"({"text": "<p>Zebra <img src=x onerror=alert(1)> crossing</p>", "title": "Zebra notes"})");
  call_json(backend, "POST", "/api/reads", 201, Json({{"url", pages.url("/zebra")}, {"title", "Zebra read"}}).dump());

  const Json found = call_json(backend, "GET", "/api/search?q=zebra&smart=false", 200);
  EXPECT_EQ(found["total"], 2);
  EXPECT_EQ(found["query"], "zebra");
  std::set<std::string> types;
  for (const auto& hit : found["results"]) types.insert(hit["type"].get<std::string>());
  EXPECT_EQ(types, (std::set<std::string>{"note", "read"}));
  for (const auto& hit : found["results"]) {
    const std::string highlight = hit["highlight"].is_string() ? hit["highlight"].get<std::string>() : "";
    EXPECT_EQ(highlight.find("onerror"), std::string::npos) << highlight;
  }
  EXPECT_TRUE(found["related_content"].is_array() && found["similar_content"].is_array());

  // Smart mode reads its filters from the words alone: types, folders and dates change nothing.
  const Json smart = call_json(backend, "GET", "/api/search?q=zebra&local_only=true", 200);
  EXPECT_EQ(smart["total"], 2);
  EXPECT_EQ(smart["parsed_by"], "local");
  EXPECT_EQ(smart["applied_filters"]["terms"], Json::array({"zebra"}));
  for (const char* filters : {"&types=read", "&folders=f1", "&after=2030-01-01&before=2030-01-02"}) {
    const Json narrowed = call_json(backend, "GET", std::string("/api/search?q=zebra&local_only=true") + filters, 200);
    EXPECT_EQ(narrowed["results"], smart["results"]) << filters;
  }
  // Blank text runs keyword mode, where the parameters do narrow.
  const Json reads = call_json(backend, "GET", "/api/search?q=%20&types=read", 200);
  ASSERT_EQ(reads["results"].size(), 1U);
  EXPECT_EQ(reads["results"][0]["title"], "Zebra read");
  EXPECT_EQ(reads["applied_filters"]["terms"], Json::array());
  EXPECT_EQ(call_json(backend, "GET", "/api/search?q=what%27s%20new%3F%20zebra%20AND&smart=false", 200)["query"],
            "what's new? zebra AND");

  // A session counts its turns; a page past the total is empty and still a turn.
  const std::string session = "/api/search?local_only=true&session_id=s-1&q=zebra";
  const Json first = call_json(backend, "GET", session, 200);
  EXPECT_EQ(first["session_turn"], 1);
  EXPECT_FALSE(first["is_continuation"]);
  const Json past = call_json(backend, "GET", session + "&offset=50", 200);
  EXPECT_EQ(past["session_turn"], 2);
  EXPECT_TRUE(past["is_continuation"]);
  EXPECT_EQ(past["total"], 2);
  EXPECT_TRUE(past["results"].empty());

  const Json suggestions = call_json(backend, "GET", "/api/search/suggestions?q=zeb", 200);
  EXPECT_EQ(suggestions, Json::array({"Zebra notes", "Zebra read"}));

  const char* refused[] = {
      "/api/search?types=task",        "/api/search?after=2026-13-01", "/api/search?limit=0",
      "/api/search?limit=101",         "/api/search?offset=-1",        "/api/search?sort_by=oldest",
      "/api/search?smart=perhaps",     "/api/search?limit=ten",        "/api/search/suggestions",
      "/api/search/suggestions?q=",    "/api/search/suggestions?q=a&limit=11",
  };
  for (const char* path : refused) {
    const Json detail = call_json(backend, "GET", path, 422)["detail"];
    EXPECT_TRUE(detail.is_array() && detail[0]["loc"][0] == "query") << path << ": " << detail;
  }
}

// SQLite refuses LIKE patterns over 50,000 bytes: search text up to its bound (in characters, not
// bytes) is looked up, longer text is refused as a parameter, never a failed statement.
TEST(SearchApi, SearchTextPastItsBoundAnswers422) {
  BackendProcess backend;
  call_json(backend, "POST", "/api/notes", 201, R"({"text": "x", "title": "Budget"})");
  call_json(backend, "POST", "/api/people", 201, R"({"name": "Ada"})");
  const auto repeated = [](std::string_view unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
  };
  const std::string wildcards = repeated("%25", 1000);  // "%" matches any title or name
  const std::string accents = repeated("%C3%A9", 1000);
  const std::string refused[] = {std::string(49999, 'a'), std::string(1001, 'a'), accents + "a"};
  for (const std::string path :
       {"/api/search/suggestions?q=", "/api/people/search?q=", "/api/integrations/google/contacts/autocomplete?q="}) {
    EXPECT_EQ(backend.send("GET", path + accents, "").status, 200) << path;
    for (const auto& text : refused) {
      const Json detail = call_json(backend, "GET", path + text, 422)["detail"];
      EXPECT_EQ(detail[0]["loc"], Json::array({"query", "q"})) << path;
      EXPECT_EQ(detail[0]["msg"], "String should have at most 1000 characters") << path;
    }
  }
  EXPECT_EQ(call_json(backend, "GET", "/api/search/suggestions?q=" + wildcards, 200), Json::array({"Ada", "Budget"}));
}

// Types and folders are sets: a repeat neither searches twice nor counts a hit twice, and a
// search names a bounded number of distinct folders.
TEST(SearchApi, RepeatedTypesAndFoldersCountOnce) {
  BackendProcess backend;
  call_json(backend, "POST", "/api/notes", 201, R"({"text": "budget review", "title": "Budget"})");
  for (const char* path : {"/api/search?smart=false&q=type:note+type:note+budget",
                           "/api/search?smart=false&q=budget&types=note&types=note&types=note",
                           "/api/search?smart=false&q=budget&types=note&types=read&types=note"}) {
    const Json found = call_json(backend, "GET", path, 200);
    EXPECT_EQ(found["total"], 1) << path;
    EXPECT_EQ(found["results"].size(), 1U) << path;
  }
  std::string same_folder, distinct_folders;
  for (int i = 0; i <= 100; ++i) {
    same_folder += "&folders=f";
    distinct_folders += "&folders=f" + std::to_string(i);
  }
  EXPECT_EQ(call_json(backend, "GET", "/api/search?smart=false" + same_folder, 200)["total"], 0);
  const Json detail = call_json(backend, "GET", "/api/search?smart=false" + distinct_folders, 422)["detail"];
  EXPECT_EQ(detail[0]["loc"], Json::array({"query", "folders"}));
}

}  // namespace
}  // namespace zoral::test
