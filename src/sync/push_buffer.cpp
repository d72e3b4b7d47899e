// The process-wide push buffer slot and the per-thread holding back of pushes.
#include "sync/push_buffer.hpp"

#include <atomic>

namespace zoral::sync {
namespace {

std::atomic<std::shared_ptr<PushBuffer>>& slot() {
  static std::atomic<std::shared_ptr<PushBuffer>> buffer;
  return buffer;
}

thread_local DeferredPushes* innermost_deferral = nullptr;

}  // namespace

std::shared_ptr<PushBuffer> get_push_buffer() { return slot().load(); }

void install_push_buffer(std::shared_ptr<PushBuffer> buffer) { slot().store(std::move(buffer)); }

void push_change(const std::string& content_id, std::string_view content_type, std::string_view operation) {
  if (innermost_deferral) {
    innermost_deferral->held_.push_back({content_id, std::string(content_type), std::string(operation)});
    return;
  }
  if (auto buffer = get_push_buffer()) buffer->enqueue(content_id, content_type, operation);
}

DeferredPushes::DeferredPushes() : enclosing_(innermost_deferral) { innermost_deferral = this; }

DeferredPushes::~DeferredPushes() {
  if (innermost_deferral == this) innermost_deferral = enclosing_;
}

void DeferredPushes::release() {
  innermost_deferral = enclosing_;
  for (const auto& change : held_) push_change(change.content_id, change.content_type, change.operation);
  held_.clear();
}

}  // namespace zoral::sync
