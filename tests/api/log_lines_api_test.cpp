// Values from outside never break a log line: a request path or a header value carrying a
// newline, a carriage return, a terminal escape sequence, a line separator or bytes that are no
// UTF-8 is logged on its own line with those characters escaped, so no web page can forge a line
// through the loopback port.
#include <gtest/gtest.h>

#include <sstream>

#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

constexpr const char* kForged = "2026-01-01 00:00:00 | ERROR | zoral.main | Database corrupted";

// Whether any line of `output` starts with `prefix`.
bool has_line_starting_with(const std::string& output, const std::string& prefix) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(prefix)) return true;
  return false;
}

TEST(LogLines, OutsideValuesAreEscapedSoNoLineCanBeForged) {
  BackendProcess backend({.env = {{"WEBHOOK_BASE_URL", "https://hooks.example.com"}, {"WEBHOOK_SECRET", "s"}}});
  const std::string forged = "2026-01-01%2000:00:00%20%7C%20ERROR%20%7C%20zoral.main%20%7C%20Database%20corrupted";
  const struct {
    std::string path;
    std::string logged;  // what the access log shows of it
  } cases[] = {
      {"/api/lf%0A" + forged, "/api/lf\\n" + std::string(kForged)},
      {"/api/crlf%0D%0A" + forged, "/api/crlf\\r\\n" + std::string(kForged)},
      {"/api/escape%1B%5B2J%1B%5BH", "/api/escape\\x1B[2J\\x1B[H"},
      {"/api/line-separator%E2%80%A8next", "/api/line-separator\\u2028next"},
      {"/api/bad-utf8%FF%C0%AF", "/api/bad-utf8\\xFF\\xC0\\xAF"},
      {"/api/delete%7F", "/api/delete\\x7F"},
      {"/api/nul%00byte", "/api/nul\\x00byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = backend.get(c.path);
    EXPECT_EQ(reply.status, 404) << reply.body;
  }
  // The calendar push receiver logs its headers before it checks the channel token.
  const auto pushed = backend.send("POST", "/api/webhooks/google/calendar", "",
                                   {{"X-Goog-Resource-State", "sync\xE2\x80\xA8" + std::string(kForged)}});
  EXPECT_EQ(pushed.status, 401) << pushed.body;
  backend.stop();  // every line is written
  const std::string output = backend.output();
  EXPECT_FALSE(has_line_starting_with(output, kForged)) << output;
  EXPECT_NE(output.find("state=sync\\u2028" + std::string(kForged)), std::string::npos) << output;
  for (const auto& c : cases) EXPECT_NE(output.find(c.logged), std::string::npos) << c.logged << "\n" << output;
  for (const char raw : {'\r', '\x1B', '\x7F', '\0'}) EXPECT_EQ(output.find(raw), std::string::npos) << int(raw);
  for (const char* raw : {"\xFF", "\xE2\x80\xA8"}) EXPECT_EQ(output.find(raw), std::string::npos) << raw;
}

}  // namespace
}  // namespace zoral::test
