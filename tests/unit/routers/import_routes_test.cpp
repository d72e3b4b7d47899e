// The import, Google Drive and import-task routes before start-up (no import task service):
// the synchronous fallbacks, the 503 and the null active task, validation, the body caps, the
// picker's routes against the fake Drive, and no access token in what the routes log.
#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "database/init.hpp"
#include "routers/google_drive.hpp"
#include "routers/import_tasks.hpp"
#include "routers/imports.hpp"
#include "services/imports/import_tasks.hpp"
#include "support/fake_drive.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Sends requests straight to a router's dispatch, with no server between, and checks the status,
// the JSON reply and the notes that end up stored. Each test gets a new router and a new fake
// Drive holding two documents, but the database is prepared once for the suite and SetUp clears no
// rows. Notes stored by one test are therefore still there for the next, so an import that must
// count as new needs a source id no other test stores. With the task service reset, an import has
// finished by the time its reply arrives, and the tests can look for the notes at once.
class ImportRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database::init_db(shipped_migrations()); }
  void SetUp() override {
    // The service lives outside the fixture, so code that ran earlier in the process could have
    // left one in place. Without the reset, the imports could go to it and the synchronous replies
    // expected here would not come.
    services::imports::reset_import_task_service();
    routers::add_import_routes(router);
    routers::add_google_drive_routes(router);
    routers::add_import_task_routes(router);
    // The older document goes in first, so a listing that kept insertion order would put it first
    // and fail PickerRoutes. Only this one has a parent folder, which shows there that the recent
    // listing reaches into folders.
    fake.google.add_drive_file({.id = "older", .name = "Older", .parents = {"f1"}, .paragraphs = {"one"},
                                .modified_time = "2026-01-01T00:00:00Z"});
    fake.google.add_drive_file({.id = "newer", .name = "Newer", .paragraphs = {"two"}});
  }

  // The query is a list of pairs, not a map, so one name can occur twice, as document_ids does in
  // the Google Docs test.
  http::Response call(const std::string& method, const std::string& path, http::HeaderList query = {},
                      std::string body = "") {
    http::Request request;
    request.method = method;
    request.path = path;
    request.query = std::move(query);
    request.body = std::move(body);
    request.headers = {{"Content-Type", "application/json"}};
    return router.dispatch(request);
  }
  static Json json_of(const http::Response& response) { return Json::parse(response.body); }
  // An aggregate query without GROUP BY gives one row even when nothing matches, so the result can
  // be dereferenced for an id that was never stored.
  std::int64_t notes_of(const std::string& source_id) {
    auto connection = database::get_connection();
    return (*connection->query_one("SELECT count(*) AS n FROM notes WHERE source_id = ?", {source_id}))["n"].as_int();
  }

  http::Router router;
  FakeDrive fake;
};

// Without a service no task can be active, so the first route has a true answer, null with 200. A
// question about one particular task cannot be answered at all, hence 503 and not a 404.
TEST_F(ImportRoutes, TaskRoutesBeforeStartUp) {
  const auto active = call("GET", "/api/import-tasks/active/current");
  EXPECT_EQ(active.status, 200);
  EXPECT_EQ(json_of(active), Json({{"task", nullptr}}));
  const auto status = call("GET", "/api/import-tasks/some-id");
  EXPECT_EQ(status.status, 503);
  EXPECT_EQ(json_of(status)["detail"], "Import task service not available");
}

TEST_F(ImportRoutes, AppleNotesImportInsideTheRequestBeforeStartUp) {
  const Json body = {{"notes",
                      {{{"id", "route-a"}, {"name", "A"}, {"body", "<p>a</p>"}, {"creation_date", ""},
                        {"modification_date", ""}, {"folder", "Notes"}}}}};
  const auto reply = call("POST", "/api/import/apple-notes", {}, body.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json_of(reply)["imported"], 1);
  EXPECT_EQ(json_of(reply)["results"][0]["status"], "imported");
  // Two ids are asked about and only the imported one comes back; an unknown id is left out, not
  // reported as an error.
  const auto checked = call("POST", "/api/import/check-imported", {},
                            Json({{"source", "apple_notes"}, {"source_ids", {"route-a", "other"}}}).dump());
  EXPECT_EQ(json_of(checked), Json({{"imported_ids", {"route-a"}}}));
}

