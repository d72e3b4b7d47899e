// The voice transcript's two attempts and its fallback note against the fake cloud service and
// a real database: a success at either attempt, the raw-transcript note with and without the
// transcript retry, and the failures around the note (never 502 once the note exists).
#include "services/ai/voice.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "services/meetings/transcript_retry_slot.hpp"
#include "support/cloud_client.hpp"
#include "support/migrated_db.hpp"
#include "support/telemetry_capture.hpp"

namespace zoral::test {
namespace {

namespace ai = services::ai;
using nlohmann::json;

// The service's path on the fake cloud, used both to inject faults and to count attempts. The
// telemetry check further down compares against "/voice/process", without the /api prefix.
constexpr const char* kProcess = "/api/voice/process";

// Holds the arguments of one enqueue_voice call as copies. The recorder fills it by position, so
// the field order must match the order of the braces there.
struct QueuedVoice {
  std::string note_id, transcript;
  double duration;
  bool cleanup;
  std::optional<std::string> request_id;
};

// Records what would be retried and runs nothing, so a queued note keeps its raw transcript for
// the whole test.
class RecordingRetryQueue : public services::meetings::TranscriptRetryQueue {
 public:
  void enqueue_voice(const std::string& note_id, const std::string& transcript, double duration, bool cleanup,
                     const std::optional<std::string>& request_id) override {
    // Throws before anything is recorded. By this point the note is already stored, which is the
    // case AQueuingFailureStillAnswersTheNoteThatExists needs.
    if (fails) throw std::runtime_error("queue table is locked");
    queued.push_back({note_id, transcript, duration, cleanup, request_id});
  }
  void enqueue_meeting(const std::string&, const std::string&, const nlohmann::json&) override {}
  bool fails = false;
  std::vector<QueuedVoice> queued;
};

class VoiceTranscripts : public ::testing::Test {
 protected:
  // The queue is installed through a free function and would outlive the fixture. Without this
  // reset, WithoutATranscriptRetryTheRawNoteStays could run with the queue of an earlier test.
  ~VoiceTranscripts() override { services::meetings::install_transcript_retry_service(nullptr); }

  // The default pause does nothing, so the second attempt follows at once. The service gets a way
  // to open a connection rather than a connection, which lets NoNoteAnswersTheLastCloudError make
  // just that step fail.
  json process(const ai::VoiceRetryPause& pause = [] {}) {
    return ai::process_voice_note(request, cloud.client, pause, [this] { return db.connect(); });
  }
  std::shared_ptr<RecordingRetryQueue> install_queue() {
    auto queue = std::make_shared<RecordingRetryQueue>();
    services::meetings::install_transcript_retry_service(queue);
    return queue;
  }
  // The fault holds for repeated requests, so both attempts fail unless clear_faults is called
  // between them.
  void cloud_down() { cloud.fake.fail(kProcess, 503, R"({"detail": "Cleanup unavailable"})"); }

  MigratedDatabase db;
  CloudClientFixture cloud;
  TelemetryCapture telemetry;
  // The duration 4.5 is exact in binary, so the queued value can be compared with plain equality.
  models::ai::VoiceProcessRequest request{.transcript = "buy milk and call ada", .audio_duration_seconds = 4.5,
                                          .deepgram_request_id = "dg-1"};
};

TEST_F(VoiceTranscripts, TheFirstSuccessIsTheReplyAndStoresNothing) {
  int pauses = 0;
  EXPECT_EQ(process([&] { ++pauses; })["cleaned_text"], "Buy milk and call ada");
  EXPECT_EQ(pauses, 0);

  cloud_down();
  // The callback runs between the two attempts: the first has failed by then, and clearing the
  // fault lets the second succeed.
  const auto second = process([&] {
    ++pauses;
    cloud.fake.clear_faults();  // back during the pause
  });
  EXPECT_EQ(second["cleanup_applied"], true);
  EXPECT_EQ(pauses, 1);
  // One request from the first call plus two from the second, the failed one and its repeat.
  EXPECT_EQ(cloud.fake.requests_to(kProcess).size(), 3u);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM notes"), 0);
}

TEST_F(VoiceTranscripts, TwoFailuresKeepTheRawTranscriptAsOneNoteQueuedForCleanup) {
  const auto queue = install_queue();
  cloud_down();
  const auto reply = process();
  const auto note = db->query_one("SELECT id, text, title, source FROM notes");
  ASSERT_TRUE(note);
  // Comparing the whole object also catches an additional key, not just a wrong value.
  EXPECT_EQ(json(reply), json({{"cleaned_text", "buy milk and call ada"},
                               {"cleanup_applied", false},
                               {"cleanup_pending", true},
                               {"note_id", (*note)["id"].as_text()},
                               {"message", "Note created with raw transcript. Cleanup in progress."}}));
  EXPECT_EQ(note->text("text"), "buy milk and call ada");
  EXPECT_FALSE(note->text("title"));
  EXPECT_EQ(note->text("source"), "voice_note");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM notes"), 1);
  EXPECT_EQ(cloud.fake.requests_to(kProcess).size(), 2u);
  ASSERT_EQ(queue->queued.size(), 1u);
  EXPECT_EQ(queue->queued[0].note_id, (*note)["id"].as_text());
  EXPECT_EQ(queue->queued[0].transcript, "buy milk and call ada");
  EXPECT_EQ(queue->queued[0].duration, 4.5);
  EXPECT_TRUE(queue->queued[0].cleanup);
  EXPECT_EQ(queue->queued[0].request_id, "dg-1");
}

TEST_F(VoiceTranscripts, WithoutATranscriptRetryTheRawNoteStays) {
  cloud_down();
  EXPECT_EQ(process()["cleanup_pending"], true);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM notes WHERE source = 'voice_note'"), 1);
}

// Counts only records that match in all five fields, so a report with another status or feature
// does not raise the count.
std::size_t voice_failures_reported(TelemetryCapture& telemetry) {
  std::size_t count = 0;
  for (const auto& record : telemetry.records())
    if (record["event"] == "proxy_error" && record["endpoint"] == "/voice/process" && record["status_code"] == 502 &&
        record["feature"] == "voice" && record["error_type"] == "proxy_error")
      ++count;
  return count;
}

TEST_F(VoiceTranscripts, AQueuingFailureStillAnswersTheNoteThatExists) {
  install_queue()->fails = true;
  cloud_down();
  const auto reply = process();
  EXPECT_EQ(reply["cleanup_pending"], true);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM notes WHERE id = ?", {reply["note_id"].get<std::string>()}), 1);
  // One report for the whole call, although two attempts failed.
  EXPECT_EQ(voice_failures_reported(telemetry), 1u);
}

TEST_F(VoiceTranscripts, NoNoteAnswersTheLastCloudError) {
  cloud_down();
  try {
    // Failing to open the database leaves no note to answer with. The error must then carry the
    // cloud's detail, not "disk full".
    ai::process_voice_note(request, cloud.client, [] {}, []() -> std::unique_ptr<database::Connection> {
      throw std::runtime_error("disk full");
    });
    // Without this line the test would pass if the call returned normally, as the checks sit in
    // the catch block.
    ADD_FAILURE() << "no VoiceNoteNotKept";
  } catch (const ai::VoiceNoteNotKept& error) {
    EXPECT_NE(std::string(error.what()).find("Cleanup unavailable"), std::string::npos) << error.what();
  }
  EXPECT_EQ(voice_failures_reported(telemetry), 1u);
}

}  // namespace
}  // namespace zoral::test
