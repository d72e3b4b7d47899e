// The calendar mirror of one Google account: its calendar list into google_calendars, each
// enabled calendar's events into google_calendar_events (listed page by page, written as each
// page arrives, by sync token once one is stored), and the attendee step that keeps the
// person-interaction index in step with every written event. Failures come back in the result.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "integrations/google/token_storage.hpp"
#include "models/integrations/records.hpp"

namespace zoral::services::integrations {

using models::integrations::SyncResult;

inline constexpr std::array<std::string_view, 11> CALENDAR_COLORS = {"#7986CB", "#33B679", "#8E24AA", "#E67C73",
                                                                     "#F6BF26", "#F4511E", "#039BE5", "#616161",
                                                                     "#3F51B5", "#0B8043", "#D50000"};

// A listing stops here, stores no token and is reported as a sync issue: far beyond any real
// calendar's window, it guards against a listing that never ends.
inline constexpr std::size_t kEventListingCap = 25000;

using SyncClock = std::function<std::chrono::system_clock::time_point()>;

// What every Google pass runs with; the defaults are the system's.
struct SyncSettings {
  zoral::integrations::google::TokenStorage* token_storage = nullptr;  // the process-wide store
  SyncClock clock = [] { return std::chrono::system_clock::now(); };
  std::size_t listing_cap = kEventListingCap;
};

// The connection's calendar list: stored calendars follow Google (sync_enabled and the token
// stay), new ones start enabled only when primary, missing ones go. Commits.
SyncResult sync_calendars(database::Connection& connection, const std::string& connection_id, const std::string& email,
                          const SyncSettings& settings = {});

// The events of the connection's enabled calendars (only `calendar_id` when given and enabled);
// a calendar that fails is logged and skipped, one whose listing reached the cap fails the result.
// Stamps last_calendar_sync.
SyncResult sync_events(database::Connection& connection, const std::string& connection_id, const std::string& email,
                       const SyncSettings& settings = {}, const std::optional<std::string>& calendar_id = std::nullopt,
                       bool full_sync = false);

// Writes one Google entry of the calendar, then its attendee step; answers "added" or "updated".
// Throws EventMappingError for an entry that cannot be mapped. Leaves the commit to the caller.
std::string upsert_event(database::Connection& connection, const std::string& connection_id,
                         const std::string& calendar_id, const nlohmann::json& entry,
                         std::chrono::system_clock::time_point now);

// Rewrites the person interactions of the event from its attendee JSON. Leaves the commit to the
// caller (update_interaction commits its own stamp).
void process_event_attendees(database::Connection& connection, const std::string& event_id,
                             const std::optional<std::string>& attendees, const std::optional<std::string>& start_time,
                             const std::string& title);

}  // namespace zoral::services::integrations
