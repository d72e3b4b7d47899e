// The services' face of device sync: how a local change is handed over for the user's other
// devices. It holds no queue of its own: the push buffer installs itself here at start-up, so that
// the services below the rest of sync never include it. Touches nothing but the installed outbox.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zoral::database {
class Connection;
}

namespace zoral::sync {

inline constexpr std::string_view OP_UPSERT = "upsert";
inline constexpr std::string_view OP_DELETE = "delete";

// SQL: the database clock in the form device sync sends a time in (UTC, YYYY-MM-DDTHH:MM:SSZ),
// for the created_at and updated_at that a writer of folders or people sets: their schema
// default, SQLite's "YYYY-MM-DD HH:MM:SS", would reach the other devices rewritten, so the same
// instant would be stored as two texts that sort apart.
inline constexpr std::string_view kSyncedNowSql = "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";

// Device sync carries the whole settings table as this one item.
inline constexpr std::string_view kSettingsContentId = "user-settings";

// While one lives on a thread, push_change on that thread drops its changes: the pull applies
// pulled items under it so that they are not sent back. Other threads queue as usual. Nests.
class ApplyingSyncScope {
 public:
  ApplyingSyncScope();
  ~ApplyingSyncScope();
  ApplyingSyncScope(const ApplyingSyncScope&) = delete;
  ApplyingSyncScope& operator=(const ApplyingSyncScope&) = delete;

  // True while a scope lives on the calling thread.
  static bool active();
};

// The change could not be recorded for the other devices; it must not commit without that.
class PushQueueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What receives the changes handed to push_change.
class Outbox {
 public:
  virtual ~Outbox() = default;
  // Records the change on `connection`, inside the caller's open transaction, so that it commits
  // or rolls back with the change. Throws PushQueueError when it cannot be recorded.
  virtual void enqueue(database::Connection& connection, const std::string& content_id,
                       std::string_view content_type, std::string_view operation) = 0;
};

// Makes `outbox` receive every change from now on (nullptr: changes are dropped). Thread-safe.
void install_outbox(std::shared_ptr<Outbox> outbox);

// Hands one change to the installed outbox: call it on the connection of the change, inside its
// transaction, before the commit. Does nothing without an outbox (before start-up, and always in
// zoral-mcp-server: its writes are never pushed) or inside an ApplyingSyncScope of this thread.
// Throws PushQueueError when the change cannot be recorded, so that the caller's transaction
// rolls back.
void push_change(database::Connection& connection, const std::string& content_id, std::string_view content_type,
                 std::string_view operation);

// A change the apply made on its own account, beyond the pulled item (a tag it had to create or
// keep): it must reach the other devices, so it goes to the installed outbox also inside an
// ApplyingSyncScope. Otherwise as push_change.
void push_own_change(database::Connection& connection, const std::string& content_id, std::string_view content_type,
                     std::string_view operation);

}  // namespace zoral::sync
