// A stand-in for the web: a real HTTP server on loopback that answers the pages a test sets up,
// with statuses, user-agent dependent answers, redirects, delays and raw bytes in any charset
// or encoding, and records every request it gets. Touches nothing but its own port.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "http/server.hpp"

namespace zoral::test {

struct FakePage {
  int status = 200;
  std::string body;  // sent as these bytes
  std::string content_type = "text/html; charset=utf-8";
  http::HeaderList headers;
  std::chrono::milliseconds delay{0};  // before answering
  // When not 0, requests whose User-Agent is not the browser one get this status and no body.
  int status_for_other_agents = 0;
};

struct SeenRequest {
  std::string path;
  std::string user_agent;
};

class FakePageServer {
 public:
  FakePageServer();  // listening on a free loopback port
  ~FakePageServer();

  void set_page(const std::string& path, FakePage page);
  // A 302 from `path` to `location`.
  void set_redirect(const std::string& path, const std::string& location);

  std::string url(std::string_view path) const;
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the domain of every page of this server.
  std::string host() const;
  std::vector<SeenRequest> requests() const;
  std::size_t hits(std::string_view path) const;

 private:
  http::Response answer(const http::Request& request);

  std::uint16_t port_;
  mutable std::mutex mutex_;
  std::map<std::string, FakePage, std::less<>> pages_;
  std::vector<SeenRequest> requests_;
  std::unique_ptr<http::Server> server_;
};

// A news article: og, author and date meta tags, JSON-LD, navigation, comments and a leading
// h1 that repeats the title.
std::string article_page_html();
// Title, description and image, but no text worth an article.
std::string metadata_only_page_html();
// `text` (at most 65535 bytes) gzip-encoded as one stored deflate block: no compression, but
// the client must still decode it.
std::string gzip_bytes(std::string_view text);

}  // namespace zoral::test
