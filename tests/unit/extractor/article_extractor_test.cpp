// The network road of extraction against a loopback page server: download order and fallback,
// redirects and schemes, charsets, compression, size and time limits, and the three results.
// Touches only loopback ports.
#include "extractor/article_extractor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_pages.hpp"
#include "support/ports.hpp"
#include "support/telemetry_capture.hpp"

namespace zoral::extractor {
namespace {

using namespace std::chrono_literals;
using test::FakePage;
using test::FakePageServer;

// Leaves the other fields at their FakePage defaults, so the helpers below change just what their
// case is about. The charset cases pass their own content type because the default already
// declares UTF-8.
FakePage html_page(std::string body, std::string content_type = "text/html; charset=utf-8") {
  FakePage page;
  page.body = std::move(body);
  page.content_type = std::move(content_type);
  return page;
}

struct FetchCase {
  const char* name;
  FakePage page;
  std::optional<std::string> expected;  // nothing: no page
  std::size_t requests;                 // own download, plus the fallback when it ran
};

class FetchWithFallback : public ::testing::TestWithParam<FetchCase> {};

// A new server runs for each case, so the hit count starts at zero and shows whether the fallback
// ran: 1 means the first download was enough, 2 means it was not.
TEST_P(FetchWithFallback, AnswersThePageOrNothing) {
  test::TelemetryCapture telemetry;  // reports stay in the test, not on threads outliving it
  FakePageServer server;
  server.set_page("/page", GetParam().page);
  FetchSettings settings;
  // Only a page that answers late meets a short time-out: every other page gets the real one,
  // which no loaded machine outruns.
  if (GetParam().page.delay > 0ms) settings.timeout = 300ms;
  // The cap is 65536 bytes: the 100 KiB body, 102400 bytes, is over it, while the other bodies in
  // the table are far below.
  settings.max_page_bytes = 64 * 1024;
  EXPECT_EQ(fetch_with_fallback(server.url("/page"), settings), GetParam().expected);
  EXPECT_EQ(server.hits("/page"), GetParam().requests);
}

// Answers 403 to agents other than the browser's, so the first download fails and the fallback
// gets the body. That makes two requests for one result.
FakePage browser_only() {
  FakePage page = html_page("<p>for browsers</p>");
  page.status_for_other_agents = 403;
  return page;
}

// The body is not empty, so a result of nothing shows that the status decides and that an error
// page's text is not handed on as the page.
FakePage with_status(int status) {
  FakePage page = html_page("<p>error page</p>");
  page.status = status;
  return page;
}

FakePage gzipped() {
  FakePage page = html_page(test::gzip_bytes("<p>squeezed</p>"));
  page.headers = {{"Content-Encoding", "gzip"}};
  return page;
}

// The delay does two jobs: being above zero it selects the 300 ms time-out in the test, and at
// 1500 ms it outlasts that time-out on both downloads, hence two requests and no page.
FakePage slow() {
  FakePage page = html_page("<p>late</p>");
  page.delay = 1500ms;
  return page;
}

// The charset rows check conversion to UTF-8. Byte E9 under windows-1252 comes back as C3 A9. In
// the next row the header names no charset, so the meta tag decides and EF becomes C3 AF, while
// the tag's own text stays as it was. The row names become test names, so they must be unique and
// use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FetchWithFallback,
    ::testing::Values(
        FetchCase{"plain", html_page("<p>hello</p>"), "<p>hello</p>", 1},
        FetchCase{"browser_agent_only", browser_only(), "<p>for browsers</p>", 2},
        FetchCase{"not_found_twice", with_status(404), std::nullopt, 2},
        FetchCase{"server_error_twice", with_status(503), std::nullopt, 2},
        FetchCase{"charset_in_header", html_page("<p>caf\xe9</p>", "text/html; charset=windows-1252"),
                  "<p>caf\xc3\xa9</p>", 1},
        FetchCase{"charset_in_meta",
                  html_page("<meta charset=\"iso-8859-1\"><p>na\xefve</p>", "text/html"),
                  "<meta charset=\"iso-8859-1\"><p>na\xc3\xafve</p>", 1},
        FetchCase{"gzip", gzipped(), "<p>squeezed</p>", 1},
        FetchCase{"larger_than_the_cap", html_page(std::string(100 * 1024, 'x')), std::nullopt, 2},
        FetchCase{"slower_than_the_time_out", slow(), std::nullopt, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FetchRedirects, FollowsHttpButRefusesOtherSchemes) {
  FakePageServer server;
  server.set_page("/target", html_page("<p>arrived</p>"));
  server.set_redirect("/moved", server.url("/target"));
  // Here the first request is plain HTTP and the redirect target has the other scheme; the last
  // check passes such a URL directly. Both give nothing rather than an exception.
  server.set_redirect("/to-file", "file:///etc/passwd");
  EXPECT_EQ(fetch_with_fallback(server.url("/moved")), "<p>arrived</p>");
  EXPECT_EQ(fetch_with_fallback(server.url("/to-file")), std::nullopt);
  EXPECT_EQ(fetch_with_fallback("file:///etc/passwd"), std::nullopt);
}

TEST(FetchWithFallbackAgents, SendsTheBrowserAgentOnlyOnTheFallback) {
  FakePageServer server;
  server.set_page("/page", browser_only());
  ASSERT_TRUE(fetch_with_fallback(server.url("/page")));
  const auto seen = server.requests();
  // Stops the test unless both requests are there, since the lines below index them in order: own
  // download first, fallback second.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].user_agent, BROWSER_USER_AGENT);
  EXPECT_EQ(seen[1].user_agent, BROWSER_USER_AGENT);
}

TEST(FetchWithFallbackPorts, AClosedPortGivesNothing) {
  test::TelemetryCapture telemetry;
  EXPECT_EQ(fetch_with_fallback("http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/"),
            std::nullopt);
}

// Three pages stand for the three results: full, metadata only and failed. GoogleTest builds the
// fixture anew for each test, so hits and telemetry records do not carry over. The server is
// declared after the telemetry capture and is therefore destroyed before it.
class ExtractFromServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server.set_page("/article", html_page(test::article_page_html()));
    server.set_page("/teaser", html_page(test::metadata_only_page_html()));
    FakePage refused = html_page("");
    refused.status = 403;
    server.set_page("/refused", refused);
  }
  test::TelemetryCapture telemetry;  // reports stay in the test, not on threads outliving it
  FakePageServer server;
};

TEST_F(ExtractFromServer, AnArticlePageIsFullWithItsMetadata) {
  const ExtractedArticle article = extract_article(server.url("/article"));
  EXPECT_EQ(article.extraction_status, "full");
  EXPECT_EQ(article.title, "Tidal Power Comes of Age");
  EXPECT_EQ(article.og_title, "Tidal Power Comes of Age");
  EXPECT_EQ(article.og_description, "A new barrage shows what the sea can give.");
  EXPECT_EQ(article.og_image, server.url("/img/barrage.jpg"));
  EXPECT_EQ(article.thumbnail_url, article.og_image);
  EXPECT_EQ(article.author, "Mara Quill");
  EXPECT_EQ(article.published_date, "2021-03-04");
  EXPECT_EQ(article.source_domain, server.host());
  ASSERT_TRUE(article.content);
  EXPECT_EQ(article.content->find("<h1"), std::string::npos) << "the title heading repeats the title";
  EXPECT_NE(article.content->find("first turbine"), std::string::npos);
  EXPECT_NE(article.content->find(server.url("/img/turbine.png")), std::string::npos);
  EXPECT_EQ(article.content->find("waste of money"), std::string::npos) << "comments are left out";
  EXPECT_TRUE(article.excerpt && article.excerpt->starts_with("The barrage across the estuary"));
  EXPECT_EQ(article.estimated_read_time, 1);
}

TEST_F(ExtractFromServer, APageWithoutTextIsMetadataOnly) {
  const ExtractedArticle article = extract_article(server.url("/teaser"));
  EXPECT_EQ(article.extraction_status, "metadata_only");
  EXPECT_EQ(article.og_title, "Watch: the barrage opens");
  EXPECT_EQ(article.excerpt, "Two minutes at the estuary.");
  EXPECT_EQ(article.thumbnail_url, "https://cdn.example.org/barrage.jpg");
}

TEST_F(ExtractFromServer, APageRefusedTwiceFailsWithOnlyItsDomain) {
  const ExtractedArticle article = extract_article(server.url("/refused"));
  EXPECT_EQ(article.extraction_status, "failed");
  EXPECT_EQ(article.source_domain, server.host());
  EXPECT_FALSE(article.title || article.content || article.excerpt || article.og_title || article.og_image);
  // Two hits are the download and its fallback; the extraction adds no further attempts of its
  // own.
  EXPECT_EQ(server.hits("/refused"), 2u);
}

TEST_F(ExtractFromServer, TelemetryGetsOneRecordPerFailure) {
  extract_article(server.url("/refused"));
  // A copy of the records so far, so it has to be taken again after the later extractions. The
  // refused page is requested twice yet gives one record, because reporting goes by extraction,
  // not by request.
  auto records = telemetry.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["event"], "extraction_failed");
  EXPECT_EQ(records[0]["error_type"], "http_403");
  EXPECT_EQ(records[0]["status_code"], 403);

