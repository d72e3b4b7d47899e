// The tagging and saving tools against a migrated database: add_tag's limits, blanks, deleted
// items and bad names; save_url against the fake back end answering, failing, stalling,
// refusing and naming a read this store does not hold.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fake_backend.hpp"
#include "mcp/backend_client.hpp"
#include "support/mcp_tools.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

using nlohmann::json;

// Runs add_tag and save_url with write rights alone, then checks both the reply and the rows left
// behind. The tagging tests need only the database. The saving tests also start a fake back end: a
// test stores the read, chooses the answer that names it, calls the tool, and then looks at what
// was sent and what was written locally. Port and time-out are settings of the whole process, so
// the fixture sets and restores them around each test.
mcp::ConnectionPermissions writer() { return mcp_rights({}, {"add_tag", "save_url"}); }

// Sorting by name makes the result independent of the order in which tags were attached, so tests
// can compare whole vectors.
std::vector<std::string> tags_of(MigratedDatabase& db, const std::string& type, const std::string& id) {
  std::vector<std::string> names;
  for (const auto& row : db->query("SELECT t.name FROM entity_tags AS et JOIN tags AS t ON t.id = et.tag_id"
                                   " WHERE et.entity_type = ? AND et.entity_id = ? ORDER BY t.name",
                                   {type, id}))
    names.push_back(row["name"].as_text());
  return names;
}

TEST(AddTag, AddsUpToFiveNamesAndSaysWhatWasThereAlready) {
  MigratedDatabase db;
  db->execute("INSERT INTO notes (id, title, text) VALUES ('n1', 'Plan', 'x')");
  // The limit of five counts the blank: "a", the blank, "b", "c" and "d" are taken, the blank is
  // dropped and four remain. "e" and "f" are never reached.
  const auto first = call_tool(*db, "add_tag", {{"entity_type", "note"}, {"entity_id", "n1"},
                                                {"tags", {"a", "  ", "b", "c", "d", "e", "f"}}}, writer());
  EXPECT_EQ(first, "**Tags updated**\n\n- **Added**: a, b, c, d\n- **Item**: note `n1`");
  EXPECT_EQ(tags_of(db, "note", "n1"), (std::vector<std::string>{"a", "b", "c", "d"}));

  // The 51-character name is skipped without a word in the reply, and "g" after it is still added.
  // One bad name does not stop add_tag.
  const auto again = call_tool(*db, "add_tag", {{"entity_type", "note"}, {"entity_id", "n1"},
                                                {"tags", {"a", std::string(51, 'x'), "g"}}}, writer());
  EXPECT_EQ(again, "**Tags updated**\n\n- **Added**: g\n- **Already present**: a\n- **Item**: note `n1`");
  // A list holding only a blank passes the argument check, so this is a normal reply with nothing
  // added, not a refusal.
  EXPECT_EQ(call_tool(*db, "add_tag", {{"entity_type", "note"}, {"entity_id", "n1"}, {"tags", {" "}}}, writer()),
            "**Tags updated**\n\n- No tags were added.\n- **Item**: note `n1`");
}

TEST(AddTag, RefusesBadArgumentsAndDeletedItems) {
  MigratedDatabase db;
  db->execute("INSERT INTO reads (id, url, is_deleted) VALUES ('r1', 'https://a.test/', 1)");
  struct Case {
    json arguments;
    std::string reply;
  };
  // Each case has one flaw. A blank id counts as missing, and a plain string in place of a list
  // counts as no tags. The last has valid arguments but names a deleted read.
  const std::vector<Case> cases = {
      {{{"entity_type", "task"}, {"entity_id", "x"}, {"tags", {"a"}}}, "entity_type must be 'note', 'read', or 'find'."},
      {{{"entity_type", "read"}, {"entity_id", " "}, {"tags", {"a"}}}, "Please provide an entity_id."},
      {{{"entity_type", "read"}, {"entity_id", "r1"}, {"tags", json::array()}}, "Please provide at least one tag name."},
      {{{"entity_type", "read"}, {"entity_id", "r1"}, {"tags", "a"}}, "Please provide at least one tag name."},
      {{{"entity_type", "read"}, {"entity_id", "r1"}, {"tags", {"a"}}}, "Read not found (ID: r1). It may have been deleted."},
  };
  for (const auto& c : cases) EXPECT_EQ(call_tool(*db, "add_tag", c.arguments, writer()), c.reply) << c.arguments;
  // The tag name "a" was valid in several cases, so this shows that no tag row is created before
  // the other checks pass.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM tags"), 0);
}

// Each case sees the fake back end on ZORAL_API_PORT; a case that stalls it cuts the time-out.
class SaveUrl : public ::testing::Test {
 protected:
  // The fake back end is a member and so already exists when this runs, which is why its port can
  // be read here. The final 1 overwrites a value that is already set.
  void SetUp() override { setenv("ZORAL_API_PORT", std::to_string(backend.port()).c_str(), 1); }
  // Without this, later tests in the same process would look for a back end that is gone, or
  // inherit the shortened time-out.
  void TearDown() override {
    unsetenv("ZORAL_API_PORT");
    mcp::set_backend_timeout(mcp::kBackendTimeout);
  }

