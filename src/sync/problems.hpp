// What keeps this device's changes from travelling, for the status route's `last_error`: the
// credentials that cannot be read, the signature that the service refuses. Memory only: each is
// found again by the first read or request after a start. Touches the log and nothing else.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/thread_annotations.hpp"

namespace zoral::sync {

enum class SyncProblemKind {
  credentials_missing,  // the device registered, and its secret cannot be read now
  signature_refused,    // the service answered 401 to a device-signed request
};

struct SyncProblem {
  SyncProblemKind kind;
  std::string reason;  // a sentence for the user
  std::string since;   // when it began, UTC ISO 8601
};

// "credentials_missing", "signature_refused": the kind as the status route names it.
std::string_view kind_name(SyncProblemKind kind);

// The open problems, one per kind. A report of a kind not open begins it and logs a warning
// once; a report of an open kind keeps its start and takes the newer reason without a word; a
// clear of an open kind ends it and logs that once. Every member may be called from any thread;
// one mutex guards the map.
class SyncProblems {
 public:
  void report(SyncProblemKind kind, std::string reason);
  void clear(SyncProblemKind kind);
  // The open problem that began last, or nothing.
  std::optional<SyncProblem> latest() const;

 private:
  mutable runtime::Mutex mutex_;
  std::map<SyncProblemKind, SyncProblem> open_ ZORAL_GUARDED_BY(mutex_);
};

// The process-wide record (never destroyed: flush threads may report while the process exits).
SyncProblems& sync_problems();

}  // namespace zoral::sync