  extract_article(server.url("/teaser"));
  extract_article(server.url("/article"));
  records = telemetry.records();
  // One earlier record plus one for the teaser; the article adds none. Index 1 is therefore the
  // teaser's.
  ASSERT_EQ(records.size(), 2u) << "full content is not reported";
  EXPECT_EQ(records[1]["error_type"], "metadata_only");
  EXPECT_EQ(records[1]["final_status"], "metadata_only");
}

TEST_F(ExtractFromServer, CredentialsInTheUrlNeverReachTheDomain) {
  // host() must carry the port, as this URL is built from it without adding one; the expected
  // domain therefore includes the port as well.
  const std::string url = "http://reader:s3cret@" + server.host() + "/article";
  EXPECT_EQ(extract_article(url).source_domain, server.host());
  EXPECT_EQ(extract_metadata_only(url).source_domain, server.host());
  EXPECT_EQ(url_without_credentials(url), server.url("/article"));
}

TEST_F(ExtractFromServer, MetadataAndPlainTextRoads) {
  const ExtractedMetadata metadata = extract_metadata_only(server.url("/article"));
  EXPECT_EQ(metadata.og_title, "Tidal Power Comes of Age");
  EXPECT_EQ(metadata.source_domain, server.host());
  const auto text = extract_raw_text(server.url("/article"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("first turbine"), std::string::npos);
  EXPECT_EQ(text->find('<'), std::string::npos);
  // The two roads differ on a refused page: plain text is an empty optional, while metadata still
  // comes back as a struct with its domain filled in.
  EXPECT_FALSE(extract_raw_text(server.url("/refused")));
  const ExtractedMetadata nothing = extract_metadata_only(server.url("/refused"));
  EXPECT_FALSE(nothing.og_title || nothing.og_description || nothing.og_image);
  EXPECT_EQ(nothing.source_domain, server.host());
}

}  // namespace
}  // namespace zoral::extractor
