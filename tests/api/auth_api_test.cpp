// The app-lock routes over HTTP: answers and texts, and the shared limiter under parallel attempts.
#include <gtest/gtest.h>

#include <future>

#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Checks setting, using and removing the app-lock password, and the limit on wrong attempts. Each
// test starts its own backend, because the lock and the attempt count belong to it and one test's
// failures would use up the other's allowance.
Json detail(const http::ClientResponse& response) { return Json::parse(response.body)["detail"]; }

TEST(AuthApi, LockLifecycleWithItsAnswers) {
  // Three calls below answer 401, under the five wrong attempts the limiter admits; further ones
  // could turn a later answer into 429.
  BackendProcess backend;
  auto post = [&](const char* path, const Json& body) { return backend.send("POST", path, body.dump()); };
  auto enabled = [&] { return Json::parse(backend.get("/api/auth/lock-status").body)["enabled"]; };

  EXPECT_EQ(enabled(), false);
  // With no password set, an unlock fails with the same text as a wrong password.
  auto no_password = post("/api/auth/unlock", {{"password", "anything"}});
  EXPECT_EQ(no_password.status, 401);
  EXPECT_EQ(detail(no_password), "Invalid password");
  EXPECT_EQ(post("/api/auth/unlock", Json::object()).status, 422);
  EXPECT_EQ(post("/api/auth/unlock", {{"password", 1234}}).status, 422);

  auto too_short = post("/api/auth/set-password", {{"password", "abc"}});
  EXPECT_EQ(too_short.status, 400);
  EXPECT_EQ(detail(too_short), "Password must be at least 4 characters");
  // A refused password must not switch the lock on.
  EXPECT_EQ(enabled(), false);

  // Four characters in eight bytes of UTF-8: the shortest length allowed, and not plain ASCII.
  auto set = post("/api/auth/set-password", {{"password", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"}});
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(Json::parse(set.body), Json({{"success", true}}));
  EXPECT_EQ(enabled(), true);
  EXPECT_EQ(post("/api/auth/unlock", {{"password", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"}}).status, 200);
  // A missing password is 401 here, whereas unlock answers 422.
  EXPECT_EQ(post("/api/auth/disable-lock", Json::object()).status, 401);
  EXPECT_EQ(post("/api/auth/disable-lock", {{"password", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"}}).status, 200);
  EXPECT_EQ(enabled(), false);
  EXPECT_EQ(post("/api/auth/unlock", {{"password", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"}}).status, 401);
}

TEST(AuthApi, TwentyParallelWrongAttemptsAdmitExactlyFive) {
  BackendProcess backend;
  ASSERT_EQ(backend.send("POST", "/api/auth/set-password", R"({"password": "right pw"})").status, 200);
  std::vector<std::future<long>> attempts;
  // launch::async starts every attempt on its own thread; a deferred one would run only at get(),
  // one after another.
  for (int i = 0; i < 20; ++i)
    attempts.push_back(std::async(std::launch::async, [&] {
      return backend.send("POST", "/api/auth/unlock", R"({"password": "wrong pw"})").status;
    }));
  std::map<long, int> statuses;
  for (auto& attempt : attempts) ++statuses[attempt.get()];
  // 5 + 15 makes all 20. A limiter that checked and counted in two separate steps could let more
  // than five through.
  EXPECT_EQ(statuses, (std::map<long, int>{{401, 5}, {429, 15}}));

  // Even the right password is refused now, so the limit is applied before the password decides.
  auto refused = backend.send("POST", "/api/auth/unlock", R"({"password": "right pw"})");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(detail(refused), "Too many unlock attempts. Try again later.");
}

}  // namespace
}  // namespace zoral::test
