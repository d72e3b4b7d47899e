// The client of the Granola HTTP API: the token refresh, the document pages and a document's
// transcript. Every call is a JSON POST with the headers the application itself sends, 30 s
// time-out; a failure is logged (never with a token) and answers nothing. The base address is
// GRANOLA_API_URL (default the application's own), https unless on loopback.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zoral::integrations::granola {

inline constexpr const char* kGranolaUserAgent = "Granola/5.354.0";
inline constexpr const char* kGranolaClientVersion = "5.354.0";

// The new token object, or nothing (any status but 200, or no reply).
std::optional<nlohmann::json> refresh_granola_token(const std::string& refresh_token);

// One page of documents (the reply's `docs`), or nothing (401, any other error, no reply).
std::optional<nlohmann::json> fetch_documents_from_api(const std::string& token, int limit = 100, int offset = 0);

// The document's transcript segments (a 404 gives an empty list), or nothing (401, any other
// error, no reply).
std::optional<nlohmann::json> fetch_transcript_from_api(const std::string& token, const std::string& document_id);

}  // namespace zoral::integrations::granola
