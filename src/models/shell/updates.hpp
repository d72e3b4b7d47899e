// Records of the update check: the release manifest's `latest` entry, the check request and
// the reply. Pure parsing and JSON shaping; no I/O.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/http.hpp"

namespace zoral::models::shell {

struct PlatformInfo {
  std::string url;
  std::string signature;
};

struct ReleaseConfig {
  std::string version;
  long long rollout_percent = 100;
  std::optional<std::string> min_version;
  std::string release_notes;
  std::string released_at;
  std::map<std::string, PlatformInfo> platforms;

  // Throws std::invalid_argument naming the first field that is missing or mistyped.
  static ReleaseConfig parse(const nlohmann::json& latest);
};

struct UpdateCheckRequest {
  std::string machine_id;
  std::string current_version;
  std::string platform;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("machine_id", &UpdateCheckRequest::machine_id).required("current_version", &UpdateCheckRequest::current_version);
    in.required("platform", &UpdateCheckRequest::platform);
  }
  static UpdateCheckRequest parse(const http::Json& body);
};

struct UpdateResponse {
  bool update_available = false;
  std::optional<std::string> version;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  std::optional<std::string> release_notes;
  std::optional<std::string> released_at;
  bool force_update = false;
  std::optional<std::string> reason;

  template <class Fields>
  void fields(Fields& out) const {
    out("update_available", update_available)("version", version)("url", url)("signature", signature);
    out("release_notes", release_notes)("released_at", released_at)("force_update", force_update)("reason", reason);
  }
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::shell
