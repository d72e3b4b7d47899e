// The open device-sync problems and their log lines.
#include "sync/problems.hpp"

#include "log/log.hpp"
#include "utils/timezone.hpp"

namespace zoral::sync {
namespace {

auto problems_logger() { return log::get("zoral.sync.problems"); }

}  // namespace

std::string_view kind_name(SyncProblemKind kind) {
  switch (kind) {
    case SyncProblemKind::credentials_missing: return "credentials_missing";
    case SyncProblemKind::signature_refused: return "signature_refused";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown";
}

void SyncProblems::report(SyncProblemKind kind, std::string reason) {
  runtime::MutexLock lock(mutex_);
  const auto open = open_.find(kind);
  if (open != open_.end()) {
    open->second.reason = std::move(reason);
    return;
  }
  // Logged before the emplace below, which moves `reason` away.
  problems_logger()->warn("[SyncV2] Device sync is held up ({}): {}", kind_name(kind), reason);
  open_.emplace(kind, SyncProblem{kind, std::move(reason), utils::now_utc_iso()});
}

void SyncProblems::clear(SyncProblemKind kind) {
  runtime::MutexLock lock(mutex_);
  const auto open = open_.find(kind);
  if (open == open_.end()) return;
  // The line reads `since` from the entry, so it must come before the erase that destroys it.
  problems_logger()->info("[SyncV2] Device sync is no longer held up ({}), which began at {}", kind_name(kind),
                          open->second.since);
  open_.erase(open);
}

std::optional<SyncProblem> SyncProblems::latest() const {
  runtime::MutexLock lock(mutex_);
  const SyncProblem* latest = nullptr;
  // Times compare as text, so their order relies on one fixed ISO format. On equal times the
  // strict comparison keeps the first in map order: credentials_missing before signature_refused.
  for (const auto& [kind, problem] : open_)
    if (!latest || problem.since > latest->since) latest = &problem;
  if (!latest) return std::nullopt;
  // Copied while the lock is held, because the pointer aims into the map and a later clear may
  // erase its entry.
  return *latest;
}

SyncProblems& sync_problems() {
  static auto* const problems = new SyncProblems();
  return *problems;
}

}  // namespace zoral::sync
