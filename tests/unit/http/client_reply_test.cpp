// The reply headers the HTTP client reads for its callers: Date, and the wait Retry-After asks for
// in either of its forms.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "http/client.hpp"

namespace zoral::http {
namespace {

using std::chrono::seconds;

ClientResponse reply_with(const char* name, const char* value) {
  ClientResponse reply;
  reply.headers.emplace_back(name, value);
  return reply;
}

TEST(ClientReplyHeaders, RetryAfterGivesTheWaitOfSecondsOrOfAnHttpDateAndNothingForOtherText) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  const struct {
    const char* value;
    std::optional<seconds> wait;
  } cases[] = {
      {"120", seconds(120)},
      {"0", seconds(0)},
      {"Sun, 06 Nov 1994 08:51:37 GMT", seconds(120)},
      {"Sunday, 06-Nov-94 08:51:37 GMT", seconds(120)},
      {"Sun Nov  6 08:51:37 1994", seconds(120)},
      {"Sun, 06 Nov 1994 08:40:00 GMT", seconds(0)},  // already past: no wait
      {"99999999999999999999", seconds(999'999'999)},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, wait] : cases) EXPECT_EQ(reply_with("Retry-After", value).retry_after(now), wait) << value;
  EXPECT_EQ(ClientResponse{}.retry_after(now), std::nullopt);
}

TEST(ClientReplyHeaders, DateIsTheInstantTheServerNamed) {
  EXPECT_EQ(reply_with("date", "Sun, 06 Nov 1994 08:49:37 GMT").date(), std::chrono::system_clock::from_time_t(784111777));
  EXPECT_EQ(reply_with("Date", "yesterday-ish").date(), std::nullopt);
  EXPECT_EQ(ClientResponse{}.date(), std::nullopt);
}

}  // namespace
}  // namespace zoral::http
