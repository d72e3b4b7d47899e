// The installed outbox and the per-thread applying scope behind push_change.
#include "sync/outbox.hpp"

#include "runtime/slot.hpp"

namespace zoral::sync {
namespace {

// Passes local changes to the installed outbox unless the calling thread is applying pulled items.
// Scope objects raise and lower a per-thread depth that push_change checks first; push_own_change
// skips that check, and both end in one helper that does nothing while the slot is empty.
thread_local int applying_depth = 0;

constinit runtime::Slot<Outbox> outbox_slot;

void enqueue_on_outbox(database::Connection& connection, const std::string& content_id, std::string_view content_type,
                       std::string_view operation, StatedColumns stated) {
  if (auto outbox = outbox_slot.get()) outbox->enqueue(connection, content_id, content_type, operation, stated);
}

}  // namespace

// A depth, not a flag: two nested scopes take it through 1, 2, 1, 0, so the end of the inner one
// does not let changes through early.
ApplyingSyncScope::ApplyingSyncScope() { ++applying_depth; }
ApplyingSyncScope::~ApplyingSyncScope() { --applying_depth; }
bool ApplyingSyncScope::active() { return applying_depth > 0; }

void install_outbox(std::shared_ptr<Outbox> outbox) { outbox_slot.install(std::move(outbox)); }

void push_change(database::Connection& connection, const std::string& content_id, std::string_view content_type,
                 std::string_view operation, StatedColumns stated) {
  if (!ApplyingSyncScope::active()) enqueue_on_outbox(connection, content_id, content_type, operation, stated);
}

void push_own_change(database::Connection& connection, const std::string& content_id, std::string_view content_type,
                     std::string_view operation) {
  enqueue_on_outbox(connection, content_id, content_type, operation, {});
}

}  // namespace zoral::sync
