// Thread naming: asks the cloud service for a thread's name and description from its most
// mentioned entities, recent live content and time span, keeps its earlier names, and decides
// when a thread whose community drifted deserves a new name (at most once a day). Spends the
// daily AI budget; hands failed namings to the retry service. Reads and writes kg_threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ai/cloud_requests.hpp"
#include "database/connection.hpp"
#include "kg/threads.hpp"

namespace zoral::kg {

inline constexpr std::size_t TOP_N_ENTITIES_FOR_RENAME = 5;
inline constexpr int RENAME_COOLDOWN_HOURS = 24;
inline constexpr std::size_t MAX_PREVIOUS_NAMES = 5;
// One pass names at most this many threads; the rest wait for the next pass.
inline constexpr std::size_t MAX_NAMINGS_PER_PASS = 25;
inline constexpr std::size_t MAX_THREAD_NAME_CHARS = 100;
inline constexpr std::size_t MAX_THREAD_DESCRIPTION_CHARS = 1000;

// A naming reply that carries no usable name: the thread keeps its name.
class ThreadNamingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Names, one after another, the threads of the actions that ask for it, while the background
// budget lasts and the graph may call the cloud; at most MAX_NAMINGS_PER_PASS of them. A failed
// naming goes to the retry service; a service that cannot be reached ends the pass.
void name_threads_needing_naming(database::Connection& connection, const std::vector<ThreadAction>& actions,
                                 const database::ConnectionFactory& factory = {});

// Names one thread on a connection of its own and commits: the cloud reply, or nothing when the
// thread has no entity to name it by (or is gone). Throws the cloud error family, and
// ThreadNamingError for a reply without a usable name.
std::optional<ai::CloudJson> _name_single_thread(const database::ConnectionFactory& factory,
                                                 const std::string& thread_id);

// Whether an updated thread needs a new name: not within 24 hours of its last naming; else when
// fewer than 3 of the community's top 5 entities are among the top 5 at the last naming (the
// thread's stored entities when that is not recorded).
bool _should_rename(database::Connection& connection, const std::string& thread_id,
                    const std::set<std::string>& stored_entities, const Community& community_entities);

// A failed naming counted on the thread's row (error cut to 500 characters), committed: the new
// count and the thread's renamed_at at that moment; nothing when the thread is gone.
struct NamingFailure {
  int count = 0;
  std::optional<std::string> renamed_at;
};
std::optional<NamingFailure> count_thread_naming_failure(database::Connection& connection, const std::string& thread_id,
                                                         const std::string& error);
// Active threads created at or after `cutoff` whose namings gave up (at least `min_count` failures),
// at most `limit`: their counters reset and committed; each with its renamed_at.
std::vector<std::pair<std::string, std::optional<std::string>>> take_exhausted_thread_namings(
    database::Connection& connection, int min_count, const std::string& cutoff, std::size_t limit);
// Whether a naming retry scheduled when the thread's renamed_at was `renamed_at` is still wanted:
// the thread exists, is active and was not named since.
bool naming_retry_wanted(database::Connection& connection, const std::string& thread_id,
                         const std::optional<std::string>& renamed_at);
// The reply's tokens_used, 0 when absent.
std::int64_t naming_tokens_used(const ai::CloudJson& reply);
// Clears the thread's failure count after a naming that succeeded; commits.
void clear_thread_naming_failures(database::Connection& connection, const std::string& thread_id);

// Of the given entity ids, those in kg_entities, most mentioned first, at most `n`.
std::vector<std::string> _get_top_entities(database::Connection& connection, const std::vector<std::string>& entity_ids,
                                           std::size_t n);

}  // namespace zoral::kg
