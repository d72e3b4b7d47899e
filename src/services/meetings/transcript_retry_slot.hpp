// The hand-off point for transcripts whose cloud processing failed: a voice note stored with its
// raw transcript, or a meeting left "processing", is given to the process-wide transcript retry,
// which finishes the work once the cloud service answers. Until the transcript retry service
// installs itself there is none: callers keep the raw note, or mark the meeting failed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zoral::services::meetings {

class TranscriptRetryQueue {
 public:
  virtual ~TranscriptRetryQueue() = default;
  // Queues the note's transcript for a later clean-up; a storage failure reaches the caller.
  virtual void enqueue_voice(const std::string& note_id, const std::string& transcript,
                             double audio_duration_seconds, bool cleanup_requested,
                             const std::optional<std::string>& deepgram_request_id) = 0;
  // Queues the meeting's transcript with what its processing needs (`metadata`, an object);
  // a storage failure reaches the caller.
  virtual void enqueue_meeting(const std::string& meeting_id, const std::string& transcript,
                               const nlohmann::json& metadata) = 0;
};

// The process-wide queue, or nullptr when none was installed (before start-up, and always in
// zoral-mcp-server). Thread-safe.
std::shared_ptr<TranscriptRetryQueue> get_transcript_retry_service();

// Makes `queue` the process-wide one (nullptr removes it): the transcript retry service at
// start-up, a recording one in tests.
void install_transcript_retry_service(std::shared_ptr<TranscriptRetryQueue> queue);

}  // namespace zoral::services::meetings