  // The read the real back end would have stored for the fake's answer.
  void store_read(const std::string& id, const std::string& url) {
    db->execute("INSERT INTO reads (id, url, title) VALUES (?, ?, 'Stored title')", {id, url});
  }

  std::string save(const json& arguments) { return call_tool(*db, "save_url", arguments, writer()); }

  // Built anew for each test, so rows, recorded request bodies and chosen answers do not carry
  // over.
  MigratedDatabase db;
  FakeBackend backend;
};

TEST_F(SaveUrl, LabelsAndTagsTheStoredRead) {
  store_read("read-1", "https://example.test/a");
  backend.answer_created("read-1", "Page title");
  // The address has spaces around it, the title is blank and there are six tags, so one call
  // covers trimming, the empty title and the limit of five.
  const auto reply = save({{"url", " https://example.test/a "}, {"title", "   "}, {"notes", "Worth it"},
                           {"tags", {"ai", "b", "c", "d", "e", "f"}}});
  // The title shown is the back end's "Page title", not the "Stored title" in the local row.
  EXPECT_EQ(reply,
            "**URL saved successfully**\n\n- **Title**: Page title\n- **URL**: https://example.test/a\n"
            "- **ID**: `read-1`\n- **Tags**: ai, b, c, d, e\n\nView in Zoral: **Reads**");
  // An assertion that stops the test, because the next line indexes the first body.
  ASSERT_EQ(backend.bodies().size(), 1u);
  // The tags are absent from the request: the tool applies them itself to the stored read.
  EXPECT_EQ(backend.bodies()[0], (json{{"url", "https://example.test/a"}, {"title", ""}, {"notes", "Worth it"}}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM reads WHERE source = 'mcp:tester'"), 1);
  EXPECT_EQ(tags_of(db, "read", "read-1").size(), 5u);
}

TEST_F(SaveUrl, WritesNothingForAnIdThatIsNotTheReadSent) {
  // The stored read has another address than the one sent below, so the id exists but belongs to a
  // different page.
  store_read("read-1", "https://other.test/");
  backend.answer_created("read-1");
  EXPECT_EQ(save({{"url", "https://example.test/a"}, {"tags", {"ai"}}}), "URL saved but no ID returned. Check Zoral.");
  // From here the address does match the stored read, so only the unknown or absent id can cause
  // the reply.
  backend.answer_created("unknown");
  EXPECT_EQ(save({{"url", "https://other.test/"}}), "URL saved but no ID returned. Check Zoral.");
  backend.answer_raw("{\"title\": \"no id\"}");
  EXPECT_EQ(save({{"url", "https://other.test/"}}), "URL saved but no ID returned. Check Zoral.");
  // No read was labelled and no tag created, although the first call asked for one.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM reads WHERE source IS NOT NULL"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM tags"), 0);
}

TEST_F(SaveUrl, ReportsEveryWayTheBackEndCanFail) {
  EXPECT_EQ(save({{"url", "ftp://example.test/a"}}), "URL must start with http:// or https://");
  // The scheme check is case-sensitive, so capitals are refused too.
  EXPECT_EQ(save({{"url", "HTTPS://example.test/a"}}), "URL must start with http:// or https://");
  EXPECT_EQ(save({{"url", " "}}), "Please provide a URL to save.");
  // All three bad addresses were turned away before any request was made.
  EXPECT_TRUE(backend.bodies().empty());

  backend.answer_status(500);
  EXPECT_TRUE(save({{"url", "https://example.test/a"}}).starts_with("Failed to save URL — is Zoral backend running? Error: HTTP 500"));
  // An answer that cannot be parsed gets the other wording, without the question whether the back
  // end is running.
  backend.answer_raw("not json");
  EXPECT_TRUE(save({{"url", "https://example.test/a"}}).starts_with("Failed to save URL: "));
  // A good answer is set before the stall, so the delay alone can make the call fail: the client
  // gives up after 500 ms and the fake waits 1500.
  backend.answer_created("read-1");
  mcp::set_backend_timeout(std::chrono::milliseconds(500));
  backend.stall_for(std::chrono::milliseconds(1500));
  const auto stalled = save({{"url", "https://example.test/a"}});
  EXPECT_TRUE(stalled.starts_with("Failed to save URL: ")) << stalled;
  // Stopping comes last because the earlier cases need the fake to answer.
  backend.stop();
  EXPECT_TRUE(save({{"url", "https://example.test/a"}}).starts_with("Failed to save URL — is Zoral backend running?"));
}

TEST_F(SaveUrl, ListsOnlyTheTagsAppliedBeforeOneFailed) {
  store_read("read-1", "https://example.test/a");
  // Unlike add_tag, save_url stops at the first tag that fails: "ok" is applied, the 51-character
  // name fails and "never" is not tried.
  const auto reply = save({{"url", "https://example.test/a"}, {"tags", {"ok", std::string(51, 'x'), "never"}}});
  EXPECT_NE(reply.find("- **Tags**: ok\n"), std::string::npos) << reply;
  // The address stands in for the title here, although the local row has one.
  EXPECT_NE(reply.find("- **Title**: https://example.test/a\n"), std::string::npos) << reply;
  EXPECT_EQ(tags_of(db, "read", "read-1"), (std::vector<std::string>{"ok"}));
}

}  // namespace
}  // namespace zoral::test
