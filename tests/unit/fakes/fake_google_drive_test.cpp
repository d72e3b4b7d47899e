// The fake Drive answers as Drive does where the client's tests rely on it: malformed queries
// refused, fields selected, unknown ids and missing bearer tokens refused, the export shaped
// like a Docs export.
#include <gtest/gtest.h>

#include "fakes/fake_google.hpp"
#include "http/client.hpp"
#include "http/url.hpp"

namespace zoral::test {
namespace {

// Each test starts with a new fake Google holding one document, d1, and a bearer token issued for
// the Drive scope. The tests send HTTP requests through get() and judge the fake by status and
// body alone. SetUp() must run first, since get() reads the token it stores.
class FakeGoogleDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    google.add_drive_file({.id = "d1", .name = "Plan", .paragraphs = {"Step one"}});
    token = google.issue_scoped_grant("https://www.googleapis.com/auth/drive").access_token;
  }
  // The path and query go into the URL unchanged, so callers percent-encode the values themselves.
  http::ClientResponse get(const std::string& path_and_query, bool with_token = true) {
    http::ClientRequest request;
    request.url = google.url(std::string(FakeGoogle::kDriveApiPath) + path_and_query);
    if (with_token) request.headers = {{"Authorization", "Bearer " + token}};
    return http::send(request);
  }
  FakeGoogle google;
  std::string token;
};

TEST_F(FakeGoogleDrive, RefusesMalformedQueriesAsDriveDoes) {
  for (const char* q : {"name contains 'open", "name = ", "trashed=maybe", "'x' in owners", "name contains 'a' and"})
    EXPECT_EQ(get("/files?q=" + http::percent_encode(q)).status, 400) << q;
  // Only the status is checked here: negation, parentheses and "or" must parse together, whichever
  // files match.
  EXPECT_EQ(get("/files?q=" + http::percent_encode("not (name = 'Plan') or name contains 'pla'")).status, 200);
}

TEST_F(FakeGoogleDrive, SelectsFieldsAndRefusesUnknownIdsAndMissingTokens) {
  // Comparing whole objects also proves that no unrequested field comes back, and the list may
  // hold a space after its comma.
  EXPECT_EQ(http::Json::parse(get("/files/d1?fields=" + http::percent_encode("id, name")).body),
            http::Json({{"id", "d1"}, {"name", "Plan"}}));
  EXPECT_EQ(get("/files/nope").status, 404);
  EXPECT_EQ(get("/files/d1", /*with_token=*/false).status, 401);
  const auto exported = get("/files/d1/export?mimeType=text%2Fhtml");
  EXPECT_EQ(exported.status, 200);
  for (const char* part : {"<head>", "<style", "class=\"c1\"", "<span class=\"c1\"></span>", "Step one"})
    EXPECT_NE(exported.body.find(part), std::string::npos) << part;
  EXPECT_EQ(get("/files/d1/export?mimeType=application%2Fpdf").status, 400);
}

}  // namespace
}  // namespace zoral::test
