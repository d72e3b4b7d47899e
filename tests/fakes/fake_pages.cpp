// The fake web-page server and its stock pages.
// Touches nothing but its own loopback port.
#include "fakes/fake_pages.hpp"

#include <algorithm>
#include <thread>

#include "extractor/article_extractor.hpp"
#include "support/ports.hpp"

namespace zoral::test {
namespace {

// Serves pages held in a map from a loopback port and logs the path and user agent of each GET,
// and builds stock HTML and gzip data for tests to use as page bodies. A test stores a page,
// fetches it through url, then checks requests or hits. The server's threads and the test thread
// share the page map and the log under one mutex. The checksum and byte-order helpers here serve
// only the gzip builder.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when the bit shifted out is 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes the lowest byte first: 300 (0x012C) in 2 bytes becomes 2C 01. Higher bytes that do not
// fit are dropped.
void append_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

FakePageServer::FakePageServer() : port_(free_loopback_port()) {
  auto router = std::make_shared<http::Router>();
  // Only GET is routed. The handler captures this, so the object has to outlive the running
  // server.
  router->get("/{path:path}", [this](http::Request& request) { return answer(request); });
  http::ServerOptions options;
  options.port = port_;
  options.threads = 8;
  server_ = std::make_unique<http::Server>(options, router);
  server_->start();
}

// Stops the server while the pages, the log and the mutex that its handlers use still exist.
FakePageServer::~FakePageServer() { server_->stop(); }

// Replaces any page already at that path, which lets a test change an answer between two fetches.
void FakePageServer::set_page(const std::string& path, FakePage page) {
  std::lock_guard lock(mutex_);
  pages_[path] = std::move(page);
}

void FakePageServer::set_redirect(const std::string& path, const std::string& location) {
  FakePage page;
  page.status = 302;
  page.headers = {{"Location", location}};
  set_page(path, std::move(page));
}

std::string FakePageServer::url(std::string_view path) const { return "http://" + host() + std::string(path); }

std::string FakePageServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<SeenRequest> FakePageServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts on the copy that requests() returns. That call takes the mutex, so this method must not
// hold it as well. Paths have to match exactly.
std::size_t FakePageServer::hits(std::string_view path) const {
  const auto seen = requests();
  return std::count_if(seen.begin(), seen.end(), [&](const SeenRequest& r) { return r.path == path; });
}

http::Response FakePageServer::answer(const http::Request& request) {
  const std::string user_agent = request.header("User-Agent").value_or("");
  FakePage page;
  {
    // The request is logged before the lookup, so paths that end in a 404 count as hits too. The
    // page is copied out so that the delay below runs without the lock, and a set_page during the
    // delay does not alter this answer.
    std::lock_guard lock(mutex_);
    requests_.push_back({request.path, user_agent});
    auto it = pages_.find(request.path);
    if (it == pages_.end()) return http::Response::text("Not found", "text/plain", 404);
    page = it->second;
  }
  // The delay comes before the user agent check, so refused agents wait as well.
  if (page.delay.count() > 0) std::this_thread::sleep_for(page.delay);
  // A request without a User-Agent counts as another agent, since it was read as an empty string.
  // This reply leaves out the page's own headers.
  if (page.status_for_other_agents != 0 && user_agent != extractor::BROWSER_USER_AGENT)
    return http::Response::text("", "text/plain", page.status_for_other_agents);
  http::Response response = http::Response::text(page.body, page.content_type, page.status);
  for (const auto& [name, value] : page.headers) response.with_header(name, value);
  return response;
}

// The title element carries the site name while og:title does not, so a test can tell which one
// was used. The image and link addresses are relative and have to be resolved against the page's
// URL. The publication date appears with a time in the meta tag but as a bare date in the JSON-LD.
std::string article_page_html() {
  return R"(<!doctype html><html><head>
<title>Tidal Power Comes of Age | Harbour Times</title>
<meta property="og:title" content="Tidal Power Comes of Age">
<meta property="og:description" content="A new barrage shows what the sea can give.">
<meta property="og:image" content="/img/barrage.jpg">
<meta name="author" content="Mara Quill">
<meta property="article:published_time" content="2021-03-04T09:30:00Z">
<script type="application/ld+json">{"@type":"NewsArticle","headline":"Tidal Power Comes of Age","datePublished":"2021-03-04","author":{"name":"Mara Quill"}}</script>
</head><body>
<nav><a href="/">Home</a> <a href="/energy">Energy</a></nav>
<article>
<h1>Tidal Power Comes of Age</h1>
<p>The barrage across the estuary turned its first turbine on Tuesday, and by evening it was feeding the town's grid with a steady current drawn from the turning tide.</p>
<p>Engineers spent nine years on the project, <a href="/energy/history">which was first proposed in the seventies</a>, and they say the tides are more dependable than wind or sun.</p>
<figure><img src="/img/turbine.png" alt="Turbine"><figcaption>One of the twelve turbines.</figcaption></figure>
<p>Fishermen worry about the silt, while the council hopes the barrage will bring visitors as well as power to the harbour front.</p>
</article>
<div class="comments"><p>What a waste of money, the old harbour was fine as it was!</p></div>
<footer>Copyright Harbour Times</footer>
</body></html>)";
}

// Unlike the article page, the image address is absolute, and the body holds only an empty
// element.
std::string metadata_only_page_html() {
  return R"(<!doctype html><html><head>
<title>Harbour Times video</title>
<meta property="og:title" content="Watch: the barrage opens">
<meta property="og:description" content="Two minutes at the estuary.">
<meta property="og:image" content="https://cdn.example.org/barrage.jpg">
</head><body><div id="player"></div></body></html>)";
}

std::string gzip_bytes(std::string_view text) {
  // The explicit length of 10 is needed because the header contains zero bytes, at which a plain C
  // string would end.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out.push_back('\x01');  // one final stored block
  const auto length = static_cast<std::uint32_t>(text.size());
  // A stored block gives its length and then the complement of that length, 2 bytes each: for
  // "abc" that is 03 00 FC FF. A decoder rejects the block if the two disagree.
  append_le(out, length, 2);
  append_le(out, ~length & 0xFFFFu, 2);
  out.append(text);
  // The trailer holds the checksum and then the length, both of the uncompressed text, so a client
  // can verify what it decoded.
  append_le(out, crc32(text), 4);
  append_le(out, length, 4);
  return out;
}

}  // namespace zoral::test
