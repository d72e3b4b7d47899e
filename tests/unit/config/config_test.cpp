// Environment parsing, data-folder resolution and folder creation of the configuration module.
// Touches only the test process's temporary data folder (see data_home_environment.cpp).
#include <gtest/gtest.h>

#include <map>

#include "config/config.hpp"

namespace zoral::config {
namespace {

// Checks the configuration functions, mostly by feeding them an invented environment. The helper
// turns a map into the lookup that parse_env and resolve_data_dir take, and a name missing from
// the map reads as unset, which differs from one set to an empty string. Settings come back as a
// value that later functions receive, so those tests leave the process environment alone. The
// folder test is different: it works on the real data_dir() of the process.
EnvLookup lookup_from(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// One row: the variables to set and the three switches expected from them.
struct EnvCase {
  std::map<std::string, std::string> vars;
  bool no_fallback;
  bool google_configured;
  bool webhook_enabled;
};

TEST(ConfigEnv, SwitchesFollowTheirVariables) {
  const EnvCase cases[] = {
      {{}, false, false, false},
      {{{"EXTRACTION_NO_FALLBACK", "TRUE"}}, true, false, false},
      {{{"EXTRACTION_NO_FALLBACK", "true"}}, true, false, false},
      {{{"EXTRACTION_NO_FALLBACK", "1"}}, false, false, false},
      {{{"EXTRACTION_NO_FALLBACK", "yes"}}, false, false, false},
      {{{"GOOGLE_CLIENT_ID", "id"}}, false, true, false},
      {{{"GOOGLE_CLIENT_ID", ""}, {"GOOGLE_CLIENT_SECRET", "secret"}}, false, false, false},
      {{{"WEBHOOK_BASE_URL", "http://example.com"}}, false, false, false},
      {{{"WEBHOOK_BASE_URL", "HTTPS://example.com"}}, false, false, false},
      {{{"WEBHOOK_BASE_URL", "https://example.com"}}, false, false, true},
  };
  for (const auto& c : cases) {
    const EnvSettings settings = parse_env(lookup_from(c.vars));
    SCOPED_TRACE(testing::PrintToString(c.vars));
    EXPECT_EQ(settings.EXTRACTION_NO_FALLBACK, c.no_fallback);
    EXPECT_EQ(is_google_configured(settings), c.google_configured);
    EXPECT_EQ(is_webhook_enabled(settings), c.webhook_enabled);
  }
}

TEST(ConfigEnv, DefaultsAndValuesAsGiven) {
  const EnvSettings defaults = parse_env(lookup_from({}));
  // Unset, the redirect names the port the server listens on, not the fixed API_PORT.
  EXPECT_EQ(google_redirect_uri(defaults, 8000), "http://localhost:8000/api/integrations/google/callback");
  EXPECT_EQ(google_redirect_uri(defaults, 8123), "http://localhost:8123/api/integrations/google/callback");
  EXPECT_EQ(defaults.FRONTEND_URL, "http://localhost:5173");
  EXPECT_EQ(defaults.GOOGLE_CLIENT_SECRET, "");

  // A redirect address that is given wins as it stands, so the port 8000 passed below does not
  // appear in the result.
  const EnvSettings set = parse_env(lookup_from({{"GOOGLE_REDIRECT_URI", "http://127.0.0.1:9/cb"},
                                                 {"WEBHOOK_SECRET", "s3"},
                                                 {"GOOGLE_CLIENT_SECRET", "c"}}));
  EXPECT_EQ(google_redirect_uri(set, 8000), "http://127.0.0.1:9/cb");
  EXPECT_EQ(set.WEBHOOK_SECRET, "s3");
  EXPECT_EQ(set.GOOGLE_CLIENT_SECRET, "c");
}

#if defined(__linux__)
TEST(ConfigPaths, DataDirFollowsXdgDataHome) {
  // An absolute XDG_DATA_HOME wins over HOME, and the folder name is appended to it: "/data"
  // becomes "/data/zoral".
  EXPECT_EQ(resolve_data_dir(lookup_from({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}})), "/data/zoral");
  // A relative XDG_DATA_HOME is invalid by the XDG rules and ignored.
  EXPECT_EQ(resolve_data_dir(lookup_from({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}})), "/home/u/.local/share/zoral");
  EXPECT_EQ(resolve_data_dir(lookup_from({{"HOME", "/home/u"}})), "/home/u/.local/share/zoral");
}
#endif

TEST(ConfigPaths, EnsureDirsRecreatesDeletedFolders) {
  ensure_dirs();
  // Deletes the whole data folder, so this test must run only where that folder is a temporary
  // one. The second ensure_dirs() has to look at the disk again and not remember that it already
  // ran.
  std::filesystem::remove_all(data_dir());
  ensure_dirs();
  EXPECT_TRUE(std::filesystem::is_directory(images_dir()));
  EXPECT_EQ(images_dir(), data_dir() / "attachments" / "images");
  EXPECT_EQ(db_path(), data_dir() / "zoral.db");
}

TEST(ConfigNetwork, CorsOriginsAreTheFourLoopbackOrigins) {
  // The comparison includes the order. The extra parentheses are needed because the macro would
  // otherwise split the braced list at its commas.
  EXPECT_EQ(cors_origins(), (std::vector<std::string>{"tauri://localhost", "https://tauri.localhost",
                                                      "http://localhost:5173", "http://localhost:8080"}));
}

}  // namespace
}  // namespace zoral::config
