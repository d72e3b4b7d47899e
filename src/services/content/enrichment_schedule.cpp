// The process-wide enrichment scheduler slot.
#include "services/content/enrichment_schedule.hpp"

#include "runtime/slot.hpp"

namespace zoral::services::content {
namespace {

constinit runtime::Slot<EnrichmentScheduler> slot;

}  // namespace

std::shared_ptr<EnrichmentScheduler> get_enrichment_service() { return slot.get(); }

void install_enrichment_service(std::shared_ptr<EnrichmentScheduler> scheduler) { slot.install(std::move(scheduler)); }

}  // namespace zoral::services::content
