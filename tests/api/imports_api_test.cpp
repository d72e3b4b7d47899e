// The imports over HTTP against the running back end and the fake Google: Apple notes and Google
// Docs handed to the import task service and polled to the end, the unknown task, and no access
// token anywhere in what the back end writes.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_google.hpp"
#include "http/url.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Both tests run against one back end and one fake Google, started once for the suite. Each test
// posts an import, takes the task_id from the accepted reply, lets finished_import_task wait for
// the end, and then checks the counts in the task record. Imported documents stay in the shared
// database until the suite ends.
class ImportsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    google = new FakeGoogle();
    google->add_drive_file({.id = "doc-1", .name = "Minutes", .paragraphs = {"Agreed."}});
    token = new std::string(google->issue_scoped_grant("https://www.googleapis.com/auth/drive.file").access_token);
    // The fake has to be running before this line, because its addresses are passed to the back
    // end through the environment at start.
    backend = new BackendProcess(BackendOptions{.env = {{"GOOGLE_TOKENINFO_URI", google->url(FakeGoogle::kTokenInfoPath)},
                                                        {"GOOGLE_DRIVE_API_URI", google->url(FakeGoogle::kDriveApiPath)}}});
  }
  static void TearDownTestSuite() {
    // The back end goes first, so it never runs with the addresses of a fake that is already gone.
    delete backend;
    delete token;
    delete google;
  }

  static inline FakeGoogle* google = nullptr;
  static inline std::string* token = nullptr;
  static inline BackendProcess* backend = nullptr;
};

TEST_F(ImportsApi, AppleNotesRunAsATaskThatTheShellPolls) {
  Json notes = Json::array();
  for (const char* id : {"x1", "x2"})
    notes.push_back({{"id", id}, {"name", "N"}, {"body", "<p>hi</p>"}, {"creation_date", ""},
                     {"modification_date", "2026-01-15T10:30:00Z"}, {"folder", "F"}});
  const Json accepted = call_json(*backend, "POST", "/api/import/apple-notes", 200, Json({{"notes", notes}}).dump());
  EXPECT_EQ(accepted["status"], "accepted");
  const Json task = finished_import_task(*backend, accepted["task_id"]);
  EXPECT_EQ(task["status"], "completed");
  EXPECT_EQ(task["source"], "apple_notes");
  EXPECT_EQ(task["imported_count"], 2);
  // A finished task is still reported as the current one, so a late poll can find it.
  EXPECT_EQ(call_json(*backend, "GET", "/api/import-tasks/active/current", 200)["task"]["id"], accepted["task_id"]);
  EXPECT_EQ(call_json(*backend, "GET", "/api/import-tasks/unknown", 404)["detail"], "Import task not found");
}

TEST_F(ImportsApi, GoogleDocsByIdWithTheTokenNowhereInTheOutput) {
  // The token is percent-encoded so that no character in it can split the query, and document_ids
  // is repeated once for each document.
  const auto path = "/api/google-drive/import?access_token=" + http::percent_encode(*token) +
                    "&document_ids=doc-1&document_ids=missing";
  const Json accepted = call_json(*backend, "POST", path, 200);
  const Json task = finished_import_task(*backend, accepted["task_id"]);
  EXPECT_EQ(task["source"], "google_docs");
  // Only doc-1 was added to the fake: it counts as imported and "missing" as failed, without
  // failing the request.
  EXPECT_EQ(task["imported_count"], 1);
  EXPECT_EQ(task["failed_count"], 1);
  EXPECT_EQ(call_json(*backend, "GET", "/api/google-drive/check-access?access_token=" + http::percent_encode(*token),
                      200)["has_access"],
            true);
  // Here the ids come as one comma-separated value, and the encoded space before "missing" must
  // not matter. The answer depends on the import above having stored doc-1.
  EXPECT_EQ(call_json(*backend, "GET", "/api/google-drive/check-imported?access_token=t&document_ids=doc-1,%20missing",
                      200),
            Json({{"imported_ids", {"doc-1"}}}));
  const auto output = backend->output();
  // Finding the path first proves that the request was logged, so the missing token below is not
  // just the result of empty output.
  EXPECT_NE(output.find("/api/google-drive/import"), std::string::npos);
  EXPECT_EQ(output.find(*token), std::string::npos);
}

}  // namespace
}  // namespace zoral::test
