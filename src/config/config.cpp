// Environment parsing and data-folder resolution for the configuration module.
// Reads environment variables and the password database; creates folders in ensure_dirs().
#include "config/config.hpp"

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace zoral::config {
namespace {

// Turns environment variables into settings, and works out where the user's data lives. Parsing
// and folder resolution take a lookup function, so they run on whatever values they are given; the
// overloads without a lookup or settings use the real process environment. Settings and the data
// folder are worked out on first use and then kept, so the environment must be complete before
// that. The listening port is the one value that can change later, and the redirect address reads
// it afresh on each call.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The entry program's default --port; the redirect default follows the real one once it is set.
std::atomic<int> serving_port{8000};

}  // namespace

// An empty variable counts as unset. On other systems than Windows the password database is asked
// next, and the call throws when that names no folder either.
std::filesystem::path home_dir(const EnvLookup& lookup) {
#if defined(_WIN32)
  if (auto profile = lookup("USERPROFILE"); profile && !profile->empty()) return *profile;
  throw std::runtime_error("Cannot determine the home folder");
#else
  if (auto home = lookup("HOME"); home && !home->empty()) return *home;
  std::vector<char> buffer(16384);
  passwd record{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found left null when the user has no entry, so both are checked.
  // pw_dir points into buffer; the returned path copies it before buffer is freed.
  if (getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  throw std::runtime_error("Cannot determine the home folder");
#endif
}

std::optional<std::string> process_env(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

EnvSettings parse_env(const EnvLookup& lookup) {
  // The fallback applies only to a missing variable: one that is set but empty yields an empty
  // string, not the default.
  auto get = [&](const char* name, std::string fallback = {}) { return lookup(name).value_or(std::move(fallback)); };
  EnvSettings settings;
  settings.GOOGLE_CLIENT_ID = get("GOOGLE_CLIENT_ID");
  settings.GOOGLE_CLIENT_SECRET = get("GOOGLE_CLIENT_SECRET");
  settings.GOOGLE_REDIRECT_URI = get("GOOGLE_REDIRECT_URI");
  settings.GOOGLE_AUTH_URI = get("GOOGLE_AUTH_URI", std::string(DEFAULT_GOOGLE_AUTH_URI));
  settings.GOOGLE_TOKEN_URI = get("GOOGLE_TOKEN_URI", std::string(DEFAULT_GOOGLE_TOKEN_URI));
  settings.GOOGLE_REVOKE_URI = get("GOOGLE_REVOKE_URI", std::string(DEFAULT_GOOGLE_REVOKE_URI));
  settings.GOOGLE_USERINFO_URI = get("GOOGLE_USERINFO_URI", std::string(DEFAULT_GOOGLE_USERINFO_URI));
  settings.GOOGLE_TOKENINFO_URI = get("GOOGLE_TOKENINFO_URI", std::string(DEFAULT_GOOGLE_TOKENINFO_URI));
  settings.GOOGLE_DRIVE_API_URI = get("GOOGLE_DRIVE_API_URI", std::string(DEFAULT_GOOGLE_DRIVE_API_URI));
  settings.GOOGLE_DOCS_URI = get("GOOGLE_DOCS_URI", std::string(DEFAULT_GOOGLE_DOCS_URI));
  settings.FRONTEND_URL = get("FRONTEND_URL", std::string(DEFAULT_FRONTEND_URL));
  settings.ZORAL_CREDENTIAL_STORE = get("ZORAL_CREDENTIAL_STORE");
  // "TRUE" and "True" switch this on; other values such as "1" or "yes" leave it off.
  settings.EXTRACTION_NO_FALLBACK = equals_ignoring_case(get("EXTRACTION_NO_FALLBACK", "false"), "true");
  settings.WEBHOOK_BASE_URL = get("WEBHOOK_BASE_URL");
  settings.WEBHOOK_SECRET = get("WEBHOOK_SECRET");
  settings.ZORAL_RELEASES_URL = get("ZORAL_RELEASES_URL", std::string(DEFAULT_RELEASES_URL));
  return settings;
}

// Variables changed after the first call are not seen, so load_dotenv() has to run before it.
const EnvSettings& env() {
  static const EnvSettings settings = parse_env(process_env);
  return settings;
}

// Only the client ID decides; the secret is not looked at.
bool is_google_configured(const EnvSettings& settings) { return !settings.GOOGLE_CLIENT_ID.empty(); }

std::string google_redirect_uri(const EnvSettings& settings, int port) {
  if (!settings.GOOGLE_REDIRECT_URI.empty()) return settings.GOOGLE_REDIRECT_URI;
  return "http://localhost:" + std::to_string(port) + "/api/integrations/google/callback";
}

// The prefix match is case-sensitive, so an empty address or a plain http one leaves webhooks off.
bool is_webhook_enabled(const EnvSettings& settings) { return settings.WEBHOOK_BASE_URL.starts_with("https://"); }

bool is_google_configured() { return is_google_configured(env()); }

bool is_webhook_enabled() { return is_webhook_enabled(env()); }

// Until this is called, google_redirect_uri() builds its address with port 8000.
void set_listen_port(int port) { serving_port = port; }

int listen_port() { return serving_port; }

std::string google_redirect_uri() { return google_redirect_uri(env(), listen_port()); }

const std::vector<std::string>& cors_origins() {
  static const std::vector<std::string> origins = {
      "tauri://localhost",
      "https://tauri.localhost",
      "http://localhost:5173",
      "http://localhost:" + std::to_string(API_PORT),
  };
  return origins;
}

std::filesystem::path resolve_data_dir(const EnvLookup& lookup) {
#if defined(_WIN32)
  // The local (not roaming) application-data folder, author then application.
  auto local = lookup("LOCALAPPDATA");
  // The home folder is looked up only when LOCALAPPDATA is missing or empty, so a failure there
  // cannot matter otherwise.
  std::filesystem::path base = local && !local->empty() ? std::filesystem::path(*local) : home_dir(lookup) / "AppData" / "Local";
  return base / APP_AUTHOR / APP_NAME;
#elif defined(__APPLE__)
  return home_dir(lookup) / "Library" / "Application Support" / APP_NAME;
#else
  // XDG: a relative XDG_DATA_HOME is invalid and ignored.
  auto xdg = lookup("XDG_DATA_HOME");
  // An empty value is not absolute either and falls back too: with HOME=/home/u the result is
  // /home/u/.local/share/zoral.
  std::filesystem::path base = xdg && std::filesystem::path(*xdg).is_absolute() ? std::filesystem::path(*xdg)
                                                                                 : home_dir(lookup) / ".local" / "share";
  return base / APP_NAME;
#endif
}

// If resolving throws, the static stays uninitialised and the next call tries again.
std::filesystem::path data_dir() {
  static const std::filesystem::path dir = resolve_data_dir(process_env);
  return dir;
}

const std::filesystem::path& db_path() {
  static const std::filesystem::path path = data_dir() / "zoral.db";
  return path;
}

std::filesystem::path attachments_dir() { return data_dir() / "attachments"; }

std::filesystem::path images_dir() { return attachments_dir() / "images"; }

void ensure_dirs() {
  namespace fs = std::filesystem;
  // The data folder holds everything the user keeps: a new one is the owner's alone, whatever
  // the umask. Its parents are ordinary folders.
  fs::create_directories(data_dir().parent_path());
  // Parents come first in the list because create_directory makes a single level. It returns true
  // only for a folder it has just made, so the permissions of an existing one are left as they
  // are.
  for (const auto& folder : {data_dir(), attachments_dir(), images_dir()})
    if (fs::create_directory(folder)) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace zoral::config
