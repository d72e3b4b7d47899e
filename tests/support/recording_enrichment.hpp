// An enrichment scheduler that records what it was asked, installed for the lifetime of one test.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "services/content/enrichment_schedule.hpp"

namespace zoral::test {

struct EnrichmentRequest {
  std::string content_id, content_type;
  std::chrono::seconds delay;
  bool operator==(const EnrichmentRequest&) const = default;
};

class RecordingEnrichment : public services::content::EnrichmentScheduler {
 public:
  void schedule_enrichment(const std::string& content_id, std::string_view content_type,
                           std::chrono::seconds delay) override {
    std::lock_guard lock(mutex_);
    requests_.push_back({content_id, std::string(content_type), delay});
  }
  std::vector<EnrichmentRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EnrichmentRequest> requests_;
};

// Installs a RecordingEnrichment and removes it again when it goes out of scope.
class ScopedEnrichmentRecorder {
 public:
  ScopedEnrichmentRecorder() : scheduler_(std::make_shared<RecordingEnrichment>()) {
    services::content::install_enrichment_service(scheduler_);
  }
  ~ScopedEnrichmentRecorder() { services::content::install_enrichment_service(nullptr); }
  RecordingEnrichment* operator->() { return scheduler_.get(); }

 private:
  std::shared_ptr<RecordingEnrichment> scheduler_;
};

}  // namespace zoral::test
