// The user's corrections and upkeep of the knowledge graph: feedback that weakens the entities
// linking an item to what was shown, the rebuild of every thread from the kept entities and
// edges, the reset that wipes what was derived from content so the runner extracts it again,
// and the dismissal of the onboarding card. Writes the graph's tables and its state keys.
#pragma once

#include <cstddef>
#include <string>

#include "database/connection.hpp"
#include "models/kg/requests.hpp"

namespace zoral::kg {

struct FeedbackResult {
  std::string feedback_id;
  std::size_t adjustments_created = 0;
};

// Stores the feedback and, for a complete source item, halves the multiplier of each entity
// concerned in the feedback's scope (0.5 for a new scope); entity or thread ids that name nothing
// adjust nothing. One transaction, committed.
FeedbackResult record_feedback(database::Connection& connection, const models::kg::FeedbackRequest& feedback);

struct RebuildResult {
  std::size_t communities = 0;
  std::size_t threads_created = 0;
};

// Under the community-pass lock: detects communities afresh (not seeded by the saved partition),
// then in one committed transaction replaces every thread, empties kg_snapshots and stores the
// partition and the run's time. A failure leaves the old threads. No naming is asked for.
RebuildResult rebuild_threads(database::Connection& connection);

// Under the community-pass lock, in one committed transaction: empties everything derived from
// content (entities, aliases, associations, edges and each item's share of them, threads,
// feedback, adjustments, snapshots, cached contexts), empties the marks and the last run, and
// asks the next community pass to re-derive person-note links. Then cancels pending naming
// retries. Embeddings, similarities, the budget, activation and the onboarding dismissal stay.
void reset_graph(database::Connection& connection);

// Stores the onboarding dismissal as the current UTC time (ISO 8601, no offset); commits.
void dismiss_onboarding(database::Connection& connection);

}  // namespace zoral::kg
