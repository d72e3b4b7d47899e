// The Granola application's two local files in the user's home folder: the cache of documents
// and transcripts, and the credential file whose access token the API calls use. Both hold
// JSON whose inner part is itself JSON text. Reads both; writes only the credential file's
// tokens after a refresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zoral::integrations::granola {

// The Granola folder: under the home folder ($HOME), "Library/Application Support/Granola" on
// macOS, "AppData/Roaming/Granola" on Windows, ".config/Granola" elsewhere (whatever
// XDG_CONFIG_HOME says: the application does not read it).
std::filesystem::path granola_folder();
std::filesystem::path get_cache_path();        // "cache-v3.json"
std::filesystem::path get_credentials_path();  // "supabase.json"

// The cache's decoded `state`: `documents` (id -> document) and `transcripts` (id -> segments).
// Throws std::runtime_error (nlohmann's parse errors included) for a file that cannot be read or
// decoded; the caller has checked that the file exists.
nlohmann::json load_cache_state();

// The decoded token object of the credential file; nothing when the file does not exist or
// cannot be decoded (logged as a warning).
std::optional<nlohmann::json> read_credentials();

// Writes `tokens` back as the file's `workos_tokens`, every other key kept, atomically and with
// the file's own permissions. Leaves the file alone when it is gone, or when its tokens are no
// longer `read_tokens` (the application refreshed them meanwhile). A failure is logged as a
// warning; answers whether the file was written.
bool save_credentials(const nlohmann::json& read_tokens, const nlohmann::json& tokens);

}  // namespace zoral::integrations::granola
