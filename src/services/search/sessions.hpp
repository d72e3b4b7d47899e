// Search sessions: the recent turns of one conversational search, kept in memory only, so that
// smart search can send what was asked before and tell a follow-up from a new question. One
// process-wide store; every session has its own lock, so turns and context reads never race.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/search/search.hpp"
#include "runtime/thread_annotations.hpp"

namespace zoral::services::search {

using SessionClock = std::function<std::chrono::system_clock::time_point()>;
SessionClock system_session_clock();

struct SearchTurn {
  std::string query;
  std::vector<std::string> parsed_terms;
  std::vector<std::string> parsed_types;
  models::search::DateRange parsed_date_range;
  std::int64_t result_count = 0;  // the total, not only the page
  std::vector<std::pair<std::string, std::string>> result_ids;  // (content type, id) of the first results
  std::vector<std::string> result_titles;
  std::chrono::system_clock::time_point timestamp;  // set when the turn is recorded

  // The shape in which a turn travels to the cloud service.
  nlohmann::ordered_json to_context_dict() const;
};

class SearchSession {
 public:
  static constexpr std::size_t MAX_TURNS = 20;
  static constexpr std::size_t CONTEXT_WINDOW = 5;

  SearchSession(std::string session_id, SessionClock clock);

  const std::string& session_id() const { return session_id_; }
  std::chrono::system_clock::time_point created_at() const { return created_at_; }
  std::chrono::system_clock::time_point last_active() const;

  // Appends the turn stamped with now, keeps the last MAX_TURNS, and marks the session active.
  void add_turn(SearchTurn turn);
  // The context forms of the last CONTEXT_WINDOW turns, oldest first.
  std::vector<nlohmann::ordered_json> get_context_for_llm() const;
  bool is_continuation() const { return turn_count() > 0; }
  std::int64_t turn_count() const;

 private:
  const std::string session_id_;
  const SessionClock clock_;
  const std::chrono::system_clock::time_point created_at_;
  mutable runtime::Mutex mutex_;
  std::deque<SearchTurn> turns_ ZORAL_GUARDED_BY(mutex_);
  std::chrono::system_clock::time_point last_active_ ZORAL_GUARDED_BY(mutex_);
};

// Sessions by id. A session expires more than TTL_MINUTES after it was last active; expired ones
// are removed when met or when a session is created, which also keeps at most MAX_SESSIONS.
class SessionStore {
 public:
  static constexpr std::chrono::minutes TTL_MINUTES{30};
  static constexpr std::size_t MAX_SESSIONS = 100;

  explicit SessionStore(SessionClock clock = system_session_clock());

  std::shared_ptr<SearchSession> get(const std::string& session_id);
  std::shared_ptr<SearchSession> create(const std::string& session_id);
  // The live session and false, or a new one and true. Concurrent first calls with one id share
  // the one session.
  std::pair<std::shared_ptr<SearchSession>, bool> get_or_create(const std::string& session_id);
  void remove(const std::string& session_id);
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<SearchSession> session;
    std::uint64_t sequence;  // order of storing: breaks ties between equally old sessions
  };

  bool expired(const SearchSession& session) const;
  // The live session under the id; an expired one found there is removed.
  std::shared_ptr<SearchSession> live_locked(const std::string& session_id) ZORAL_REQUIRES(mutex_);
  std::shared_ptr<SearchSession> create_locked(const std::string& session_id) ZORAL_REQUIRES(mutex_);
  void clean_up_locked() ZORAL_REQUIRES(mutex_);

  SessionClock clock_;
  mutable runtime::Mutex mutex_;
  std::map<std::string, Entry> sessions_ ZORAL_GUARDED_BY(mutex_);
  std::uint64_t next_sequence_ ZORAL_GUARDED_BY(mutex_) = 0;
};

// The process's one store, created on first use and never replaced.
SessionStore& session_store();

}  // namespace zoral::services::search
