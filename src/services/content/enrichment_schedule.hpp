// The hand-off point for AI enrichment: content that should be enriched later is given to the
// process-wide enrichment scheduler. Until the enrichment retry service installs one, there is
// none, and callers skip the request silently.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace zoral::services::content {

class EnrichmentScheduler {
 public:
  virtual ~EnrichmentScheduler() = default;
  // Asks for the item to be enriched once `delay` has passed. May be called from any thread.
  virtual void schedule_enrichment(const std::string& content_id, std::string_view content_type,
                                   std::chrono::seconds delay) = 0;
};

// The process-wide scheduler, or nullptr when none was installed (before start-up, and always in
// zoral-mcp-server). Thread-safe.
std::shared_ptr<EnrichmentScheduler> get_enrichment_service();

// Makes `scheduler` the process-wide one (nullptr removes it): the enrichment retry service at
// start-up, a recording one in tests.
void install_enrichment_service(std::shared_ptr<EnrichmentScheduler> scheduler);

}  // namespace zoral::services::content
