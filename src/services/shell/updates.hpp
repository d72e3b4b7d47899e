// The update check: the release manifest (fetched, cached for a day, with a local fallback),
// version ordering, the staged-rollout bucket and the decision for one machine.
// Touches the network (the manifest address) and reads the fallback files; no database.
#pragma once

#include <chrono>
#include <compare>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/shell/updates.hpp"
#include "runtime/thread_annotations.hpp"

namespace zoral::services::shell::updates {

inline constexpr std::chrono::seconds _CACHE_TTL{86400};
inline constexpr std::chrono::seconds kFetchTimeout{10};
inline constexpr std::string_view kUserAgent = "zoral-backend/1.0";

// An OS name and the name the manifest keys its platforms by.
inline constexpr std::pair<std::string_view, std::string_view> _PLATFORM_ALIASES[] = {{"macos", "darwin"}};

// Release numbers compared from the left (missing parts are zero); a pre-release (a, b or rc
// with a number) orders before its release. Nothing when either text is no version.
std::optional<std::strong_ordering> compare_versions(std::string_view left, std::string_view right);

// SHA-256 of "{machine_id}:{release_version}" as one number, modulo 100.
int rollout_bucket(const std::string& machine_id, const std::string& release_version);
bool is_in_rollout(const std::string& machine_id, const std::string& release_version, long long rollout_percent);

// "macos-aarch64" -> "darwin-aarch64"; other texts unchanged.
std::string normalize_platform(const std::string& platform);

// The decision for one machine, given the latest release (or nothing).
models::shell::UpdateResponse check_for_update(const std::optional<models::shell::ReleaseConfig>& release,
                                               const std::string& machine_id, const std::string& current_version,
                                               const std::string& platform);

// The manifest with its cache of the last success; failures are never cached. Thread-safe:
// one caller fetches while the others wait for its result.
class ReleaseSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ReleaseSource(std::string url, std::vector<std::filesystem::path> fallback_files,
                Clock clock = std::chrono::steady_clock::now);

  std::optional<models::shell::ReleaseConfig> get_latest_release();

 private:
  std::optional<nlohmann::json> fetch_remote() const;
  std::optional<nlohmann::json> load_local() const;

  std::string url_;
  std::vector<std::filesystem::path> fallback_files_;
  Clock clock_;
  runtime::Mutex mutex_;  // held across a fetch too: one fetch at a time
  std::optional<models::shell::ReleaseConfig> cached_ ZORAL_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point fetched_at_ ZORAL_GUARDED_BY(mutex_);
};

// The process-wide source: ZORAL_RELEASES_URL, then config/releases.json of the project and of
// the working directory.
ReleaseSource& release_source();
std::optional<models::shell::ReleaseConfig> get_latest_release();

}  // namespace zoral::services::shell::updates
