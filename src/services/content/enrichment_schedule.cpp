// The process-wide enrichment scheduler slot.
#include "services/content/enrichment_schedule.hpp"

#include "runtime/slot.hpp"

namespace zoral::services::content {
namespace {

// constinit makes the compiler reject any initialisation at run time, so the slot is ready before
// the dynamic initialisers of other source files run.
constinit runtime::Slot<EnrichmentScheduler> enrichment_schedule_slot;

}  // namespace

std::shared_ptr<EnrichmentScheduler> get_enrichment_service() { return enrichment_schedule_slot.get(); }

void install_enrichment_service(std::shared_ptr<EnrichmentScheduler> scheduler) { enrichment_schedule_slot.install(std::move(scheduler)); }

}  // namespace zoral::services::content
