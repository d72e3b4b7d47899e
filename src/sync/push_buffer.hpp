// The hand-off point for device sync: every local change that other devices must see is
// given to the process-wide push buffer right after its commit. Until device sync starts one,
// there is none, and callers skip the push silently.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

// Hands one change to the push buffer when there is one.
void push_change(const std::string& content_id, std::string_view content_type, std::string_view operation);

}  // namespace zoral::sync