TEST_F(ImportRoutes, BodiesThatDoNotFitTheirRecordAreRefusedWithNothingStored) {
  const Json missing_name = {{"notes",
                              {{{"id", "route-bad"}, {"body", "<p>a</p>"}, {"creation_date", ""},
                                {"modification_date", ""}, {"folder", ""}}}}};
  const auto reply = call("POST", "/api/import/apple-notes", {}, missing_name.dump());
  ASSERT_EQ(reply.status, 422);
  // The path leads to the missing field: the request body, its notes list, the element at index 0,
  // then name.
  EXPECT_EQ(json_of(reply)["detail"][0]["loc"], Json({"body", "notes", 0, "name"}));
  EXPECT_EQ(notes_of("route-bad"), 0);
  EXPECT_EQ(call("POST", "/api/import/apple-notes", {}, R"({"notes": "x"})").status, 422);
  EXPECT_EQ(call("POST", "/api/import/check-imported", {}, R"({"source": "paper", "source_ids": []})").status, 422);
  EXPECT_EQ(call("POST", "/api/google-drive/import-with-content", {}, R"({"documents": [{"id": 1}]})").status, 422);
  // The token is the one the fake accepts, so the refusal can only come from the unknown
  // duplicate_action.
  EXPECT_EQ(call("POST", "/api/google-drive/import",
                 {{"access_token", fake.drive_token}, {"document_ids", "x"}, {"duplicate_action", "merge"}})
                .status,
            422);
  // The token is made up, yet the answer is 422 and not the 401 that a forged one gets from this
  // route in PickerRoutes: the page size is checked before the token is used.
  EXPECT_EQ(call("GET", "/api/google-drive/documents", {{"access_token", "t"}, {"page_size", "101"}}).status, 422);
  EXPECT_EQ(call("GET", "/api/google-drive/check-access").status, 422);
}

// Thousands of notes with their HTML are far beyond the default body cap.
TEST_F(ImportRoutes, TheTwoImportBodiesMayBeLarge) {
  // 5 * 1024 * 1024 is 5,242,880 characters, and x needs no escaping in JSON, so the dumped body
  // is only slightly longer.
  const std::string html(5 * 1024 * 1024, 'x');
  const Json notes = {{"notes",
                       {{{"id", "route-large"}, {"name", "L"}, {"body", html}, {"creation_date", ""},
                         {"modification_date", ""}, {"folder", ""}}}}};
  EXPECT_EQ(call("POST", "/api/import/apple-notes", {}, notes.dump()).status, 200);
  // The size sits in a key beside an empty document list, so the body is large while there is
  // nothing to import.
  const Json documents = {{"documents", Json::array()}, {"padding", html}};
  EXPECT_EQ(call("POST", "/api/google-drive/import-with-content", {}, documents.dump()).status, 200);
  // This body also lacks source and source_ids, but the answer is 413 and not 422: size is judged
  // before the fields are.
  EXPECT_EQ(call("POST", "/api/import/check-imported", {}, documents.dump()).status, 413);
}

