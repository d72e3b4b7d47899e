// A stand-in for Google's sign-in and user-info services: a real HTTP server on loopback. Its
// consent address redirects to the given redirect address with the state and a one-use code
// for the consenting account; its token endpoint redeems codes and refresh tokens after checking
// the client, the redirect address and single use, answering 400 invalid_grant as Google does;
// every API endpoint checks the bearer token and its expiry (401 in Google's shape); tokens can
// be revoked. It records every request, and each endpoint can be told to fail, stall, refuse
// connections or rate-limit (403 rateLimitExceeded, 429). Touches nothing but its own port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fault_plan.hpp"
#include "http/http.hpp"
#include "http/server.hpp"

namespace zoral::test {

struct FakeGoogleAccount {
  std::string email = "ada@example.com";
  std::string name = "Ada Lovelace";
  std::string picture = "https://pictures.example/ada.png";
};

struct GoogleRequest {
  std::string method;
  std::string path;  // without query string
  std::vector<std::pair<std::string, std::string>> query;
  http::HeaderList headers;
  std::string body;

  // A value of the query or of the form-encoded body.
  std::optional<std::string> param(std::string_view name) const;
};

// A grant as the token endpoint would hand it out.
struct FakeGrant {
  std::string access_token;
  std::string refresh_token;
};

// A Drive file of the fake: a Google Doc, whose paragraphs its HTML export renders, or a folder.
struct FakeDriveFile {
  std::string id, name;
  std::string mime_type = "application/vnd.google-apps.document";
  std::vector<std::string> parents = {"root"};
  std::vector<std::string> paragraphs;
  std::string created_time = "2026-01-10T09:00:00.000Z";
  std::string modified_time = "2026-01-15T10:30:00.000Z";
  bool trashed = false, starred = false, shared_with_me = false, shared = false;
};

// The error bodies of Google's APIs.
std::string google_api_error_body(int code, std::string_view status, std::string_view message,
                                  std::string_view reason = {});

// A Google API served under a path prefix: it answers each request that carries a valid access
// token, given the token's account; it keeps its own state and lock.
using FakeGoogleApi = std::function<http::Response(const GoogleRequest&, const FakeGoogleAccount&)>;

class FakeGoogle {
 public:
  static constexpr std::string_view kAuthPath = "/o/oauth2/auth";
  static constexpr std::string_view kTokenPath = "/token";
  static constexpr std::string_view kRevokePath = "/revoke";
  static constexpr std::string_view kUserInfoPath = "/oauth2/v2/userinfo";
  static constexpr std::string_view kTokenInfoPath = "/tokeninfo";
  static constexpr std::string_view kDriveApiPath = "/drive/v3";  // files under kDriveApiPath + "/files"

  FakeGoogle(std::string client_id = "fake-client-id", std::string client_secret = "fake-client-secret");
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  std::string url(std::string_view path) const;
  // The back end's environment that points it at this fake with the fake's client.
  std::map<std::string, std::string> environment() const;
  const std::string& client_id() const { return client_id_; }
  const std::string& client_secret() const { return client_secret_; }

  // A further client whose tokens the endpoint also accepts (entries that name their own client).
  void add_client(const std::string& id, const std::string& secret);
  // The account the consent page signs in (default: FakeGoogleAccount{}).
  void set_consenting_account(FakeGoogleAccount account);
  // Tokens for `account` as if it had signed in through `client_id` (default: the fake's client);
  // the access token expires after `lifetime`.
  FakeGrant issue_grant(const FakeGoogleAccount& account, std::chrono::seconds lifetime = std::chrono::seconds(3599),
                        std::optional<std::string> client_id = std::nullopt);
  // Tokens granting `scope` (space-separated, as Google writes it) to `account`.
  FakeGrant issue_scoped_grant(const std::string& scope, const FakeGoogleAccount& account = {});
  // Drive: files the listing, metadata and export endpoints serve (fake_google_drive.cpp).
  void add_drive_file(FakeDriveFile file);
  // How long access tokens issued from now on live.
  void set_token_lifetime(std::chrono::seconds lifetime);
  bool is_revoked(const std::string& refresh_token) const;
  // Every code and token the fake issued, for checks that none leaked.
  std::vector<std::string> issued_secrets() const;

  // Faults of one endpoint path (one of the k...Path constants).
  void fail(std::string_view path, int status, std::string body);
  void rate_limit(std::string_view path);         // 403 rateLimitExceeded
  void too_many_requests(std::string_view path);  // 429 RESOURCE_EXHAUSTED
  void stall(std::string_view path, std::chrono::milliseconds duration);
  void clear_faults();
  // Closes the port, so every connection is refused, and opens it again.
  void refuse_connections();
  void accept_connections();

  std::vector<GoogleRequest> requests_to(std::string_view path) const;

  // Serves the paths that begin with `prefix` (before the fake's own endpoints).
  void mount(std::string prefix, FakeGoogleApi api);

 private:
  struct Code {
    FakeGoogleAccount account;
    std::string redirect_uri;
    std::string scope;
    bool used = false;
  };
  struct RefreshGrant {
    FakeGoogleAccount account;
    std::string client_id;
    std::string scope;
    bool revoked = false;
  };
  struct AccessToken {
    std::string refresh_token;
    std::chrono::system_clock::time_point expires_at;
  };

  http::Response serve(http::Request& request);
  http::Response consent(const GoogleRequest& request);
  http::Response token(const GoogleRequest& request);
  http::Response revoke(const GoogleRequest& request);
  http::Response user_info(const GoogleRequest& request);
  const FakeGoogleApi* mounted_api(std::string_view path) const;
  bool client_checks_out(const GoogleRequest& request) const;
  // The live grant of the request's bearer token, or nullptr; under mutex_.
  const RefreshGrant* bearer_grant(const GoogleRequest& request) const;
  // Token-info and Drive requests; nothing for other paths.
  std::optional<http::Response> serve_drive(const GoogleRequest& request);
  http::Response token_info(const GoogleRequest& request) const;
  http::Response drive_files(const GoogleRequest& request) const;
  std::string issue_access_token(const std::string& refresh_token, std::chrono::seconds lifetime);
  std::string next_secret(std::string_view kind);
  void start_server();
  void stop_server();

  std::string client_id_, client_secret_;
  std::uint16_t port_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  FaultPlan faults_;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> clients_;  // id -> secret
  FakeGoogleAccount consenting_;
  std::chrono::seconds lifetime_{3599};
  std::int64_t issued_ = 0;
  std::map<std::string, Code> codes_;
  std::map<std::string, RefreshGrant> refresh_grants_;
  std::map<std::string, AccessToken> access_tokens_;
  std::vector<GoogleRequest> received_;
  std::vector<std::pair<std::string, FakeGoogleApi>> apis_;
  std::vector<FakeDriveFile> drive_files_;
};

}  // namespace zoral::test
