// Host and Origin refusals and CORS replies.
#include <gtest/gtest.h>

#include "http/guard.hpp"

namespace zoral::http {
namespace {

// Builds requests by hand and passes them with one fixed policy to the guard's functions, with no
// server running. The policy allows two origins and exempts webhook paths from the host check.
// Results are read from the returned or filled replies, where an empty optional means that the
// guard lets the request go on.
GuardPolicy policy() {
  GuardPolicy p;
  p.allowed_origins = {"tauri://localhost", "http://localhost:5173"};
  p.host_exempt_prefixes = {"/api/webhooks"};
  return p;
}

// Headers are kept as given, duplicates included, which the cases with two Host headers depend on.
Request make(std::string method, std::string path, HeaderList headers) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

TEST(Guard, LoopbackHosts) {
  for (const char* host : {"localhost", "localhost:8000", "127.0.0.1", "127.1.2.3:80", "[::1]:8000", "::1",
                           "tauri.localhost", "LOCALHOST"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  // Names that merely begin with a loopback host must not match, so a comparison by prefix would
  // fail here.
  for (const char* host : {"", "evil.com", "127.0.0.1.evil.com", "10.0.0.1", "[::2]", "localhost.evil.com:80"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(Guard, RefusesForeignHostsAndOrigins) {
  // An exempt path skips the host check but not the rule against repeated Host headers, which also
  // holds when the names differ in case. A foreign origin is refused for POST and DELETE and let
  // through for GET, and a missing Origin is accepted.
  struct Case {
    std::string method, path;
    HeaderList headers;
    std::optional<std::string> refusal;
    int status = 403;
  } cases[] = {
      {"GET", "/api/health", {{"Host", "127.0.0.1:8000"}}, std::nullopt},
      {"GET", "/api/health", {{"Host", "attacker.example:8000"}}, "Host not allowed"},
      {"POST", "/api/webhooks/google", {{"Host", "public.example"}}, std::nullopt},
      {"POST", "/api/notes", {{"Host", "localhost"}}, std::nullopt},
      {"POST", "/api/notes", {{"Host", "localhost"}, {"Origin", "tauri://localhost"}}, std::nullopt},
      {"POST", "/api/notes", {{"Host", "localhost"}, {"Origin", "https://evil.example"}}, "Origin not allowed"},
      {"DELETE", "/api/notes/1", {{"Host", "localhost"}, {"Origin", "null"}}, "Origin not allowed"},
      {"GET", "/api/notes", {{"Host", "localhost"}, {"Origin", "https://evil.example"}}, std::nullopt},
      {"GET", "/api/notes", {{"Host", "127.0.0.1"}, {"host", "attacker.example"}}, "More than one Host header", 400},
      {"POST", "/api/webhooks/google", {{"Host", "public.example"}, {"Host", "127.0.0.1"}}, "More than one Host header",
       400},
  };
  for (const auto& c : cases) {
    auto refusal = refuse_unsafe_request(make(c.method, c.path, c.headers), policy());
    // This stops the test on a mismatch, because the lines below read c.refusal, which must hold a
    // text whenever the guard refused.
    ASSERT_EQ(refusal.has_value(), c.refusal.has_value()) << c.method << " " << c.path;
    if (refusal) {
      EXPECT_EQ(refusal->status, c.status);
      EXPECT_EQ(refusal->body, R"({"detail":")" + *c.refusal + R"("})");
    }
  }
}

TEST(Guard, PreflightForAllowedAndForeignOrigins) {
  auto allowed = answer_preflight(make("OPTIONS", "/api/notes",
                                       {{"Origin", "tauri://localhost"},
                                        {"Access-Control-Request-Method", "POST"},
                                        {"Access-Control-Request-Headers", "content-type,x-custom"}}),
                                  policy());
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  // The reply's headers are copied into a request just to use its header() lookup.
  Request probe;
  probe.headers = allowed->headers;
  EXPECT_EQ(probe.header("Access-Control-Allow-Origin"), "tauri://localhost");
  EXPECT_EQ(probe.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(probe.header("Access-Control-Allow-Headers"), "content-type,x-custom");
  EXPECT_TRUE(probe.header("Access-Control-Allow-Methods")->find("PATCH") != std::string::npos);

  auto foreign = answer_preflight(
      make("OPTIONS", "/api/notes", {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}}),
      policy());
  // A foreign preflight is still answered, with 400, and is not passed on as an ordinary request.
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 400);

  // Without Access-Control-Request-Method an OPTIONS request is no preflight, even from an allowed
  // origin, so the guard leaves it unanswered.
  EXPECT_FALSE(answer_preflight(make("OPTIONS", "/api/notes", {{"Origin", "tauri://localhost"}}), policy()));
}

TEST(Guard, SimpleRequestsGetCorsHeadersOnlyForAllowedOrigins) {
  Response reply;
  add_cors_headers(make("GET", "/", {{"Origin", "http://localhost:5173"}}), policy(), reply);
  Request probe;
  probe.headers = reply.headers;
  EXPECT_EQ(probe.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  // The reply depends on the Origin sent, so caches must be told to keep the answers apart.
  EXPECT_EQ(probe.header("Vary"), "Origin");

  Response untouched;
  add_cors_headers(make("GET", "/", {{"Origin", "https://evil.example"}}), policy(), untouched);
  EXPECT_TRUE(untouched.headers.empty());
}

}  // namespace
}  // namespace zoral::http
