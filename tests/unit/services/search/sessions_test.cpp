// Search sessions with a clock the test moves: expiry at exactly 30 minutes, the 20-turn window
// and the context of 5, the clean-up of expired and surplus sessions, and many threads on one id.
#include "services/search/sessions.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zoral::services::search {
namespace {

using namespace std::chrono_literals;

class SessionStoreTest : public ::testing::Test {
 protected:
  // The query doubles as the turn's term and its top result, so one string checks all three in the
  // context.
  SearchTurn turn(const std::string& query) { return SearchTurn{query, {query}, {"note"}, {}, 1, {}, {query}, {}}; }

  // Declared before the store, whose clock reads it at every call. Moving this value therefore
  // ages the sessions at once, without waiting.
  std::chrono::system_clock::time_point now{std::chrono::sys_days{std::chrono::January / 14 / 2026}};
  SessionStore store{[this] { return now; }};
};

TEST_F(SessionStoreTest, ASessionLivesExactlyThirtyMinutesAfterItsLastTurn) {
  auto [session, created] = store.get_or_create("s");
  EXPECT_TRUE(created);
  session->add_turn(turn("q1"));
  now += 29min;
  // Had this read at 29 minutes renewed the session, it would still be alive at 30 minutes and 1
  // second.
  EXPECT_EQ(store.get("s"), session);  // reading does not refresh it
  now += 1min;
  // Exactly 30 minutes is still within the lifetime, and fetching the session for reuse does not
  // renew it either: one second later it is gone.
  EXPECT_EQ(store.get_or_create("s"), std::pair(session, false));
  now += 1s;
  EXPECT_EQ(store.get("s"), nullptr);
  const auto [fresh, recreated] = store.get_or_create("s");
  EXPECT_TRUE(recreated);
  EXPECT_FALSE(fresh->is_continuation());
}

TEST_F(SessionStoreTest, KeepsTwentyTurnsAndGivesTheLastFiveAsContext) {
  auto session = store.create("s");
  for (int i = 1; i <= 2; ++i) session->add_turn(turn("q" + std::to_string(i)));
  EXPECT_EQ(session->get_context_for_llm().size(), 2U);
  // The 21st turn pushes out q1. The context is the tail of what is left, oldest first: q17 to
  // q21.
  for (int i = 3; i <= 21; ++i) session->add_turn(turn("q" + std::to_string(i)));
  EXPECT_EQ(session->turn_count(), 20);
  const auto context = session->get_context_for_llm();
  ASSERT_EQ(context.size(), 5U);
  EXPECT_EQ(context.front()["query"], "q17");
  EXPECT_EQ(context.back()["query"], "q21");
  EXPECT_EQ(context.back()["terms_used"], nlohmann::ordered_json::array({"q21"}));
  EXPECT_EQ(context.back()["top_results"], nlohmann::ordered_json::array({"q21"}));
}

// A full store of 100 loses ten and gains one, 91. With 99 there is room, so nothing goes. With 60
// expired, 40 remain, the store is no longer full, and no live session is dropped: 41.
TEST_F(SessionStoreTest, CreatingDropsExpiredSessionsThenATenthOfAFullStore) {
  const struct {
    int sessions, expired;
    std::size_t after_create;
  } cases[] = {{100, 0, 91}, {99, 0, 100}, {100, 60, 41}};
  for (const auto& c : cases) {
    SessionStore fresh{[this] { return now; }};
    for (int i = 0; i < c.sessions; ++i) {
      fresh.create("s" + std::to_string(i));
      if (i + 1 == c.expired) now += 31min;  // the first ones are now expired
      // One second between sessions gives each its own last activity, so which ten are the oldest
      // is certain: s0 to s9.
      now += 1s;
    }
    fresh.create("new");
    EXPECT_EQ(fresh.size(), c.after_create) << c.sessions << " sessions, " << c.expired << " expired";
    if (c.expired == 0 && c.sessions == 100) {
      EXPECT_EQ(fresh.get("s9"), nullptr);  // the least recently active went
      EXPECT_NE(fresh.get("s10"), nullptr);
    }
  }
}

// The 16 threads race to create one id, and all must receive the same session. Of their 800 turns
// the usual 20 remain, and a context read in the middle of the additions never exceeds its window.
TEST_F(SessionStoreTest, ThreadsOnOneNewIdShareOneSessionAndEveryTurn) {
  constexpr int kThreads = 16;
  constexpr int kTurns = 50;
  std::vector<std::shared_ptr<SearchSession>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTurns; ++i) {
        auto session = store.get_or_create("shared").first;
        session->add_turn(turn("q"));
        EXPECT_LE(session->get_context_for_llm().size(), SearchSession::CONTEXT_WINDOW);
        // Every thread writes its own slot of a vector sized beforehand, so this needs no lock;
        // the slots are read after the joins.
        seen[t] = session;
      }
    });
  for (auto& thread : threads) thread.join();
  for (const auto& session : seen) EXPECT_EQ(session, seen[0]);
  EXPECT_EQ(seen[0]->turn_count(), 20);
  EXPECT_EQ(store.size(), 1U);
}

}  // namespace
}  // namespace zoral::services::search
