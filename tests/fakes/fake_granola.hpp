// A stand-in for the Granola API: a real HTTP server on loopback serving the token refresh, the
// document pages (honouring limit and offset) and the transcripts (404 for an unknown document),
// each checking the application's headers and, for the two data calls, the bearer token (401 for
// an unknown or expired one). It records every request, and each endpoint can be told to fail,
// stall or refuse connections. Also the writer of a test home's two Granola files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fault_plan.hpp"
#include "http/http.hpp"
#include "http/server.hpp"

namespace zoral::test {

struct GranolaRequest {
  std::string path;
  http::HeaderList headers;
  nlohmann::json body;  // null when the body is not JSON

  std::optional<std::string> header(std::string_view name) const;
};

class FakeGranola {
 public:
  static constexpr std::string_view kRefreshPath = "/v1/refresh-token";
  static constexpr std::string_view kDocumentsPath = "/v2/get-documents";
  static constexpr std::string_view kTranscriptPath = "/v1/get-document-transcript";

  FakeGranola();
  ~FakeGranola();
  FakeGranola(const FakeGranola&) = delete;
  FakeGranola& operator=(const FakeGranola&) = delete;

  // The base address to give the back end as GRANOLA_API_URL.
  std::string url() const;

  // Documents in listing order (each with its "id"); the transcript of a document.
  void add_document(nlohmann::json document);
  void set_transcript(const std::string& document_id, nlohmann::json segments);
  // An access token the data calls accept for `lifetime`.
  void accept_token(const std::string& access_token, std::chrono::seconds lifetime = std::chrono::hours(1));
  // A refresh token the refresh call redeems for a new access token (answered in the reply).
  void accept_refresh_token(const std::string& refresh_token);

  void fail(std::string_view path, int status, std::string body = "{}");
  void stall(std::string_view path, std::chrono::milliseconds duration);
  void clear_faults();
  void refuse_connections();
  void accept_connections();

  std::vector<GranolaRequest> requests_to(std::string_view path) const;

 private:
  http::Response serve(http::Request& request);
  http::Response refresh(const GranolaRequest& request);
  http::Response documents(const GranolaRequest& request) const;
  http::Response transcript(const GranolaRequest& request) const;
  bool authorized(const GranolaRequest& request) const;
  void start_server();
  void stop_server();

  std::uint16_t port_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  FaultPlan faults_;

  mutable std::mutex mutex_;
  std::vector<nlohmann::json> documents_;
  std::map<std::string, nlohmann::json> transcripts_;
  std::map<std::string, std::chrono::system_clock::time_point> access_tokens_;
  std::map<std::string, int> refresh_tokens_;  // refresh token -> times redeemed
  std::vector<GranolaRequest> received_;
};

// Writes the two Granola files into `home` (mode 0600), in the application's doubly encoded
// form: the cache of `documents` (id -> document) and `transcripts` (id -> segments), and the
// credential file with `tokens` under workos_tokens beside `other_keys`.
void write_granola_cache(const std::filesystem::path& home, const nlohmann::json& documents,
                         const nlohmann::json& transcripts = nlohmann::json::object());
void write_granola_credentials(const std::filesystem::path& home, const nlohmann::json& tokens,
                               const nlohmann::json& other_keys = nlohmann::json::object());
// The folder the two files live in, under `home`.
std::filesystem::path granola_test_folder(const std::filesystem::path& home);

}  // namespace zoral::test