TEST_F(ImportRoutes, GoogleDocsImportInsideTheRequestBeforeStartUp) {
  LogCapture log("zoral.routers.google_drive");
  // The fake has no document called gone. One failing document is counted in the reply and does
  // not stop the other or change the 200.
  const auto by_id = call("POST", "/api/google-drive/import",
                          {{"access_token", fake.drive_token}, {"document_ids", "newer"}, {"document_ids", "gone"}});
  ASSERT_EQ(by_id.status, 200) << by_id.body;
  EXPECT_EQ(json_of(by_id)["imported"], 1);
  EXPECT_EQ(json_of(by_id)["failed"], 1);
  EXPECT_TRUE(log.contains("[GoogleDrive] Task service not available, running synchronously"));

  // The fake Drive does not know shell-doc and no token is sent, so the stored text can only come
  // from the body.
  const Json with_content = {{"documents",
                              {{{"id", "shell-doc"}, {"name", "Shell"}, {"mimeType", "x"}, {"createdTime", ""},
                                {"modifiedTime", ""}, {"htmlContent", "<p>Shell</p><p>body</p>"}}}}};
  const auto sent = call("POST", "/api/google-drive/import-with-content", {}, with_content.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(json_of(sent)["imported"], 1);
  auto connection = database::get_connection();
  const auto row = connection->query_one("SELECT text, source_url FROM notes WHERE source_id = 'shell-doc'");
  // The first paragraph repeated the document's name and is dropped from the text.
  EXPECT_EQ(row->text("text"), "<p>body</p>");
  EXPECT_EQ(row->text("source_url"), std::string(FakeDrive::kDocsHost) + "/document/d/shell-doc/edit");
  EXPECT_EQ(json_of(call("POST", "/api/google-drive/import-with-content", {}, R"({"documents": []})")),
            Json({{"imported", 0}, {"skipped", 0}, {"failed", 0}, {"results", Json::array()}}));
}

TEST_F(ImportRoutes, PickerRoutes) {
  const auto recent = json_of(call("GET", "/api/google-drive/documents",
                                   {{"access_token", fake.drive_token}, {"folder_id", "recent"}}));
  ASSERT_EQ(recent["documents"].size(), 2u);
  EXPECT_EQ(recent["documents"][0]["id"], "newer");
  EXPECT_EQ(recent["next_page_token"], nullptr);
  // Only commas and blanks are given, so no id remains and the answer is an empty list.
  EXPECT_EQ(json_of(call("GET", "/api/google-drive/check-imported",
                         {{"access_token", "unused"}, {"document_ids", " , ,,"}})),
            Json({{"imported_ids", Json::array()}}));
  EXPECT_EQ(json_of(call("GET", "/api/google-drive/folders", {{"access_token", fake.drive_token}}))["virtual_folders"].size(),
            4u);

  // A token that fails the check is reported in the reason field, whereas the two listings below
  // answer 401 for the same forged token.
  const auto access = [&](const std::string& token) {
    return json_of(call("GET", "/api/google-drive/check-access", {{"access_token", token}}));
  };
  EXPECT_EQ(access(fake.drive_token)["has_access"], true);
  EXPECT_EQ(access(fake.plain_token)["reason"], "missing_scope");
  EXPECT_EQ(access("forged")["reason"], "invalid_token");
  for (const char* listing : {"/api/google-drive/documents", "/api/google-drive/folders"}) {
    const auto refused = call("GET", listing, {{"access_token", "forged"}});
    EXPECT_EQ(refused.status, 401) << listing;
    EXPECT_NE(json_of(refused)["detail"].get<std::string>().find("Request had invalid authentication credentials."),
              std::string::npos)
        << refused.body;
  }
  LogCapture log("zoral.routers.google_drive");
  // Nothing in this test restores the connections, so the checks that need a working Drive must
  // come before this line. The good token now gives the reason error, which keeps a network
  // failure apart from a bad token.
  fake.google.refuse_connections();
  EXPECT_EQ(access(fake.drive_token), Json({{"has_access", false}, {"scopes", Json::array()}, {"reason", "error"}}));
  const auto listing = call("GET", "/api/google-drive/documents", {{"access_token", fake.drive_token}});
  EXPECT_EQ(listing.status, 500);
  EXPECT_NE(json_of(listing)["detail"].get<std::string>().find("files.list"), std::string::npos);
  EXPECT_EQ(listing.body.find(fake.drive_token), std::string::npos);
  // This shows that the failure was logged and captured; without it, the next check would also
  // pass on an empty log.
  EXPECT_TRUE(log.contains("Failed to list documents: "));
  EXPECT_FALSE(log.contains(fake.drive_token));
}

}  // namespace
}  // namespace zoral::test
