// The fake Granola API's endpoints and the test home's file writer.
#include "fakes/fake_granola.hpp"

#include <fstream>

#include "support/ports.hpp"
#include "utils/text.hpp"

namespace zoral::test {
namespace {

using nlohmann::json;

// Answers HTTP calls on a loopback port from documents, transcripts and tokens that a test loads
// beforehand, and separately writes the two files of a test home. Each call goes through one
// catch-all route into serve, which records it, lets the fault plan answer first, then checks
// headers and token before handing over to an endpoint method. The test thread and the server's
// threads share the maps and the request log under one mutex. The server can be stopped and
// started again on the same port without losing that state.
http::Response json_reply(const json& body, int status = 200) { return http::Response::json(body, status); }

http::Response error_reply(int status, const char* message) { return json_reply({{"message", message}}, status); }

// The temporary stream is destroyed at the end of its statement, so the content is flushed and the
// file closed before the permissions are set. Those replace the whole mode, which removes group
// and other access. An existing file is truncated, so a second write leaves nothing of the first.
void write_private(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace

// Names are compared without regard to case and the first match wins. A missing header gives
// nullopt, which compares unequal to any string, so the checks in serve treat absent and wrong
// values alike.
std::optional<std::string> GranolaRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (utils::lower_ascii(key) == utils::lower_ascii(name)) return value;
  return std::nullopt;
}

FakeGranola::FakeGranola() : port_(free_loopback_port()) {
  router_ = std::make_shared<http::Router>();
  // GET is routed as well as POST so that a call with the wrong method still reaches serve, where
  // it is recorded and gets a 400.
  for (const char* method : {"GET", "POST"})
    router_->add(method, "/{rest:path}", [this](http::Request& request) { return serve(request); });
  start_server();
}

// The explicit stop matters because server_ is declared before the mutex and the maps: members are
// destroyed in reverse order, so without it the server would outlive the state its handlers use.
FakeGranola::~FakeGranola() { stop_server(); }

// Reuses the port chosen in the constructor and the same router, so url() stays valid across a
// restart.
void FakeGranola::start_server() {
  http::ServerOptions options;
  options.port = port_;
  options.threads = 4;
  server_ = std::make_unique<http::Server>(options, router_);
  server_->start();
}

// Does nothing when already stopped, so the destructor can follow refuse_connections. The faults
// are released before the server stops and resumed only once it is gone, which keeps the plan
// usable for a later start.
void FakeGranola::stop_server() {
  if (!server_) return;
  faults_.release();
  server_->stop();
  server_.reset();
  faults_.resume();
}

std::string FakeGranola::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeGranola::add_document(json document) {
  std::lock_guard lock(mutex_);
  documents_.push_back(std::move(document));
}

void FakeGranola::set_transcript(const std::string& document_id, json segments) {
  std::lock_guard lock(mutex_);
  transcripts_[document_id] = std::move(segments);
}

// Accepting the same token again replaces its expiry. A zero or negative lifetime gives a token
// that is already expired, which is a way to provoke the 401.
void FakeGranola::accept_token(const std::string& access_token, std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  access_tokens_[access_token] = std::chrono::system_clock::now() + lifetime;
}

// Also resets the count of a token that is already known, so its next redemption is numbered 1
// again.
void FakeGranola::accept_refresh_token(const std::string& refresh_token) {
  std::lock_guard lock(mutex_);
  refresh_tokens_[refresh_token] = 0;
}

void FakeGranola::fail(std::string_view path, int status, std::string body) {
  faults_.fail(std::string(path), status, std::move(body), {{"Content-Type", "application/json"}});
}

void FakeGranola::stall(std::string_view path, std::chrono::milliseconds duration) {
  faults_.stall(std::string(path), duration);
}

void FakeGranola::clear_faults() { faults_.clear(); }

void FakeGranola::refuse_connections() { stop_server(); }

// The check keeps a second call from starting another server on the port in use.
void FakeGranola::accept_connections() {
  if (!server_) start_server();
}

std::vector<GranolaRequest> FakeGranola::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<GranolaRequest> matching;
  for (const auto& request : received_)
    if (request.path == path) matching.push_back(request);
  return matching;
}

http::Response FakeGranola::serve(http::Request& request) {
  // Parsing with exceptions turned off gives a discarded value for a malformed body, which the
  // next line turns into null.
  GranolaRequest received{request.path, request.headers, json::parse(request.body, nullptr, false)};
  if (received.body.is_discarded()) received.body = nullptr;
  {
    // Recorded before faults and checks, so requests_to also reports calls that were refused or
    // made to fail. The lock ends with this block, so a stall in the fault plan does not block the
    // test thread or other requests.
    std::lock_guard lock(mutex_);
    received_.push_back(received);
  }
  if (auto canned = faults_.apply(received.path)) return std::move(*canned);
  // The content type must match exactly: "application/json; charset=utf-8" gets a 400 too.
  if (request.method != "POST" || received.header("Content-Type") != "application/json" ||
      received.header("User-Agent") != "Granola/5.354.0" || !received.body.is_object())
    return error_reply(400, "Bad request");
  // Held while the endpoint methods run. They read and change the maps without locking, and must
  // not lock themselves because the mutex is not recursive.
  std::lock_guard lock(mutex_);
  // Refresh is dispatched before the client version and bearer checks, so a client whose access
  // token has expired can still get a new one.
  if (received.path == kRefreshPath) return refresh(received);
  if (received.header("X-Client-Version") != "5.354.0") return error_reply(400, "Unsupported client");
  if (!authorized(received)) return error_reply(401, "Unauthorized");
  if (received.path == kDocumentsPath) return documents(received);
  if (received.path == kTranscriptPath) return transcript(received);
  return error_reply(404, "Not found");
}

http::Response FakeGranola::refresh(const GranolaRequest& request) {
  const auto token = request.body.value("refresh_token", "");
  const auto found = refresh_tokens_.find(token);
  if (found == refresh_tokens_.end()) return error_reply(401, "Invalid refresh token");
  // The count makes successive tokens differ: the first redemption gives access-refreshed-1, the
  // second access-refreshed-2. Earlier ones stay valid until they expire, and the refresh token
  // itself is handed back unchanged.
  const std::string access = "access-refreshed-" + std::to_string(++found->second);
  access_tokens_[access] = std::chrono::system_clock::now() + std::chrono::hours(1);
  return json_reply({{"access_token", access}, {"refresh_token", token}, {"expires_in", 3600}, {"token_type", "Bearer"}});
}

bool FakeGranola::authorized(const GranolaRequest& request) const {
  const auto header = request.header("Authorization").value_or("");
  if (!header.starts_with("Bearer ")) return false;
  // Skips the 7 characters of "Bearer ", scheme and space.
  const auto found = access_tokens_.find(header.substr(7));
  return found != access_tokens_.end() && found->second > std::chrono::system_clock::now();
}

http::Response FakeGranola::documents(const GranolaRequest& request) const {
  const auto limit = request.body.value("limit", 100);
  const auto offset = request.body.value("offset", 0);
  // Negative values are refused here because the casts below would turn them into huge unsigned
  // numbers.
  if (limit < 0 || offset < 0 || request.body.value("include_last_viewed_panel", false) != true)
    return error_reply(400, "Bad request");
  json docs = json::array();
  // With 5 documents, offset 3 and limit 10 give the documents at 3 and 4. An offset at or past
  // the end gives an empty list, not an error.
  for (std::size_t i = static_cast<std::size_t>(offset);
       i < documents_.size() && docs.size() < static_cast<std::size_t>(limit); ++i)
    docs.push_back(documents_[i]);
  return json_reply({{"docs", std::move(docs)}});
}

http::Response FakeGranola::transcript(const GranolaRequest& request) const {
  const auto found = transcripts_.find(request.body.value("document_id", ""));
  if (found == transcripts_.end()) return error_reply(404, "Document not found");
  return json_reply(found->second);
}

std::filesystem::path granola_test_folder(const std::filesystem::path& home) { return home / ".config" / "Granola"; }

void write_granola_cache(const std::filesystem::path& home, const json& documents, const json& transcripts) {
  // The inner object is dumped to text and stored as a string under "cache", so a reader has to
  // parse twice.
  const json inner = {{"state", {{"documents", documents}, {"transcripts", transcripts}}}};
  write_private(granola_test_folder(home) / "cache-v3.json", json{{"cache", inner.dump()}}.dump());
}

void write_granola_credentials(const std::filesystem::path& home, const json& tokens, const json& other_keys) {
  json outer = other_keys;
  // Set after copying other_keys, so it replaces an entry of the same name there.
  outer["workos_tokens"] = tokens.dump();
  write_private(granola_test_folder(home) / "supabase.json", outer.dump());
}

}  // namespace zoral::test
