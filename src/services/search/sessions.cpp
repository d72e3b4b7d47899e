// The search session store. The store's mutex covers look-up, expiry, insertion and clean-up as
// one step, so an expiry never removes a session created meanwhile under the same id; a
// session's own mutex is taken inside it (store first, then session), never the other way round.
#include "services/search/sessions.hpp"

#include <algorithm>
#include <tuple>

#include "log/log.hpp"

namespace zoral::services::search {

// Keeps short-lived search conversations in memory, with the time taken from an injected clock so
// that expiry follows whatever clock the store was given. The store hands its clock to each
// session it creates; a session stamps its turns and its last activity with it, and the store
// compares that activity with its own reading to decide what has expired. Callers receive shared
// pointers, so a session dropped from the store stays usable for whoever still holds it.
SessionClock system_session_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

nlohmann::ordered_json SearchTurn::to_context_dict() const {
  constexpr std::size_t kTopResults = 5;
  const auto top_count = std::min(kTopResults, result_titles.size());
  return {{"query", query},
          {"terms_used", parsed_terms},
          {"types_searched", parsed_types},
          {"result_count", result_count},
          {"top_results", std::vector<std::string>(result_titles.begin(), result_titles.begin() + top_count)}};
}

// The members are initialised in the order the class declares them: clock_ must precede
// created_at_, which calls it, and last_active_ copies that, so a session without turns ages from
// its creation.
SearchSession::SearchSession(std::string session_id, SessionClock clock)
    : session_id_(std::move(session_id)), clock_(std::move(clock)), created_at_(clock_()), last_active_(created_at_) {}

std::chrono::system_clock::time_point SearchSession::last_active() const {
  const runtime::MutexLock lock(mutex_);
  return last_active_;
}

void SearchSession::add_turn(SearchTurn turn) {
  const auto now = clock_();
  turn.timestamp = now;
  const runtime::MutexLock lock(mutex_);
  turns_.push_back(std::move(turn));
  last_active_ = now;
  while (turns_.size() > MAX_TURNS) turns_.pop_front();
}

std::vector<nlohmann::ordered_json> SearchSession::get_context_for_llm() const {
  const runtime::MutexLock lock(mutex_);
  // The comparison keeps the unsigned subtraction from wrapping: 3 turns start at 0, while 7 start
  // at index 2 and give the last five.
  const auto first = turns_.size() > CONTEXT_WINDOW ? turns_.size() - CONTEXT_WINDOW : 0;
  std::vector<nlohmann::ordered_json> context;
  for (auto turn = turns_.begin() + static_cast<std::ptrdiff_t>(first); turn != turns_.end(); ++turn)
    context.push_back(turn->to_context_dict());
  return context;
}

std::int64_t SearchSession::turn_count() const {
  const runtime::MutexLock lock(mutex_);
  return static_cast<std::int64_t>(turns_.size());
}

SessionStore::SessionStore(SessionClock clock) : clock_(std::move(clock)) {}

// Strictly more than the limit: a session idle for exactly 30 minutes still lives. Only add_turn
// renews the activity, a look-up does not.
bool SessionStore::expired(const SearchSession& session) const {
  return clock_() - session.last_active() > TTL_MINUTES;
}

std::shared_ptr<SearchSession> SessionStore::live_locked(const std::string& session_id) {
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return nullptr;
  if (expired(*found->second.session)) {
    sessions_.erase(found);
    return nullptr;
  }
  return found->second.session;
}

// Expired sessions go first; only if 100 or more remain is the oldest tenth dropped as well, so
// 100 become 90 and the caller can insert one.
void SessionStore::clean_up_locked() {
  std::erase_if(sessions_, [this](const auto& entry) { return expired(*entry.second.session); });
  if (sessions_.size() < MAX_SESSIONS) return;
  // The activity times are copied before sorting because add_turn may change them meanwhile under
  // the session's own mutex, which would upset a comparison in progress.
  std::vector<std::tuple<std::chrono::system_clock::time_point, std::uint64_t, std::string>> by_age;
  for (const auto& [id, entry] : sessions_) by_age.emplace_back(entry.session->last_active(), entry.sequence, id);
  std::sort(by_age.begin(), by_age.end());
  const auto removed = std::max<std::size_t>(1, sessions_.size() / 10);
  for (std::size_t i = 0; i < removed; ++i) sessions_.erase(std::get<2>(by_age[i]));
  log::get("zoral.search")->info("[SessionStore] Cleaned up {} sessions (over limit)", removed);
}

std::shared_ptr<SearchSession> SessionStore::create_locked(const std::string& session_id) {
  clean_up_locked();
  auto session = std::make_shared<SearchSession>(session_id, clock_);
  // Replaces a session already stored under this id, even a live one when create is called
  // directly.
  sessions_.insert_or_assign(session_id, Entry{session, next_sequence_++});
  return session;
}

std::shared_ptr<SearchSession> SessionStore::get(const std::string& session_id) {
  const runtime::MutexLock lock(mutex_);
  return live_locked(session_id);
}

std::shared_ptr<SearchSession> SessionStore::create(const std::string& session_id) {
  const runtime::MutexLock lock(mutex_);
  return create_locked(session_id);
}

std::pair<std::shared_ptr<SearchSession>, bool> SessionStore::get_or_create(const std::string& session_id) {
  const runtime::MutexLock lock(mutex_);
  if (auto session = live_locked(session_id)) return {std::move(session), false};
  return {create_locked(session_id), true};
}

void SessionStore::remove(const std::string& session_id) {
  const runtime::MutexLock lock(mutex_);
  sessions_.erase(session_id);
}

std::size_t SessionStore::size() const {
  const runtime::MutexLock lock(mutex_);
  return sessions_.size();
}

SessionStore& session_store() {
  static SessionStore store;
  return store;
}

}  // namespace zoral::services::search
