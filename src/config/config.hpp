// Constants, environment settings and data paths shared by both programs.
// Reads the process environment once; touches the file system only in ensure_dirs().
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoral::config {

inline constexpr std::string_view APP_NAME = "zoral";
inline constexpr std::string_view APP_AUTHOR = "zoral";

// Defined for completeness: the entry program takes its host and port from the command line.
inline constexpr std::string_view API_HOST = "127.0.0.1";
// The port other code assumes the back end listens on (Google redirect default, MCP save_url call).
inline constexpr int API_PORT = 8080;

inline constexpr std::array<std::string_view, 7> GOOGLE_SCOPES = {
    "openid",
    "https://www.googleapis.com/auth/calendar.readonly",
    "https://www.googleapis.com/auth/calendar.events",
    "https://www.googleapis.com/auth/contacts.readonly",
    "https://www.googleapis.com/auth/contacts.other.readonly",
    "https://www.googleapis.com/auth/userinfo.email",
    "https://www.googleapis.com/auth/userinfo.profile",
};
inline constexpr std::string_view GOOGLE_KEYCHAIN_SERVICE = "zoral-google-oauth";
inline constexpr std::string_view SYNC_V2_KEYCHAIN_SERVICE = "zoral-sync-v2";
inline constexpr int GOOGLE_SYNC_INTERVAL_MINUTES = 60;
inline constexpr int GOOGLE_EVENTS_SYNC_DAYS_PAST = 30;
inline constexpr int GOOGLE_EVENTS_SYNC_DAYS_FUTURE = 90;

// Where the published release manifest lives unless ZORAL_RELEASES_URL says otherwise.
inline constexpr std::string_view DEFAULT_RELEASES_URL = "https://downloads.zoral.app/releases.json";

// Settings taken from the environment; a missing variable gives the default.
// Google's sign-in and user-info addresses unless the environment names others (a test's fake).
inline constexpr std::string_view DEFAULT_GOOGLE_AUTH_URI = "https://accounts.google.com/o/oauth2/auth";
inline constexpr std::string_view DEFAULT_GOOGLE_TOKEN_URI = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view DEFAULT_GOOGLE_REVOKE_URI = "https://oauth2.googleapis.com/revoke";
inline constexpr std::string_view DEFAULT_GOOGLE_USERINFO_URI = "https://www.googleapis.com/oauth2/v2/userinfo";
inline constexpr std::string_view DEFAULT_GOOGLE_TOKENINFO_URI = "https://oauth2.googleapis.com/tokeninfo";
inline constexpr std::string_view DEFAULT_GOOGLE_DRIVE_API_URI = "https://www.googleapis.com/drive/v3";
inline constexpr std::string_view DEFAULT_GOOGLE_DOCS_URI = "https://docs.google.com";
// The web front end's local development address, below which the sign-in callback lands.
inline constexpr std::string_view DEFAULT_FRONTEND_URL = "http://localhost:5173";

struct EnvSettings {
  std::string GOOGLE_CLIENT_ID;
  std::string GOOGLE_CLIENT_SECRET;
  // Empty when unset: google_redirect_uri() then names the port the server listens on.
  std::string GOOGLE_REDIRECT_URI;
  std::string GOOGLE_AUTH_URI = std::string(DEFAULT_GOOGLE_AUTH_URI);
  std::string GOOGLE_TOKEN_URI = std::string(DEFAULT_GOOGLE_TOKEN_URI);
  std::string GOOGLE_REVOKE_URI = std::string(DEFAULT_GOOGLE_REVOKE_URI);
  std::string GOOGLE_USERINFO_URI = std::string(DEFAULT_GOOGLE_USERINFO_URI);
  std::string GOOGLE_TOKENINFO_URI = std::string(DEFAULT_GOOGLE_TOKENINFO_URI);
  std::string GOOGLE_DRIVE_API_URI = std::string(DEFAULT_GOOGLE_DRIVE_API_URI);
  std::string GOOGLE_DOCS_URI = std::string(DEFAULT_GOOGLE_DOCS_URI);
  std::string FRONTEND_URL = std::string(DEFAULT_FRONTEND_URL);
  // "memory" keeps credentials in this process only (tests, development); anything else means
  // the OS credential store.
  std::string ZORAL_CREDENTIAL_STORE;
  bool EXTRACTION_NO_FALLBACK = false;
  std::string WEBHOOK_BASE_URL;
  std::string WEBHOOK_SECRET;
  std::string ZORAL_RELEASES_URL = std::string(DEFAULT_RELEASES_URL);
};

// Answers the value of one environment variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment as an EnvLookup.
std::optional<std::string> process_env(const std::string& name);

// Pure: builds the settings from whatever lookup it is given.
EnvSettings parse_env(const EnvLookup& lookup);

// The settings of this process, read from its environment on first use (thread-safe).
const EnvSettings& env();

bool is_google_configured(const EnvSettings& settings);
// GOOGLE_REDIRECT_URI when set, else the loopback callback on `listen_port`.
std::string google_redirect_uri(const EnvSettings& settings, int listen_port);
bool is_webhook_enabled(const EnvSettings& settings);
// The same two questions about env().
bool is_google_configured();
bool is_webhook_enabled();
// The port this back end serves on, set once the command line is read (default: the entry
// program's default port), and the redirect address over env() and that port.
void set_listen_port(int port);
int listen_port();
std::string google_redirect_uri();

// The browser origins allowed to call the API.
const std::vector<std::string>& cors_origins();

// The user's home folder: HOME (USERPROFILE on Windows) when set, otherwise the account's.
std::filesystem::path home_dir(const EnvLookup& lookup);

// Pure: the per-user data folder that this platform's conventions give for the lookup.
std::filesystem::path resolve_data_dir(const EnvLookup& lookup);

// The data folder and the paths inside it, resolved once per process.
std::filesystem::path data_dir();
// Looked up for every connection lent (database/connection.hpp), so kept rather than joined again.
const std::filesystem::path& db_path();
std::filesystem::path attachments_dir();
std::filesystem::path images_dir();

// Creates the data folder, attachments and attachments/images when missing
// (also when one was deleted while the process runs).
void ensure_dirs();

}  // namespace zoral::config
