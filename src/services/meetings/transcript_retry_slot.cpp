// The process-wide transcript retry slot.
#include "services/meetings/transcript_retry_slot.hpp"

#include "runtime/slot.hpp"

namespace zoral::services::meetings {
namespace {

// Constant initialisation makes the slot usable by code that runs before main, such as another
// file's static initialisers, whatever order those run in.
constinit runtime::Slot<TranscriptRetryQueue> slot;

}  // namespace

std::shared_ptr<TranscriptRetryQueue> get_transcript_retry_service() { return slot.get(); }

void install_transcript_retry_service(std::shared_ptr<TranscriptRetryQueue> queue) { slot.install(std::move(queue)); }

}  // namespace zoral::services::meetings
