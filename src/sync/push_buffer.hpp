// The hand-off point for device sync: every local change that other devices must see is
// given to the process-wide push buffer right after its commit. Until device sync starts one,
// there is none, and callers skip the push silently.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zoral::sync {

inline constexpr std::string_view OP_UPSERT = "upsert";
inline constexpr std::string_view OP_DELETE = "delete";

class PushBuffer {
 public:
  virtual ~PushBuffer() = default;
  // Never fails its caller.
  virtual void enqueue(const std::string& content_id, std::string_view content_type, std::string_view operation) = 0;
};

// The process-wide push buffer, or nullptr when none was installed (before start-up, and always
// in zoral-mcp-server). Thread-safe.
std::shared_ptr<PushBuffer> get_push_buffer();

// Makes `buffer` the process-wide push buffer (nullptr removes it). Device sync's start-up installs
// the real one; tests install a recording one.
void install_push_buffer(std::shared_ptr<PushBuffer> buffer);

// Hands one change to the push buffer when there is one (held back while a DeferredPushes of
// this thread lives).
void push_change(const std::string& content_id, std::string_view content_type, std::string_view operation);

// Holds back the pushes made on this thread while it lives. A unit of work that runs services
// which commit and push on their own (creating a person, a task) inside one transaction of its
// own must push only after that transaction commits: a rolled-back change must never reach
// other devices, and the buffer writes its queue through a connection of its own, which would
// wait on the caller's write lock.
class DeferredPushes {
 public:
  DeferredPushes();
  // Drops what it holds unless release() ran: the unit of work failed.
  ~DeferredPushes();
  DeferredPushes(const DeferredPushes&) = delete;
  DeferredPushes& operator=(const DeferredPushes&) = delete;

  // Hands every held change on, in order: to the enclosing DeferredPushes, else to the buffer.
  void release();

 private:
  struct Change {
    std::string content_id, content_type, operation;
  };
  friend void push_change(const std::string&, std::string_view, std::string_view);

  DeferredPushes* enclosing_;
  std::vector<Change> held_;
};

}  // namespace zoral::sync
