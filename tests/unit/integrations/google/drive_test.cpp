// The Drive client against the fake Google: the token check by scope, queries whose literals
// cannot add conditions (the fake parses them), paging and order, folders, and errors that
// name the endpoint but never the address or the token.
#include "integrations/google/drive.hpp"

#include <gtest/gtest.h>

#include "support/fake_drive.hpp"

namespace zoral::test {
namespace {

namespace drive = integrations::google;

// Calls to the Drive client run against a fake Google that holds four documents and two folders,
// set up anew for each test. One of its tokens has the Drive scope and one lacks it, which gives
// both the granted and the denied case. The tests judge what the client returns or the text of the
// DriveError it throws. Refusing connections affects all later calls, so it comes after the steps
// that need an answer.
class DriveClient : public ::testing::Test {
 protected:
  void SetUp() override {
    add("alpha", "Alpha plan", {"root"}, "2026-01-15T10:00:00Z");
    add("secret", "Secret plan", {"private"}, "2026-01-14T10:00:00Z");
    add("slash", "Back\\slash", {"root"}, "2026-01-13T10:00:00Z");
    add("quote", "It's here", {"it's"}, "2026-01-12T10:00:00Z");
    // Zeta is added before Archive so that a listing in the order of insertion would fail the test
    // for order by name.
    fake.google.add_drive_file({.id = "f2", .name = "Zeta", .mime_type = "application/vnd.google-apps.folder"});
    fake.google.add_drive_file({.id = "f1", .name = "Archive", .mime_type = "application/vnd.google-apps.folder"});
  }
  void add(std::string id, std::string name, std::vector<std::string> parents, std::string modified) {
    fake.google.add_drive_file(
        {.id = std::move(id), .name = std::move(name), .parents = std::move(parents), .modified_time = std::move(modified)});
  }
  // Returns names in listed order from the first page only, which is enough for the few documents
  // here.
  std::vector<std::string> names(const std::optional<std::string>& search, const std::optional<std::string>& folder) {
    std::vector<std::string> found;
    for (const auto& document : drive::list_documents(fake.drive_token, search, folder, std::nullopt).documents)
      found.push_back(document.name);
    return found;
  }

  FakeDrive fake;
};

TEST_F(DriveClient, AccessFollowsTheGrantedScopes) {
  const auto granted = drive::check_drive_access(fake.drive_token);
  EXPECT_TRUE(granted.has_access);
  EXPECT_EQ(granted.scopes, (std::vector<std::string>{"openid", "https://www.googleapis.com/auth/drive.readonly"}));
  EXPECT_EQ(granted.reason, std::nullopt);
  const auto plain = drive::check_drive_access(fake.plain_token);
  EXPECT_FALSE(plain.has_access);
  EXPECT_EQ(plain.reason, "missing_scope");
  // An unknown token is an answer, reported as a reason. An unreachable service leaves the
  // question open, so the last call must throw and not report missing access.
  const auto invalid = drive::check_drive_access("not-a-token");
  EXPECT_FALSE(invalid.has_access);
  EXPECT_TRUE(invalid.scopes.empty());
  EXPECT_EQ(invalid.reason, "invalid_token");
  fake.google.refuse_connections();
  EXPECT_THROW(drive::check_drive_access(fake.drive_token), drive::DriveError);
}

TEST_F(DriveClient, QuotesAndBackslashesStayInsideTheirLiteral) {
  EXPECT_EQ(names("plan", std::nullopt), (std::vector<std::string>{"Alpha plan", "Secret plan"}));
  // If the quote ended the literal, the query would gain a second condition and return Secret
  // plan. An empty result shows that the whole text was searched for as a name.
  EXPECT_TRUE(names("x' or name contains 'Secret", std::nullopt).empty());
  EXPECT_EQ(names("k\\s", std::nullopt), (std::vector<std::string>{"Back\\slash"}));
  // An unescaped backslash at the end would take the closing quote into the literal.
  EXPECT_TRUE(names("plan\\", std::nullopt).empty());
  // The same attempt through the folder id would list what lies in private, again Secret plan.
  EXPECT_TRUE(names(std::nullopt, "nope' in parents or 'private").empty());
  EXPECT_EQ(names(std::nullopt, "it's"), (std::vector<std::string>{"It's here"}));
  EXPECT_EQ(names(std::nullopt, "root"), (std::vector<std::string>{"Alpha plan", "Back\\slash"}));
}

TEST_F(DriveClient, ListsEveryFolderNewestFirstInPages) {
  // Four documents at three per page leave one for the second page. The two folders must not be
  // counted among them.
  auto page = drive::list_documents(fake.drive_token, std::nullopt, std::nullopt, std::nullopt, 3);
  ASSERT_EQ(page.documents.size(), 3u);
  EXPECT_EQ(page.documents[0].id, "alpha");
  EXPECT_EQ(page.documents[1].id, "secret");
  EXPECT_EQ(page.documents[0].mime_type, "application/vnd.google-apps.document");
  EXPECT_EQ(page.documents[0].modified_time, "2026-01-15T10:00:00Z");
  ASSERT_TRUE(page.next_page_token);
  page = drive::list_documents(fake.drive_token, std::nullopt, std::nullopt, page.next_page_token, 3);
  ASSERT_EQ(page.documents.size(), 1u);
  EXPECT_EQ(page.documents[0].id, "quote");
  EXPECT_FALSE(page.next_page_token);
}

TEST_F(DriveClient, FoldersFollowTheFourVirtualOnesByName) {
  const auto listing = drive::list_folders(fake.drive_token);
  ASSERT_EQ(listing.virtual_folders.size(), 4u);
  EXPECT_EQ(listing.virtual_folders[0].id, "recent");
  EXPECT_EQ(listing.virtual_folders[3].name, "Starred");
  ASSERT_EQ(listing.folders.size(), 2u);
  EXPECT_EQ(listing.folders[0].name, "Archive");
  EXPECT_EQ(listing.folders[1].id, "f2");
}

TEST_F(DriveClient, FailuresNameTheEndpointNeverTheAddressOrToken) {
  // Runs the call and returns the error's text. A call that succeeds gives a text without an
  // endpoint or status, so the searches below fail and show it.
  const auto failure_of = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const drive::DriveError& error) {
      return error.what();
    }
    return "no failure";
  };
  const auto missing = failure_of([&] { drive::get_document_metadata(fake.drive_token, "missing"); });
  EXPECT_NE(missing.find("files.get"), std::string::npos) << missing;
  EXPECT_NE(missing.find("404"), std::string::npos) << missing;
  // The token is valid but lacks the Drive scope, so the listing is answered with 403.
  const auto denied = failure_of([&] { drive::list_documents(fake.plain_token, "x", std::nullopt, std::nullopt); });
  EXPECT_NE(denied.find("403"), std::string::npos) << denied;
  fake.google.refuse_connections();
  const auto unreachable = failure_of([&] { drive::export_document_html(fake.drive_token, "alpha"); });
  EXPECT_NE(unreachable.find("files.export"), std::string::npos) << unreachable;
  // All three messages are checked for both tokens, since the denied call used the plain one and
  // the others the Drive one.
  for (const auto& text : {missing, denied, unreachable}) {
    EXPECT_EQ(text.find(fake.drive_token), std::string::npos) << text;
    EXPECT_EQ(text.find(fake.plain_token), std::string::npos) << text;
    EXPECT_EQ(text.find("http://"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zoral::test
