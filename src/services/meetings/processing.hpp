// Meeting processing: the background job that sends a meeting's transcript to the cloud service
// (two tries), or hands it to the transcript retry, and stores what comes back: summary, minutes,
// title, speakers, suggestions, the rewritten meeting notes with their mentions, and the summary
// in the event's person interactions. Runs on the processing workers, one connection per step.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/cloud_requests.hpp"
#include "database/connection.hpp"
#include "services/meetings/meetings.hpp"

namespace zoral::services::meetings {

inline constexpr std::chrono::seconds kCloudRetryPause{5};
inline constexpr int kCloudAttempts = 2;

struct ProcessingOptions {
  database::ConnectionFactory connect = [] { return database::get_connection(); };
  std::function<nlohmann::ordered_json(const zoral::ai::MeetingTranscriptRequest&)> process_transcript;  // default: the cloud client
  std::function<void()> pause;  // between the two tries; default: kCloudRetryPause
};

// The job (`_process_meeting_async`). Never throws: every failure ends in the meeting's status.
void process_meeting(const MeetingJob& job, const ProcessingOptions& options = {});

// Hands the job to the processing workers and returns at once.
void start_processing(MeetingJob job);

// Stores a reply of the cloud service for the job: steps that commit one by one; an unexpected
// failure marks the meeting "failed" with "Unexpected error: ..." and answers false.
bool store_processing_reply(const database::ConnectionFactory& connect, const MeetingJob& job,
                            const nlohmann::ordered_json& reply);

// What the cloud service receives for the job.
zoral::ai::MeetingTranscriptRequest cloud_request(const MeetingJob& job, const std::string& user_timezone);

// The metadata a queued retry keeps of the job, and the job it gives back.
nlohmann::json job_metadata(const MeetingJob& job, const std::string& user_timezone);
MeetingJob job_from_metadata(const std::string& meeting_id, const std::string& transcript,
                             const nlohmann::json& metadata);

}  // namespace zoral::services::meetings
