// The fake cloud service: one catch-all route that records, applies faults, registers
// installations, checks signatures and hands the rest to the endpoint table under the state lock.
#include "fakes/fake_cloud.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "ai/instance.hpp"
#include "http/url.hpp"
#include "support/ports.hpp"
#include "utils/crypto.hpp"

namespace zoral::test {
namespace {

using Json = nlohmann::ordered_json;

// Takes each request through serve(), which strips the path prefix, judges the signature, records
// the request and wakes waiting tests. answer() then picks the reply: a planned fault first, then
// registration, device sync and last the endpoint table. mutex_ guards the recorded requests and
// the registrations, state_mutex_ the state that endpoints work on. Server threads and the test's
// own thread meet at these two locks, and neither is held while a fault stalls a request.
constexpr std::string_view kRegisterPath = "/api/register";

http::Response detail_reply(int status, std::string detail) {
  return http::Response::json({{"detail", std::move(detail)}}, status);
}

std::optional<std::int64_t> parse_timestamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // from_chars stops at the first character that does not fit, so "170x" would read as 170 without
  // the check on the end. Empty text and numbers too large for 64 bits come back as an error.
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

// Without a '?' find gives npos and substr keeps the whole text. The result is a view into the
// argument, so the string behind it must live on.
std::string_view path_without_query(std::string_view path) { return path.substr(0, path.find('?')); }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string http_date(std::int64_t unix_seconds) {
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Fixed English names, because an HTTP date must not follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The finished date has 29 characters plus the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  return http::find_header(headers, name);
}

Json ReceivedRequest::json() const { return Json::parse(body); }

std::optional<std::string> ReceivedRequest::query_value(std::string_view name) const {
  const auto mark = path.find('?');
  if (mark == std::string::npos) return std::nullopt;
  // When a name occurs more than once, the first pair in parsed order wins.
  for (auto& [key, value] : http::parse_query(std::string_view(path).substr(mark + 1)))
    if (key == name) return value;
  return std::nullopt;
}

// The port is settled once and kept, so the base URL stays valid when the service is closed and
// opened again. Routes are added before the server starts, since requests may arrive from then on.
FakeCloud::FakeCloud(FakeCloudOptions options)
    : options_(std::move(options)),
      port_(options_.port ? options_.port : free_loopback_port()),
      sync_([this](const ReceivedRequest& received) { return signature_checks_out(received); },
            options_.one_sync_account) {
  router_ = std::make_shared<http::Router>();
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
    router_->add(method, "/{rest:path}", [this](http::Request& request) { return serve(request); });
  start_server();
}

FakeCloud::~FakeCloud() { stop_server(); }

std::string FakeCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + options_.path_prefix; }

void FakeCloud::start_server() {
  http::ServerOptions server_options;
  server_options.port = port_;
  server_options.threads = 8;
  // A fresh server each time, as stop_server() destroys the old one; router and port are reused.
  server_ = std::make_unique<http::Server>(server_options, router_);
  server_->start();
}

void FakeCloud::stop_server() {
  // Makes a second stop do nothing, as when the destructor follows refuse_connections().
  if (!server_) return;
  faults_.release();
  server_->stop();  // waits for the handlers, which the release lets go
  server_.reset();
  faults_.resume();
}

// Recorded requests, registrations and state are kept while the port is closed.
void FakeCloud::refuse_connections() { stop_server(); }

void FakeCloud::accept_connections() {
  if (!server_) start_server();
}

void FakeCloud::fail(const std::string& path, int status, std::string body, http::HeaderList headers) {
  faults_.fail(path, status, std::move(body), std::move(headers));
}

void FakeCloud::stall(const std::string& path, std::chrono::milliseconds duration) { faults_.stall(path, duration); }

void FakeCloud::fail_every(std::size_t n, const std::string& prefix, int status, std::string body) {
  faults_.fail_every(n, prefix, status, std::move(body));
}

void FakeCloud::stall_every(std::size_t n, const std::string& prefix, std::chrono::milliseconds duration) {
  faults_.stall_every(n, prefix, duration);
}

void FakeCloud::clear_faults() { faults_.clear(); }

void FakeCloud::clear_failure(const std::string& path) { faults_.clear_failure(path); }

void FakeCloud::end_stalls() { faults_.end_stalls(); }

std::vector<ReceivedRequest> FakeCloud::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<ReceivedRequest> FakeCloud::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<ReceivedRequest> matching;
  for (const auto& request : received_)
    if (path_without_query(request.path) == path) matching.push_back(request);
  return matching;
}

