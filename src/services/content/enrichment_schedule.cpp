// The process-wide enrichment scheduler slot.
#include "services/content/enrichment_schedule.hpp"

#include <atomic>

namespace zoral::services::content {
namespace {

std::atomic<std::shared_ptr<EnrichmentScheduler>>& slot() {
  static std::atomic<std::shared_ptr<EnrichmentScheduler>> scheduler;
  return scheduler;
}

}  // namespace

std::shared_ptr<EnrichmentScheduler> get_enrichment_service() { return slot().load(); }

void install_enrichment_service(std::shared_ptr<EnrichmentScheduler> scheduler) { slot().store(std::move(scheduler)); }

}  // namespace zoral::services::content
