// Granola access for the picker and the import: the usable access token (refreshed and written
// back shortly before it ends), the sign-in and installation status, the meeting listing from
// the cache, and the meetings to import, read through the API with the cache behind it.
// Reads the Granola files and calls the Granola API; writes nothing to the database.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "integrations/granola/records.hpp"
#include "models/integrations/granola.hpp"

namespace zoral::integrations::granola {

// Documents asked of the API per page.
inline constexpr int kDocumentPageSize = 200;

// The access token to use, or nothing. A token within 5 minutes of its end is refreshed first.
std::optional<std::string> get_granola_token();

models::integrations::GranolaAuthStatus check_auth_status();
models::integrations::GranolaStatusResponse check_granola_installed();

// The cache's meetings, newest first; bounds and Granola's times compare as instants (a time
// without offset is local). Never throws: a failure is logged and gives an empty list.
std::vector<models::integrations::GranolaMeetingItem> list_meetings(const std::optional<utils::DateTime>& from,
                                                                    const std::optional<utils::DateTime>& until,
                                                                    bool include_ignored = false);

struct FetchOptions {
  std::chrono::milliseconds transcript_pause{300};  // before each transcript request
};

struct FetchedMeetings {
  std::vector<GranolaMeeting> meetings;  // in request order
  std::vector<std::string> missing_ids;  // found neither through the API nor in the cache
};

// The meetings of `ids`: through the API when a token exists (pages of kDocumentPageSize until
// every id is found or a page comes back short), the ids the API did not give from the cache.
// Never throws.
FetchedMeetings fetch_meetings_for_import(const std::vector<std::string>& ids, bool include_transcripts = true,
                                          const FetchOptions& options = {});

}  // namespace zoral::integrations::granola
