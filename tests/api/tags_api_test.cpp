// /api/tags over HTTP against the real server: status codes and details of the tag routes and
// of tagging notes, reads and finds.
#include <gtest/gtest.h>

#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Throws on a body that is not JSON, so the 204 answers below are checked by status alone.
Json body_of(const http::ClientResponse& response) { return Json::parse(response.body); }

TEST(TagsApi, CreateStoresTheNormalisedNameAndRefusesDuplicatesAndBadNames) {
  BackendProcess backend;
  // The name is put in lower case with a hyphen for the space, while the text as typed is kept as
  // the display name.
  auto created = backend.send("POST", "/api/tags", R"({"name": "Machine Learning", "color": "teal"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(body_of(created)["name"], "machine-learning");
  EXPECT_EQ(body_of(created)["display_name"], "Machine Learning");
  EXPECT_EQ(body_of(created)["usage_count"], 0);

  // Differs from the first name in case alone; both normalise to "machine-learning", and that form
  // is what has to be unique.
  auto duplicate = backend.send("POST", "/api/tags", R"({"name": "machine learning"})");
  EXPECT_EQ(duplicate.status, 400);
  EXPECT_EQ(body_of(duplicate), Json::parse(R"({"detail": "A tag with this name already exists"})"));

  // A missing name, an empty one, one with nothing usable in it, a number, and a valid name with a
  // display name of 51 characters.
  for (const char* bad : {R"({})", R"({"name": ""})", R"({"name": "&&"})", R"({"name": 5})",
                          R"({"name": "ok", "display_name": "123456789012345678901234567890123456789012345678901"})"}) {
    EXPECT_EQ(backend.send("POST", "/api/tags", bad).status, 422) << bad;
  }
  // Still the one tag from the start: neither the duplicate nor the bad bodies left anything
  // behind.
  EXPECT_EQ(body_of(backend.get("/api/tags")).size(), 1u);

  const std::string id = body_of(created)["id"];
  EXPECT_EQ(backend.get("/api/tags/" + id).status, 200);
  // An explicit null is refused, whereas leaving display_name out is allowed, as the next PUT but
  // one does with a colour alone.
  EXPECT_EQ(backend.send("PUT", "/api/tags/" + id, R"({"display_name": null})").status, 422);
  EXPECT_EQ(body_of(backend.send("PUT", "/api/tags/" + id, R"({"display_name": "ML"})"))["display_name"], "ML");
  EXPECT_EQ(backend.send("PUT", "/api/tags/missing", R"({"color": "x"})").status, 404);
  EXPECT_EQ(backend.send("DELETE", "/api/tags/" + id, "").status, 204);
  auto gone = backend.send("DELETE", "/api/tags/" + id, "");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(body_of(gone), Json::parse(R"({"detail": "Tag not found"})"));
}

TEST(TagsApi, TaggingAnItemIsIdempotentAndUntaggingTellsWhenThereWasNoLink) {
  BackendProcess backend;
  const std::string id = body_of(backend.send("POST", "/api/tags", R"({"name": "Later"})"))["id"];
  const std::string link = "/api/tags/entity/read/r1/" + id;
  // The second round must answer just like the first, and the checks after the loop show one link
  // and a usage count of 1, not 2.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto added = backend.send("POST", link, "");
    EXPECT_EQ(added.status, 201);
    EXPECT_EQ(body_of(added), Json::parse(R"({"success": true})"));
  }
  EXPECT_EQ(body_of(backend.get("/api/tags/entity/read/r1")).size(), 1u);
  EXPECT_EQ(body_of(backend.get("/api/tags/" + id))["usage_count"], 1);
  EXPECT_EQ(body_of(backend.send("POST", "/api/tags/entity/read/r1/missing", "")),
            Json::parse(R"({"detail": "Tag not found"})"));

  EXPECT_EQ(backend.send("DELETE", link, "").status, 204);
  auto again = backend.send("DELETE", link, "");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(body_of(again), Json::parse(R"({"detail": "Tag not attached to entity"})"));

  // "Work" and "work" normalise to the same tag, so three names give two tags; "home" comes first
  // although it was sent last.
  auto set = backend.send("PUT", "/api/tags/entity/note/n1", R"({"tags": ["Work", "work", "Home"]})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(body_of(set).size(), 2u);
  EXPECT_EQ(body_of(set)[0]["name"], "home");
  // An empty list is valid and takes all tags off the note.
  EXPECT_EQ(body_of(backend.send("PUT", "/api/tags/entity/note/n1", R"({"tags": []})")), Json::array());
}

TEST(TagsApi, UnknownEntityTypesAndMissingQueriesAnswer422) {
  BackendProcess backend;
  // A real tag id goes into the {id} places, so the 422 there is due to the entity type and not to
  // an unknown tag.
  const std::string id = body_of(backend.send("POST", "/api/tags", R"({"name": "x"})"))["id"];
  struct Case {
    const char *method, *path, *body;
  } cases[] = {
      {"GET", "/api/tags?entity_type=task", ""},
      {"GET", "/api/tags/entity/task/t1", ""},
      {"PUT", "/api/tags/entity/person/p1", R"({"tags": ["a"]})"},
      {"PUT", "/api/tags/entity/note/n1", R"({"tags": "a"})"},
      {"POST", "/api/tags/entity/task/t1/{id}", ""},
      {"DELETE", "/api/tags/entity/task/t1/{id}", ""},
      {"GET", "/api/tags/search", ""},
      {"GET", "/api/tags/popular?limit=zero", ""},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    // The 4 is the length of "{id}"; paths without the placeholder are sent as they stand.
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, id);
    auto response = backend.send(c.method, path, c.body);
    EXPECT_EQ(response.status, 422) << c.method << " " << path << " " << response.body;
  }
  // The fixed paths are not taken for tag ids.
  EXPECT_EQ(backend.get("/api/tags/popular").status, 200);
  // Searching for "X" finds "x", so the search ignores case.
  EXPECT_EQ(body_of(backend.get("/api/tags/search?q=X"))[0]["name"], "x");
}

}  // namespace
}  // namespace zoral::test
