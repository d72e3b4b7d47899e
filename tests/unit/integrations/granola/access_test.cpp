// Granola access against a test home and the fake Granola API: the token rules and the
// write-back, the files' failure forms, the listing, the meetings read out of documents, and the
// import's fetch through the API with the cache behind it.
#include "integrations/granola/access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "fakes/fake_granola.hpp"
#include "integrations/granola/files.hpp"
#include "support/eventually.hpp"
#include "support/granola_home.hpp"

namespace zoral::test {
namespace {

namespace granola = integrations::granola;
using nlohmann::json;

// Each test lays out Granola's folder in a temporary home, with the credentials file, the cache
// file, both or neither, and then calls the access functions, which find their files there and the
// fake API at its own address. Results are checked together with the requests the fake received
// and the tokens left on disk. An import needs a usable token to ask the API; whatever that path
// does not deliver is looked up in the cache. The last test needs neither and builds meetings
// directly from JSON.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The tokens are JSON text held as a string inside the outer JSON, so they have to be parsed
// twice.
json stored_tokens(const std::filesystem::path& home) {
  std::ifstream in(granola_test_folder(home) / "supabase.json");
  return json::parse(json::parse(in)["workos_tokens"].get<std::string>());
}

json paragraph_doc(const std::string& text) {
  const json paragraph = {{"type", "paragraph"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
  return {{"type", "doc"}, {"content", json::array({paragraph})}};
}

// The body text names the document, so a test can tell whose notes came back.
json document(const std::string& id, const std::string& created_at = "2026-03-02T10:00:00.000Z") {
  return {{"id", id},
          {"title", "Meeting " + id},
          {"created_at", created_at},
          {"last_viewed_panel", {{"content", paragraph_doc("api " + id)}}}};
}

// The base is taken by value and changed as a copy. A top-level key in extra replaces the one in
// base as a whole.
json with(json base, const json& extra) {
  base.update(extra);
  return base;
}

class GranolaAccess : public ::testing::Test {
 protected:
  void credentials(json tokens, json other = json::object()) { write_granola_credentials(home.path(), tokens, other); }
  void cache(json documents, json transcripts = json::object()) { write_granola_cache(home.path(), documents, transcripts); }

  FakeGranola api;
  // The home is given the fake's address, so api has to be declared first; it is then also
  // destroyed last.
  GranolaHome home{api.url()};
};

// Refreshing and being authenticated are separate expectations, because a token close to its end
// is already renewed while it still counts as valid.
struct TokenCase {
  const char* name;
  double obtained_offset;  // seconds before now; negative: no obtained_at
  bool milliseconds;
  bool refreshed;                 // get_granola_token asked for a new token
  bool authenticated;             // the status beforehand
};

// GoogleTest finds this by its name and prints the case's name in a failure where it would
// otherwise show raw bytes.
void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.name; }

class GranolaTokens : public GranolaAccess, public testing::WithParamInterface<TokenCase> {};

TEST_P(GranolaTokens, FollowTheExpiryRules) {
  const auto& c = GetParam();
  json tokens = {{"access_token", "stored"}, {"refresh_token", "refresh-1"}, {"expires_in", 3600}};
  if (c.obtained_offset >= 0) {
    const double obtained = now_seconds() - c.obtained_offset;
    // The same instant is written a thousand times larger, and nothing else in the file states the
    // unit, so the reader has to tell it from the size of the number.
    tokens["obtained_at"] = c.milliseconds ? obtained * 1000 : obtained;
  }
  credentials(tokens);
  api.accept_refresh_token("refresh-1");
  // The status has to be read first, since get_granola_token may rewrite the stored tokens and
  // with them the answer.
  EXPECT_EQ(granola::check_auth_status().authenticated, c.authenticated);
  EXPECT_EQ(granola::get_granola_token(), c.refreshed ? "access-refreshed-1" : "stored");
  EXPECT_EQ(api.requests_to(FakeGranola::kRefreshPath).size(), c.refreshed ? 1u : 0u);
}

// Tokens live 3600 seconds here. Obtained 3500 seconds ago, one has 100 left: it is renewed but
// still valid. At 7200 seconds it ended an hour ago. Without obtained_at no age can be worked out,
// so the token is used as it stands while the status does not vouch for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, GranolaTokens,
    testing::Values(TokenCase{"fresh_in_seconds", 100, false, false, true},
                    TokenCase{"fresh_in_milliseconds", 100, true, false, true},
                    TokenCase{"within_the_margin_is_refreshed_but_still_authenticated", 3500, false, true, true},
                    TokenCase{"ended_in_milliseconds", 7200, true, true, false},
                    TokenCase{"no_obtained_at_is_used_as_it_is_but_reads_expired", -1, false, false, false}),
    [](const testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST_F(GranolaAccess, ARefreshIsWrittenBackWithEveryOtherKeyAndTheFileMode) {
  // No expires_in is stored, and an age of 4000 seconds is still enough for a refresh.
  credentials({{"access_token", "old"}, {"refresh_token", "refresh-1"}, {"obtained_at", now_seconds() - 4000},
               {"user_id", "u-1"}},
              {{"session", "keep me"}});
  const auto path = granola_test_folder(home.path()) / "supabase.json";
  // The mode becomes 0640, and the group bit would be lost if the rewrite made a new file readable
  // by its owner alone.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read);
  api.accept_refresh_token("refresh-1");

  EXPECT_EQ(granola::get_granola_token(), "access-refreshed-1");
  const auto tokens = stored_tokens(home.path());
  EXPECT_EQ(tokens["access_token"], "access-refreshed-1");
  EXPECT_EQ(tokens["user_id"], "u-1");
  // The new time is written in seconds; a value in milliseconds would miss this window by far.
  EXPECT_NEAR(tokens["obtained_at"].get<double>(), now_seconds(), 60);
  std::ifstream in(path);
  EXPECT_EQ(json::parse(in)["session"], "keep me");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(api.requests_to(FakeGranola::kRefreshPath).at(0).body, json({{"refresh_token", "refresh-1"}}));
  EXPECT_TRUE(granola::check_auth_status().authenticated);
}

TEST_F(GranolaAccess, ARefusedRefreshGivesNoTokenAndTheImportReadsTheCache) {
  credentials({{"access_token", "old"}, {"refresh_token", "unknown"}, {"obtained_at", now_seconds() - 4000}});
  cache({{"m1", document("m1")}});
  EXPECT_EQ(granola::get_granola_token(), std::nullopt);
  // The last argument sets the pause between transcript requests; zero keeps the test quick.
  const auto fetched = granola::fetch_meetings_for_import({"m1"}, false, {std::chrono::milliseconds(0)});
  ASSERT_EQ(fetched.meetings.size(), 1u);
  EXPECT_EQ(fetched.meetings[0].notes_html, "<p>api m1</p>");
  // Without a token the API is not asked for documents at all.
  EXPECT_TRUE(api.requests_to(FakeGranola::kDocumentsPath).empty());
  // A refused refresh must leave the file as it was.
  EXPECT_EQ(stored_tokens(home.path())["access_token"], "old");
}

TEST_F(GranolaAccess, TokensTheApplicationChangedMeanwhileAreLeftAlone) {
  credentials({{"access_token", "old"}, {"refresh_token", "refresh-1"}, {"obtained_at", now_seconds() - 4000}});
  api.accept_refresh_token("refresh-1");
  // The refresh is held back for 400 milliseconds, which gives the test time to change the file
  // before the reply arrives.
  api.stall(FakeGranola::kRefreshPath, std::chrono::milliseconds(400));
  std::thread refresher([] { EXPECT_EQ(granola::get_granola_token(), "access-refreshed-1"); });
  // The application writes its own tokens while the refresh is on its way.
  EXPECT_TRUE(eventually([&] { return !api.requests_to(FakeGranola::kRefreshPath).empty(); }));
  // The file changes after the request was seen and before its answer, so the refresher holds
  // tokens that no longer match the disk. Writing its result would destroy a newer login.
  credentials({{"access_token", "theirs"}, {"refresh_token", "refresh-2"}, {"obtained_at", now_seconds()}});
  // The join comes before the check, so the refresher has finished whatever it was going to write.
  refresher.join();
  EXPECT_EQ(stored_tokens(home.path())["access_token"], "theirs");
}

TEST_F(GranolaAccess, MissingOrBrokenFilesAreNotFailures) {
  // The fixture writes no files by itself, so these first calls meet an empty home.
  EXPECT_FALSE(granola::check_granola_installed().installed);  // no Granola folder at all
  EXPECT_TRUE(granola::list_meetings(std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(granola::check_auth_status().needs_reauth);

  std::filesystem::create_directories(granola_test_folder(home.path()));
  std::ofstream(granola_test_folder(home.path()) / "cache-v3.json") << "{not json";
  // The outer JSON is valid and the inner text is broken, so the failure comes at the second
  // parse.
  std::ofstream(granola_test_folder(home.path()) / "supabase.json") << R"({"workos_tokens": "{broken"})";
  const auto status = granola::check_granola_installed();
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.meeting_count, 0);
  // The broken cache is reported in the status while the listing above it in the application just
  // sees no meetings.
  EXPECT_TRUE(status.error.has_value());
  EXPECT_TRUE(granola::list_meetings(std::nullopt, std::nullopt).empty());
  EXPECT_EQ(granola::get_granola_token(), std::nullopt);
  EXPECT_TRUE(granola::check_auth_status().needs_reauth);

  // Valid JSON without the expected keys counts as an empty cache, not as an error.
  std::ofstream(granola_test_folder(home.path()) / "cache-v3.json") << R"({"other": 1})";  // no inner keys
  const auto empty = granola::check_granola_installed();
  EXPECT_EQ(empty.meeting_count, 0);
  EXPECT_FALSE(empty.error.has_value());
  EXPECT_EQ(empty.cache_path, (granola_test_folder(home.path()) / "cache-v3.json").string());
}

TEST_F(GranolaAccess, TheListingFiltersAndSortsByTime) {
  // The entry dated "yesterday" has no readable time. It is listed first and passes both bounds,
  // so a meeting is not lost because of a bad date.
  cache({{"old", document("old", "2026-01-01T09:00:00Z")},
         {"new", document("new", "2026-03-01T09:00:00Z")},
         {"odd", document("odd", "yesterday")},
         {"ignored", with(document("ignored", "2026-02-01T09:00:00Z"), {{"is_ignored", true}})}});
  const auto ids = [](const std::vector<models::integrations::GranolaMeetingItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.id);
    return out;
  };
  EXPECT_EQ(ids(granola::list_meetings(std::nullopt, std::nullopt)), (std::vector<std::string>{"odd", "new", "old"}));
  EXPECT_EQ(ids(granola::list_meetings(std::nullopt, std::nullopt, true)),
            (std::vector<std::string>{"odd", "new", "ignored", "old"}));
  const auto from = utils::parse_datetime("2026-02-15T00:00:00+00:00");
  EXPECT_EQ(ids(granola::list_meetings(from, std::nullopt)), (std::vector<std::string>{"odd", "new"}));
  // A bound without offset is local time; it compares with Granola's UTC times as an instant.
  const auto until = utils::parse_datetime("2026-02-15T00:00:00");
  EXPECT_EQ(ids(granola::list_meetings(std::nullopt, until)), (std::vector<std::string>{"odd", "old"}));
  const auto status = granola::check_granola_installed();
  // The count covers all four documents, the ignored one included, while the date range leaves out
  // the unreadable date.
  EXPECT_EQ(status.meeting_count, 4);
  EXPECT_EQ(status.date_range->oldest, "2026-01-01T09:00:00+00:00");
  EXPECT_EQ(status.date_range->newest, "2026-03-01T09:00:00+00:00");
}

TEST_F(GranolaAccess, TheApiReadsPagesUntilEveryIdIsFoundAndSendsTheApplicationsHeaders) {
  credentials({{"access_token", "good"}, {"obtained_at", now_seconds()}});
  api.accept_token("good");
  // Pages hold 200 documents, so d0 to d199 fill the first and d200 opens the second. One wanted
  // id on each page means that stopping early would lose d200.
  for (int i = 0; i < 250; ++i) api.add_document(document("d" + std::to_string(i)));
  api.set_transcript("d200", json::array({{{"source", "microphone"}, {"text", "hi"},
                                           {"start_timestamp", "2026-03-02T10:05:00Z"},
                                           {"end_timestamp", "2026-03-02T10:06:00Z"}}}));
  const auto started = std::chrono::steady_clock::now();
  const auto fetched = granola::fetch_meetings_for_import({"d200", "d1"}, true, {std::chrono::milliseconds(60)});
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(120));  // one pause per transcript
  ASSERT_EQ(fetched.meetings.size(), 2u);
  EXPECT_EQ(fetched.meetings[0].id, "d200");  // the 201st document
  EXPECT_EQ(fetched.meetings[0].notes_html, "<p>api d200</p>");
  // The start of the first transcript segment, 10:05, takes precedence over the creation time of
  // 10:00.
  EXPECT_EQ(fetched.meetings[0].meeting_date, utils::parse_datetime("2026-03-02T10:05:00+00:00"));
  EXPECT_FALSE(fetched.meetings[1].has_transcript());  // 404: no transcript, dated by its creation
  EXPECT_EQ(fetched.meetings[1].meeting_date, fetched.meetings[1].created_at);

  const auto pages = api.requests_to(FakeGranola::kDocumentsPath);
  // The second page holds the last 50 documents, and no third request follows.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].body, json({{"limit", 200}, {"offset", 200}, {"include_last_viewed_panel", true}}));
  EXPECT_EQ(pages[0].header("Authorization"), "Bearer good");
  EXPECT_EQ(pages[0].header("X-Client-Version"), "5.354.0");
  // Transcripts are asked for in the order of the requested ids, not in the order the pages
  // delivered the documents.
  EXPECT_EQ(api.requests_to(FakeGranola::kTranscriptPath).at(0).body, json({{"document_id", "d200"}}));
}

TEST_F(GranolaAccess, WhatTheApiRefusesOrLacksComesFromTheCache) {
  credentials({{"access_token", "expired"}, {"obtained_at", now_seconds()}});
  // By its stored time the token looks fresh, so it is sent without a refresh, and the refusal is
  // discovered at the API.
  api.accept_token("expired", std::chrono::seconds(-1));  // Granola answers 401
  cache({{"m1", with(document("m1"), {{"notes", {{"type", "doc"}, {"content", {{{"type", "text"}, {"text", "cached"}}}}}}})}},
        {{"m1", {{{"text", "from cache"}}}}});
  const auto fetched = granola::fetch_meetings_for_import({"m1", "nowhere"}, true, {std::chrono::milliseconds(0)});
  ASSERT_EQ(fetched.meetings.size(), 1u);
  // The cached document has both notes and a panel, and the notes win. Their text node sits
  // directly under the doc, so no paragraph tag surrounds it.
  EXPECT_EQ(fetched.meetings[0].notes_html, "cached");
  ASSERT_EQ(fetched.meetings[0].transcript_segments.size(), 1u);
  // A segment that names no source is read as "system".
  EXPECT_EQ(fetched.meetings[0].transcript_segments[0].source, "system");
  // An id that neither the API nor the cache knows is reported back and does not fail the import.
  EXPECT_EQ(fetched.missing_ids, std::vector<std::string>{"nowhere"});
}

TEST_F(GranolaAccess, ARefusedTranscriptLeavesTheMeetingWithoutOne) {
  credentials({{"access_token", "good"}, {"obtained_at", now_seconds()}});
  api.accept_token("good");
  api.add_document(document("m1"));
  api.set_transcript("m1", json::array({{{"text", "x"}}}));
  // The transcript exists and the token works for documents, so the 401 concerns the transcript
  // request alone. The meeting has to survive it.
  api.fail(FakeGranola::kTranscriptPath, 401);
  const auto fetched = granola::fetch_meetings_for_import({"m1"}, true, {std::chrono::milliseconds(0)});
  ASSERT_EQ(fetched.meetings.size(), 1u);
  EXPECT_FALSE(fetched.meetings[0].has_transcript());
}

TEST(GranolaMeetings, AttendeesAndTimesComeOutOfTheDocument) {
  const json segments = json::array({{{"source", "microphone"}, {"start_timestamp", "2026-03-02T10:00:00Z"}},
                                     {{"text", "bye"}, {"end_timestamp", "2026-03-02T10:45:59Z"}}});
  // The attendees mix an object, a plain string and a number, and the outer list gives a name that
  // must not appear.
  const json doc = {{"title", ""},
                    {"created_at", "2026-03-02T09:58:00Z"},
                    {"people", {{"attendees", json::array({{{"email", "a@x.com"}, {"name", "Ann"}}, "Bob", 7})}}},
                    {"attendees", json::array({"ignored"})}};
  const auto meeting = granola::build_meeting(doc, "", granola::transcript_segments(segments));
  EXPECT_EQ(meeting.title, "Untitled Meeting");
  // An object gives its name, a string is the name, and the 7 is dropped. The list under people is
  // used and the outer one ignored.
  EXPECT_EQ(meeting.attendee_names(), (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_EQ(meeting.attendees[0].email, "a@x.com");
  // From 10:00:00 to 10:45:59 is 45 whole minutes; the 59 seconds are cut off, not rounded up.
  EXPECT_EQ(meeting.duration_minutes, 45);
  EXPECT_EQ(meeting.meeting_date, utils::parse_datetime("2026-03-02T10:00:00+00:00"));
  // The document has no update time, so the creation time takes its place.
  EXPECT_EQ(meeting.updated_at, meeting.created_at);

  // An empty list under people does not count as an answer, so the outer list is used.
  const json plain = {{"people", {{"attendees", json::array()}}}, {"attendees", json::array({"Cy"})}};
  // A single segment with a start and no end gives no duration, which stays unset instead of
  // becoming zero.
  const auto one = granola::build_meeting(plain, "", granola::transcript_segments(json::array({segments[0]})));
  EXPECT_EQ(one.attendee_names(), std::vector<std::string>{"Cy"});
  EXPECT_EQ(one.duration_minutes, std::nullopt);
  EXPECT_EQ(one.created_at, std::nullopt);
}

}  // namespace
}  // namespace zoral::test
