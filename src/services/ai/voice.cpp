// Voice transcripts: two attempts, then the raw-transcript note.
#include "services/ai/voice.hpp"

#include <thread>

#include "log/log.hpp"
#include "services/content/notes.hpp"
#include "services/meetings/transcript_retry_slot.hpp"
#include "telemetry/telemetry.hpp"

namespace zoral::services::ai {
namespace {

using nlohmann::ordered_json;
using models::ai::VoiceProcessRequest;

// Counts the first call too, so there is at most one pause in a run.
constexpr int kAttempts = 2;

auto voice_logger() { return log::get("zoral.services.voice"); }

// Shared by the two local failures, storing the raw note and queuing it. The endpoint and the
// status are fixed labels, not values read from a response.
void report_voice_failure() {
  telemetry::report_proxy_error("proxy_error", "/voice/process", 502, {{"feature", "voice"}});
}

ordered_json cleanup(const VoiceProcessRequest& request, zoral::ai::ProxyClient& client) {
  return client.process_voice_transcript(request.transcript, request.audio_duration_seconds,
                                         request.deepgram_request_id, request.cleanup_requested);
}

// Opens its connection here, on the fallback path only, so a clean-up that succeeds needs no
// database connection from this code. The id it returns links the queued clean-up to the stored
// note.
std::string store_raw_note(const VoiceProcessRequest& request, const database::ConnectionFactory& connect) {
  models::content::NoteCreate note;
  note.text = request.transcript;
  note.source = "voice_note";
  auto connection = connect();
  return content::create_note(*connection, note).note.id;
}

// A queuing failure leaves the raw note as it is: logged and reported, never the caller's.
void queue_for_cleanup(const VoiceProcessRequest& request, const std::string& note_id) {
  // Without a retry service nothing is queued and the note keeps its raw text.
  const auto queue = meetings::get_transcript_retry_service();
  if (!queue) return;
  try {
    // The clean-up flag comes before the request id here, the reverse of the order in
    // process_voice_transcript.
    queue->enqueue_voice(note_id, request.transcript, request.audio_duration_seconds, request.cleanup_requested,
                         request.deepgram_request_id);
  } catch (const std::exception& error) {
    voice_logger()->error("Failed to queue voice note {} for clean-up: {}", note_id, error.what());
    report_voice_failure();
  }
}

// Storing and queuing fail differently on purpose: without a stored note there is nothing to
// answer with, so that failure throws, while a queuing failure after the note exists still gives
// the reply below.
ordered_json fallback(const VoiceProcessRequest& request, const database::ConnectionFactory& connect,
                      const std::string& last_error) {
  std::string note_id;
  try {
    note_id = store_raw_note(request, connect);
  } catch (const std::exception& error) {
    voice_logger()->error("Failed to create fallback voice note: {}", error.what());
    report_voice_failure();
    // Carries the cloud error that led here; the storage error itself goes only to the log.
    throw VoiceNoteNotKept(last_error);
  }
  queue_for_cleanup(request, note_id);
  return {{"cleaned_text", request.transcript},
          {"cleanup_applied", false},
          {"cleanup_pending", true},
          {"note_id", note_id},
          {"message", "Note created with raw transcript. Cleanup in progress."}};
}

}  // namespace

void sleep_voice_retry_pause() { std::this_thread::sleep_for(kVoiceRetryPause); }

// Only a ProxyError leads to another attempt or to the fallback; any other exception leaves at
// once with no note stored. With two attempts, a first failure pauses and calls again, and a
// second one skips the pause, since 2 < 2 is false, and goes straight to the fallback.
ordered_json process_voice_note(const VoiceProcessRequest& request, zoral::ai::ProxyClient& client,
                                const VoiceRetryPause& pause, const database::ConnectionFactory& connect) {
  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    try {
      return cleanup(request, client);
    } catch (const zoral::ai::ProxyError& error) {
      // Copied out because the exception object ends with this handler, while its text is still
      // needed after the loop.
      last_error = error.what();
      voice_logger()->warn("Voice transcript clean-up failed (attempt {} of {}): {}", attempt, kAttempts, last_error);
    }
    if (attempt < kAttempts) pause();
  }
  return fallback(request, connect, last_error);
}

}  // namespace zoral::services::ai
