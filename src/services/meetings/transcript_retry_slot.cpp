// The process-wide transcript retry slot.
#include "services/meetings/transcript_retry_slot.hpp"

#include <atomic>

namespace zoral::services::meetings {
namespace {

std::atomic<std::shared_ptr<TranscriptRetryQueue>>& slot() {
  static std::atomic<std::shared_ptr<TranscriptRetryQueue>> queue;
  return queue;
}

}  // namespace

std::shared_ptr<TranscriptRetryQueue> get_transcript_retry_service() { return slot().load(); }

void install_transcript_retry_service(std::shared_ptr<TranscriptRetryQueue> queue) { slot().store(std::move(queue)); }

}  // namespace zoral::services::meetings
