// /api/folders over HTTP against the real server: status codes and details of the folder routes,
// the counts reply, reordering and the three move routes.
#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// For replies that carry JSON; the 204 of a deletion is checked by its status alone.
Json body_of(const http::ClientResponse& response) { return Json::parse(response.body); }

// Returns the new folder's id. The status check is EXPECT because gtest's ASSERT macros work only
// in functions returning void.
std::string create(const BackendProcess& backend, const std::string& body) {
  auto response = backend.send("POST", "/api/folders", body);
  EXPECT_EQ(response.status, 201) << response.body;
  return body_of(response)["id"];
}

TEST(FoldersApi, CreateValidatesAndRefusesANameTakenInTheSamePlace) {
  BackendProcess backend;
  auto created = backend.send("POST", "/api/folders", R"({"name": "Work", "entity_type": "note", "color": "teal"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const Json folder = body_of(created);
  EXPECT_EQ(folder["sort_order"], 0);
  EXPECT_EQ(folder["is_collapsed"], false);
  EXPECT_EQ(folder["show_in_timeline"], true);
  // The count belongs to reading a folder, as ReadsCountsAndDeletion shows; the creation reply
  // leaves it out.
  EXPECT_FALSE(folder.contains("item_count"));

  // Creation and renaming must refuse a taken name with the same body, so both are compared with
  // this one.
  const Json taken = Json::parse(R"({"detail": "A folder with this name already exists in this location"})");
  auto again = backend.send("POST", "/api/folders", R"({"name": "Work", "entity_type": "note"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(body_of(again), taken);
  // Names clash within one entity type: a second Work is accepted among the reads.
  EXPECT_EQ(backend.send("POST", "/api/folders", R"({"name": "Work", "entity_type": "read"})").status, 201);

  // Each body breaks one rule: unknown type, empty name, missing name, missing type, null where a
  // number belongs, a string where a boolean belongs. These are 422, apart from the 400 of a name
  // clash.
  for (const char* bad : {R"({"name": "x", "entity_type": "task"})", R"({"name": "", "entity_type": "note"})",
                          R"({"entity_type": "note"})", R"({"name": "x"})",
                          R"({"name": "x", "entity_type": "note", "sort_order": null})",
                          R"({"name": "x", "entity_type": "note", "is_collapsed": "yes"})"})
    EXPECT_EQ(backend.send("POST", "/api/folders", bad).status, 422) << bad;
  // One character above the longest name accepted would be enough to fail, and 101 is refused. The
  // name is spliced between two raw string literals, so the body stays valid JSON and only the
  // length is at fault.
  const std::string long_name(101, 'a');
  EXPECT_EQ(backend.send("POST", "/api/folders", R"({"name": ")" + long_name + R"(", "entity_type": "note"})").status, 422);

  const std::string id = folder["id"];
  // A second folder in the same place, so that renaming it to Work meets the first one.
  const std::string other = create(backend, R"({"name": "Home", "entity_type": "note"})");
  auto rename = backend.send("PUT", "/api/folders/" + other, R"({"name": "Work"})");
  EXPECT_EQ(rename.status, 400);
  EXPECT_EQ(body_of(rename), taken);
  // Null is refused for the name but clears the colour below.
  EXPECT_EQ(backend.send("PUT", "/api/folders/" + other, R"({"name": null})").status, 422);
  EXPECT_EQ(body_of(backend.send("PUT", "/api/folders/" + id, R"({"color": null})"))["color"], nullptr);
  EXPECT_EQ(backend.send("PUT", "/api/folders/missing", R"({"color": "x"})").status, 404);
}

TEST(FoldersApi, ReadsCountsAndDeletion) {
  BackendProcess backend;
  const std::string work = create(backend, R"({"name": "Work", "entity_type": "note"})");
  {
    // The notes go straight into the database file of the running back end. The inner scope closes
    // this connection before the next request.
    auto db = database::open_connection(backend.data_dir() / "zoral.db");
    // The bound id files n1 in the folder; n2 stays in none, which makes the total differ from the
    // folder's own count.
    db->execute("INSERT INTO notes (id, text, folder_id) VALUES ('n1', 'a', ?), ('n2', 'b', NULL)", {work});
  }
  // The total of 2 includes the unfiled n2, while the folder's id maps to 1 for n1.
  EXPECT_EQ(body_of(backend.get("/api/folders/counts/note")), Json::parse(R"({"all": 2, "folders": {")" + work + R"(": 1}})"));
  EXPECT_EQ(body_of(backend.get("/api/folders/" + work))["item_count"], 1);
  EXPECT_EQ(body_of(backend.get("/api/folders?entity_type=note")).size(), 1u);
  EXPECT_EQ(body_of(backend.get("/api/folders?entity_type=read")).size(), 0u);
  for (const char* path : {"/api/folders?entity_type=task", "/api/folders/counts/task"})
    EXPECT_EQ(backend.get(path).status, 422) << path;

  EXPECT_EQ(backend.send("DELETE", "/api/folders/" + work, "").status, 204);
  // Deleting twice is an error the second time, not a silent success.
  auto gone = backend.send("DELETE", "/api/folders/" + work, "");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(body_of(gone), Json::parse(R"({"detail": "Folder not found"})"));
  EXPECT_EQ(backend.get("/api/folders/" + work).status, 404);
  // The total is still 2: the note that was in the folder outlives it and no longer counts under a
  // folder.
  EXPECT_EQ(body_of(backend.get("/api/folders/counts/note")), Json::parse(R"({"all": 2, "folders": {}})"));
}

TEST(FoldersApi, ReorderAndMoves) {
  BackendProcess backend;
  const std::string a = create(backend, R"({"name": "A", "entity_type": "read"})");
  const std::string b = create(backend, R"({"name": "B", "entity_type": "read"})");
  const std::string notes = create(backend, R"({"name": "N", "entity_type": "note"})");
  // The folders were made as A, then B; sending B first shows that the reply follows the list and
  // not the order of creation.
  auto reordered = backend.send("PUT", "/api/folders/read/reorder", R"({"folder_ids": [")" + b + R"(", ")" + a + R"("]})");
  ASSERT_EQ(reordered.status, 200) << reordered.body;
  EXPECT_EQ(body_of(reordered)[0]["id"], b);
  EXPECT_EQ(backend.send("PUT", "/api/folders/read/reorder", R"({"folder_ids": []})").status, 422);
  EXPECT_EQ(backend.send("PUT", "/api/folders/task/reorder", R"({"folder_ids": ["x"]})").status, 422);

  {
    // Rows with just enough columns to be moved; the paths below use their ids.
    auto db = database::open_connection(backend.data_dir() / "zoral.db");
    db->execute("INSERT INTO notes (id, text) VALUES ('n1', 'a')");
    db->execute("INSERT INTO reads (id, url) VALUES ('r1', 'https://a')");
    db->execute("INSERT INTO finds (id, name) VALUES ('f1', 'x')");
  }
  // A null detail marks a move that must succeed. The first and last cases name an existing item
  // but a folder of reads, so the folder's type is what refuses them; r9 fails because there is no
  // such read. Both causes give the same 404 text.
  struct Case {
    std::string path, folder;
    long status;
    const char* detail;
  } cases[] = {
      {"/api/folders/move/note/n1", a, 404, "Note not found or invalid folder"},
      {"/api/folders/move/note/n1", notes, 200, nullptr},
      {"/api/folders/move/read/r1", a, 200, nullptr},
      {"/api/folders/move/read/r9", a, 404, "Read not found or invalid folder"},
      {"/api/folders/move/find/f1", a, 404, "Find not found or invalid folder"},
  };
  // The cases run in order on one database, and the count after the loop depends on what they
  // leave behind.
  for (const auto& c : cases) {
    auto moved = backend.send("PUT", c.path, R"({"folder_id": ")" + c.folder + R"("})");
    EXPECT_EQ(moved.status, c.status) << c.path;
    const Json expected = c.detail ? Json{{"detail", c.detail}} : Json{{"success", true}};
    EXPECT_EQ(body_of(moved), expected) << c.path;
  }
  // Of the moves aimed at this folder, just that of r1 was accepted, so a refused move that still
  // changed something would show here.
  EXPECT_EQ(body_of(backend.get("/api/folders/" + a))["item_count"], 1);
  // A null folder takes the read out of its folder, and the count goes from 1 back to 0.
  EXPECT_EQ(backend.send("PUT", "/api/folders/move/read/r1", R"({"folder_id": null})").status, 200);
  EXPECT_EQ(body_of(backend.get("/api/folders/" + a))["item_count"], 0);
}

}  // namespace
}  // namespace zoral::test
