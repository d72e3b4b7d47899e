// The process-wide push buffer slot.
#include "sync/push_buffer.hpp"

#include <atomic>

namespace zoral::sync {
namespace {

std::atomic<std::shared_ptr<PushBuffer>>& slot() {
  static std::atomic<std::shared_ptr<PushBuffer>> buffer;
  return buffer;
}

}  // namespace

std::shared_ptr<PushBuffer> get_push_buffer() { return slot().load(); }

void install_push_buffer(std::shared_ptr<PushBuffer> buffer) { slot().store(std::move(buffer)); }

void push_change(const std::string& content_id, std::string_view content_type, std::string_view operation) {
  if (auto buffer = get_push_buffer()) buffer->enqueue(content_id, content_type, operation);
}

}  // namespace zoral::sync