// The count covers all requests to the path since the fake was built, not just new ones: with two
// already there, waiting for one more takes a count of 3. Requests are recorded before they are
// answered, so true does not mean the reply has gone out.
bool FakeCloud::wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(), [&](const auto& request) {
             return path_without_query(request.path) == path;
           })) >= count;
  });
}

void FakeCloud::seed(FakeCloudState state) {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(state);
}

// The change runs with state_mutex_ held, so it must work on its argument and not call seed(),
// state() or update_state(), which lock the same mutex.
void FakeCloud::update_state(const std::function<void(FakeCloudState&)>& change) {
  std::lock_guard lock(state_mutex_);
  change(state_);
}

FakeCloudState FakeCloud::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

std::optional<std::string> FakeCloud::issued_key(const std::string& instance_id) const {
  std::lock_guard lock(mutex_);
  auto found = registrations_.find(instance_id);
  if (found == registrations_.end()) return std::nullopt;
  return found->second.signing_key;
}

http::Response FakeCloud::serve(http::Request& request) {
  std::string_view target = request.target;
  // Requests outside the prefix end here and are not recorded. With the prefix "/proxy",
  // "/proxy/api/x" goes on as "/api/x".
  if (!target.starts_with(options_.path_prefix)) return detail_reply(404, "Not Found");
  ReceivedRequest received{request.method, std::string(target.substr(options_.path_prefix.size())), request.headers,
                           request.body};
  received.signature_valid = FakeSyncService::serves(received.path) ? sync_.signature_checks_out(received)
                                                                     : signature_checks_out(received);
  {
    // The lock ends with this block: registration takes mutex_ again further on, and a stalled
    // answer must not keep tests from reading the requests.
    std::lock_guard lock(mutex_);
    received_.push_back(received);
  }
  changed_.notify_all();
  return answer(received);
}

http::Response FakeCloud::answer(const ReceivedRequest& received) {
  const std::string path(path_without_query(received.path));
  // Comes before the signature check, so a planned reply goes out even to a badly signed request.
  if (auto canned = faults_.apply(path)) return std::move(*canned);
  // Registration cannot ask for a signature, since the key to sign with is only handed out in its
  // reply.
  if (received.method == "POST" && path == kRegisterPath) return register_instance(received);
  if (FakeSyncService::serves(path)) return sync_.answer(received);
  const auto endpoint = find_fake_endpoint(received.method, path);
  const bool unsigned_ok = endpoint && endpoint->first->unsigned_ok;
  // An unknown path with a bad signature answers 401; only a signed one learns that the path is
  // not found.
  if (!received.signature_valid && !unsigned_ok) return detail_reply(401, "Invalid signature");
  if (!endpoint) return detail_reply(404, "Not Found");
  std::lock_guard lock(state_mutex_);
  return answer_fake_endpoint(*endpoint->first, endpoint->second, received, state_);
}

http::Response FakeCloud::register_instance(const ReceivedRequest& received) {
  // A body that does not parse becomes a discarded value, fails is_object() and answers 422
  // instead of throwing.
  const Json body = Json::parse(received.body, nullptr, false);
  if (!body.is_object() || !body.contains("instance_id") || !body["instance_id"].is_string() ||
      !body.contains("instance_secret") || !body["instance_secret"].is_string())
    return detail_reply(422, "instance_id and instance_secret are required");
  const auto id = body["instance_id"].get<std::string>();
  const auto secret = body["instance_secret"].get<std::string>();
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing entry alone, so registering again with the same secret returns
  // the first key, and the newly made one is dropped. Another secret for a known id answers 401.
  auto [entry, added] = registrations_.try_emplace(id, Registration{secret, utils::random_hex(32)});
  if (!added && !utils::constant_time_equals(entry->second.secret, secret))
    return detail_reply(401, "Instance secret does not match");
  return http::Response::json({{"signing_key", entry->second.signing_key}});
}

bool FakeCloud::signature_checks_out(const ReceivedRequest& received) const {
  auto id = received.header("X-Instance-ID");
  auto timestamp = parse_timestamp(received.header("X-Timestamp"));
  auto signature = received.header("X-Signature");
  if (!id || !timestamp || !signature) return false;
  // The difference counts in both directions: 300 seconds off still passes, 301 does not.
  if (std::abs(unix_now() - *timestamp) > kSignatureWindowSeconds) return false;
  std::lock_guard lock(mutex_);
  auto registration = registrations_.find(*id);
  if (registration == registrations_.end()) return false;
  // The signed path includes the query string but not the fake's prefix, so a client that signs
  // the path without its query is refused.
  const std::string expected = ai::request_signature(*id, registration->second.signing_key, *timestamp, received.path);
  return utils::constant_time_equals(expected, *signature);
}

}  // namespace zoral::test
