// The fake device-sync service: the endpoint table, the signature checks, and one handler per
// endpoint working on the accounts under one lock. Errors leave a handler as http::HttpError and
// become {"detail": ...} replies.
#include "fakes/fake_sync_service.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "fakes/fake_cloud.hpp"
#include "http/url.hpp"
#include "models/content_types.hpp"
#include "sync/constants.hpp"
#include "sync/signing.hpp"
#include "utils/crypto.hpp"
#include "utils/json.hpp"

namespace zoral::test {
namespace {

using Json = nlohmann::ordered_json;

// The trailing slash matters: "/sync" alone and "/synchronize" do not count as service paths.
constexpr std::string_view kPrefix = "/sync/";
// Accounts made by issue_id are "account-" plus a number, so this name never clashes with one of
// them.
constexpr std::string_view kSharedAccount = "account-shared";
constexpr std::int64_t kLinkCodeLifetimeSeconds = 600;
constexpr int kPullLimitDefault = 50;
// The refusal text in pull spells out 1 and 100, so a change here has to be made there too.
constexpr int kPullLimitMax = 100;

// Who must have signed a request: a device with its own key, an installation (checked by the
// callback given to the constructor), or nobody.
enum class Signing { device, instance, none };

http::Response reply(const Json& body) { return http::Response::json_ordered(body); }

http::HttpError unprocessable(const std::string& detail) { return http::HttpError(422, detail); }

std::int64_t unix_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text is 20 characters for a four-digit year, well within the buffer. gmtime_r fills a local
// struct instead of shared static storage, so concurrent requests cannot overwrite each other's
// result.
std::string utc_seconds_text(std::int64_t unix_seconds) {
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// UTC time as YYYY-MM-DDTHH:MM:SS.ffffffZ: fixed width, so text order is time order.
std::string utc_micro_text(std::int64_t unix_us) {
  // Builds on the whole-seconds text by swapping its final Z for the fraction: 1'500'000 gives
  // "1970-01-01T00:00:01Z", then "1970-01-01T00:00:01.500000Z". It expects a time from 1970 on,
  // since a negative remainder would put a minus sign into the fraction.
  std::string text = utc_seconds_text(unix_us / 1'000'000);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06dZ", static_cast<int>(unix_us % 1'000'000));
  text.pop_back();
  return text + fraction;
}

// False for a missing key, a null, another JSON type or an empty string alike, so callers need
// only one refusal for the lot.
bool is_nonempty_text(const Json& body, std::string_view key) {
  const auto found = body.find(key);
  return found != body.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

// Throws a 422 that names the key. Handlers also call it just for that check and ignore the text
// it returns.
std::string required_text(const Json& body, std::string_view key) {
  if (!is_nonempty_text(body, key)) throw unprocessable(std::string(key) + " must be a non-empty text");
  return body[std::string(key)].get<std::string>();
}

// A missing key, a value below `minimum` and a number written as a float (2.0) are all refused
// with the same 422.
std::int64_t required_integer(const Json& body, std::string_view key, std::int64_t minimum) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_number_integer() || found->get<std::int64_t>() < minimum)
    throw unprocessable(std::string(key) + " must be an integer of at least " + std::to_string(minimum));
  return found->get<std::int64_t>();
}

// The whole text must be one decimal number: "12" gives 12, while "", "12x", " 12", "+12" and a
// value too large for 64 bits give nothing. A minus sign is accepted, so callers check the range
// themselves.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Why a push item is refused, or nothing when it is well formed.
std::optional<std::string> push_item_fault(const Json& item) {
  // This has to come first: value(), used below, throws a JSON type error on anything but an
  // object, and that is not an HttpError that answer_undated would turn into a reply.
  if (!item.is_object()) return "an item must be an object";
  if (!is_nonempty_text(item, "content_id")) return "content_id must be a non-empty text";
  // The const operator[] may only be used on a key that exists. The value() call before it, which
  // yields null for a missing key, makes sure of that.
  const auto type = item.value("content_type", Json()).is_string() ? item["content_type"].get<std::string>() : "";
  const models::ContentType* content_type = models::find_content_type(type);
  // A type that is known but has no sync_rank does not take part in sync and is refused like an
  // unknown one.
  if (!content_type || !content_type->sync_rank) return "unknown content_type";
  const Json operation = item.value("operation", Json());
  if (operation != "upsert" && operation != "delete") return "operation must be upsert or delete";
  const Json blob = item.value("blob", Json());
  if (operation == "upsert" && !blob.is_object()) return "an upsert needs a blob object";
  // A delete may leave the blob out or send null; both read as null here.
  if (operation == "delete" && !blob.is_null()) return "a delete carries no blob";
  const Json version = item.value("blob_version", Json());
  if (!version.is_number_integer() || version.get<std::int64_t>() < 1) return "blob_version must be a positive integer";
  if (!is_nonempty_text(item, "device_timestamp")) return "device_timestamp must be a non-empty text";
  return std::nullopt;
}

// The public view of a device: its key, account and installation stay out of the reply.
Json device_record(const std::string& id, const std::string& name, const std::string& type,
                   const std::string& status) {
  return {{"device_id", id}, {"device_name", name}, {"device_type", type}, {"status", status}};
}

}  // namespace

// What a handler gets for one request. It only borrows the request and the device, so it must not
// outlive the answer_undated call that builds it. `caller` is null unless the endpoint is
// device-signed; handlers of device-signed endpoints dereference it unchecked because
// answer_undated has already refused an unknown device.
struct FakeSyncService::Call {
  const ReceivedRequest& request;
  Json body;             // the parsed body; null for endpoints without one
  std::string id;        // the {id} segment of the path, percent-decoded
  Device* caller;        // the signing device of a device-signed request
  std::string instance;  // the signing installation of an instance-signed request
};

// One row of the routing table. Routing, signature check, body parsing and the stale rule are all
// driven by these fields, so a handler can count on them having been applied before it runs.
struct FakeSyncService::Endpoint {
  std::string method;
  std::string path;  // one segment may be "{id}"
  Signing signing;
  Handler handler;
  bool has_body = false;
  bool stale_ok = false;  // a stale device may still call it (to leave the account)
};

const std::vector<FakeSyncService::Endpoint>& FakeSyncService::endpoints() {
  using S = FakeSyncService;
  // The two trailing flags are has_body and stale_ok, in that order, so "false, true" marks a call
  // without a body that a stale device may still make. The table is built once and never changes,
  // which lets find_endpoint hand out pointers into it and be used without the lock.
  static const std::vector<Endpoint> table = {
      {"POST", "/sync/register", Signing::instance, &S::register_device, true},
      {"POST", "/sync/link-code", Signing::device, &S::generate_link_code},
      {"GET", "/sync/devices", Signing::device, &S::list_devices},
      {"POST", "/sync/devices/{id}/revoke", Signing::device, &S::revoke_device, false, true},
      {"GET", "/sync/status", Signing::none, &S::status},
      {"POST", "/sync/push", Signing::device, &S::push, true},
      {"GET", "/sync/count", Signing::device, &S::count},
      {"GET", "/sync/pull", Signing::device, &S::pull},
      {"POST", "/sync/confirm", Signing::device, &S::confirm, true},
      {"POST", "/sync/bootstrap", Signing::device, &S::upload_bootstrap_chunk, true},
      {"GET", "/sync/bootstrap/status", Signing::device, &S::bootstrap_status},
      {"GET", "/sync/bootstrap/chunk/{id}", Signing::device, &S::download_bootstrap_chunk},
      {"POST", "/sync/bootstrap/confirm", Signing::device, &S::confirm_bootstrap, true},
      {"POST", "/sync/regenerate-secret", Signing::instance, &S::regenerate_secret, true},
      {"POST", "/sync/reset-devices", Signing::instance, &S::reset_devices, true},
      {"POST", "/sync/deregister", Signing::device, &S::deregister, false, true},
  };
  return table;
}

// Gives the table row and the decoded {id} segment, which is empty for a path without a slot. The
// path must come without its query string. A known path with the wrong method finds nothing, so it
// ends as a 404 too.
std::optional<std::pair<const FakeSyncService::Endpoint*, std::string>> FakeSyncService::find_endpoint(
    std::string_view method, std::string_view path) {
  for (const auto& endpoint : endpoints()) {
    if (endpoint.method != method) continue;
    const auto slot = endpoint.path.find("{id}");
    if (slot == std::string::npos) {
      if (endpoint.path == path) return std::pair{&endpoint, std::string()};
      continue;
    }
    // Splits the pattern around the four characters of "{id}". For "/sync/devices/{id}/revoke" the
    // head is "/sync/devices/" and the tail "/revoke", so "/sync/devices/device-1/revoke" leaves
    // "device-1".
    const std::string_view head = std::string_view(endpoint.path).substr(0, slot);
    const std::string_view tail = std::string_view(endpoint.path).substr(slot + 4);
    // The length test refuses an empty id, and it also keeps head and tail from overlapping in a
    // short path, where the subtraction on the next line would wrap around.
    if (path.size() <= head.size() + tail.size() || !path.starts_with(head) || !path.ends_with(tail)) continue;
    const std::string_view segment = path.substr(head.size(), path.size() - head.size() - tail.size());
    // Tested before decoding, so a raw slash ends the match while an encoded one (%2F) stays part
    // of the id.
    if (segment.find('/') != std::string_view::npos) continue;
    if (auto decoded = http::percent_decode(segment, false)) return std::pair{&endpoint, std::move(*decoded)};
  }
  return std::nullopt;
}

FakeSyncService::FakeSyncService(InstanceCheck instance_signature_checks_out, bool one_account)
    : instance_signature_checks_out_(std::move(instance_signature_checks_out)), one_account_(one_account) {}

bool FakeSyncService::serves(std::string_view path) { return path_without_query(path).starts_with(kPrefix); }

// Looks up the endpoint to learn which check applies. False for an unknown path and for an
// endpoint that asks for no signature; answer_undated does not look at the verdict in either case.
// It takes the lock itself for a device check, so it must not be called with the mutex held.
bool FakeSyncService::signature_checks_out(const ReceivedRequest& received) const {
  const auto endpoint = find_endpoint(received.method, path_without_query(received.path));
  if (!endpoint) return false;
  switch (endpoint->first->signing) {
    case Signing::device: return device_signature_checks_out(received);
    case Signing::instance: return instance_signature_checks_out_(received);
    case Signing::none: return false;
  }
  return false;
}

// Recomputes the signature from the stored key and compares. The device's status plays no part: a
// revoked or stale device still signs correctly, which is what lets answer_undated tell it 403 or
// 410 instead of 401.
bool FakeSyncService::device_signature_checks_out(const ReceivedRequest& received) const {
  const auto device_id = received.header(sync::kDeviceIdHeader);
  const auto timestamp = received.header(sync::kTimestampHeader);
  const auto signature = received.header(sync::kSignatureHeader);
  if (!device_id || !timestamp || !signature) return false;
  const auto seconds = whole_number(*timestamp);
  // The difference counts in both directions and the exact window edge still passes. The clock
  // offset enters here: with an offset of 120 seconds, a request signed just now by the machine's
  // clock looks 120 seconds old.
  if (!seconds || std::abs(service_unix_now() - *seconds) > kSignatureWindowSeconds) return false;
  std::lock_guard lock(mutex_);
  const Device* device = find_device(*device_id);
  if (!device) return false;
  // The path is signed without its query string, so a parameter such as pull's limit is not
  // covered by the signature.
  const std::string expected = sync::sync_v2_signature(*device_id, device->hmac_key, *timestamp, received.method,
                                                       path_without_query(received.path), received.body);
  return utils::constant_time_equals(expected, *signature);
}

std::int64_t FakeSyncService::service_unix_now() const { return unix_now() + clock_offset_seconds_.load(); }

// The offset is atomic, so it needs no lock and can change while requests are being answered. It
// moves the signature window and the Date header only; server timestamps and link code expiry
// follow the machine's clock.
void FakeSyncService::set_clock_offset(std::chrono::seconds offset) { clock_offset_seconds_.store(offset.count()); }

// Wraps answer_undated so that error replies carry the service's Date as well, which lets a client
// with a skewed clock see the difference even from a 401.
http::Response FakeSyncService::answer(const ReceivedRequest& received) {
  return answer_undated(received).with_header("Date", http_date(service_unix_now()));
}

http::Response FakeSyncService::answer_undated(const ReceivedRequest& received) {
  const auto found = find_endpoint(received.method, path_without_query(received.path));
  if (!found) return http::Response::json_ordered({{"detail", "Not Found"}}, 404);
  const Endpoint& endpoint = *found->first;
  // Only reads the verdict already stored in the request; the signature is not computed again
  // here.
  if (endpoint.signing != Signing::none && !received.signature_valid)
    return http::Response::json_ordered({{"detail", "Invalid signature"}}, 401);
  // Held until the handler returns, so a handler sees and changes the accounts as one step. The
  // mutex is not recursive: handlers and the private helpers they use must not lock it or call the
  // test-facing methods that do.
  std::lock_guard lock(mutex_);
  try {
    Call call{received, Json(), found->second, nullptr, received.header("X-Instance-ID").value_or("")};
    if (endpoint.has_body) {
      // With exceptions switched off, malformed JSON yields a discarded value, which is not an
      // object, so it gets the same 422 as a list or a bare number.
      call.body = Json::parse(received.body, nullptr, false);
      if (!call.body.is_object()) throw unprocessable("The body must be a JSON object");
    }
    if (endpoint.signing == Signing::device) {
      call.caller = find_device(received.header(sync::kDeviceIdHeader).value_or(""));
      if (!call.caller) throw http::HttpError(401, "Unknown device");
      // Revoked is tested before stale and ignores stale_ok: a revoked device gets 403 even from
      // the endpoints that a stale one may still call.
      if (call.caller->status == "revoked") throw http::HttpError(403, "Device has been revoked");
      if (call.caller->status == "stale" && !endpoint.stale_ok)
        throw http::HttpError(410, "Device is stale: a fresh bootstrap is needed");
    }
    // An HttpError thrown by the handler becomes a reply, but nothing is rolled back. That is why
    // handlers validate their input before they change any state.
    return (this->*endpoint.handler)(call);
  } catch (const http::HttpError& error) {
    return http::Response::json_ordered({{"detail", error.detail()}}, error.status());
  }
}

// ---- Devices and accounts ----

FakeSyncService::Device* FakeSyncService::find_device(std::string_view device_id) {
  for (auto& device : devices_)
    if (device.id == device_id) return &device;
  return nullptr;
}

// The non-const overload only reads, so casting const away to share its loop changes nothing.
const FakeSyncService::Device* FakeSyncService::find_device(std::string_view device_id) const {
  return const_cast<FakeSyncService*>(this)->find_device(device_id);
}

// A device of another account gets the same 404 as an unknown one, so a caller cannot tell that
// the id exists elsewhere.
FakeSyncService::Device& FakeSyncService::device_in_account(const Device& caller, std::string_view device_id) {
  Device* device = find_device(device_id);
  if (!device || device->account != caller.account) throw http::HttpError(404, "Device not found");
  return *device;
}

// One counter serves accounts and deliveries, so numbers are unique across both but have gaps
// within each: the first account may be "account-1" and the first delivery "delivery-2".
std::string FakeSyncService::issue_id(std::string_view prefix) {
  return std::string(prefix) + std::to_string(++issued_ids_);
}

// Logs the secret as it is made, so no secret can reach a device without appearing in
// issued_secrets().
std::string FakeSyncService::issue_secret() { return issued_secrets_.emplace_back(utils::random_hex(32)); }

// Creates an active device and returns the only copy of its secret that goes to the caller; the
// device itself keeps the derived key. The new device is always the last in `devices_`, which
// link_new_device relies on.
FakeDeviceCredentials FakeSyncService::add_device(std::string instance_id, std::string account, std::string name,
                                                  std::string type) {
  FakeDeviceCredentials credentials{"device-" + utils::random_hex(8), issue_secret()};
  Device device;
  device.id = credentials.device_id;
  device.name = std::move(name);
  device.type = std::move(type);
  device.instance_id = std::move(instance_id);
  device.account = std::move(account);
  device.hmac_key = sync::hmac_key_for_secret(credentials.device_secret);
  // Takes the later of the clock and the last push timestamp. In whole-seconds mode that timestamp
  // can lie ahead of the clock, and the device must not appear to have joined before a push it did
  // not receive.
  device.joined_at = utc_micro_text(std::max(last_timestamp_us_, unix_now_us()));
  // Replaces the installation's earlier device, if there was one. A device without an installation
  // is left out of the map, so several of them do not overwrite each other.
  if (!device.instance_id.empty()) installations_[device.instance_id] = device.id;
  devices_.push_back(std::move(device));
  return credentials;
}

// The device leaves its account for `account`: a newcomer there that waits for a snapshot.
void FakeSyncService::join_account(Device& device, const std::string& account) {
  // Must come before the assignments below, because drop_device clears wants_bootstrap.
  drop_device(device);
  device.account = account;
  // Also brings a stale device back to life: joining an account gives it the fresh bootstrap it
  // needs.
  device.status = "active";
  device.wants_bootstrap = true;
  device.joined_at = utc_micro_text(std::max(last_timestamp_us_, unix_now_us()));
}

// Forgets what waits for the device (deliveries, a snapshot); answers how many deliveries went.
std::size_t FakeSyncService::drop_device(Device& device) {
  const std::size_t dropped = device.pending.size();
  device.pending.clear();
  device.snapshot.reset();
  device.wants_bootstrap = false;
  return dropped;
}

http::Response FakeSyncService::register_device(Call& call) {
  const std::string instance_id = required_text(call.body, "instance_id");
  const std::string name = required_text(call.body, "device_name");
  const std::string type = required_text(call.body, "device_type");
  required_integer(call.body, "schema_version", 1);
  // The body names an installation and the signature proves one; they must agree, or one
  // installation could register a device for another.
  if (instance_id != call.instance) throw http::HttpError(403, "instance_id is not the signing installation");
  std::string account = one_account_ ? std::string(kSharedAccount) : issue_id("account-");
  if (const auto current = installations_.find(instance_id); current != installations_.end()) {
    // The lookup cannot fail: add_device fills the map and the device list together and no device
    // is ever removed. The map still points to a revoked device, which is how its account is found
    // again. A stale device counts as present and leads to the 409.
    const Device& previous = *find_device(current->second);
    if (previous.status != "revoked") throw http::HttpError(409, "This installation already has a device");
    account = previous.account;  // the user's account outlives its revoked devices
  }
  const auto credentials = add_device(instance_id, std::move(account), name, type);
  return reply({{"instance_id", instance_id},
                {"device_id", credentials.device_id},
                {"device_secret", credentials.device_secret}});
}

http::Response FakeSyncService::generate_link_code(Call& call) {
  std::string code = utils::random_hex(4);
  // Codes are stored in upper case and looked up exactly as given, so the same code in lower case
  // is unknown.
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::int64_t expires_at = unix_now() + kLinkCodeLifetimeSeconds;
  link_codes_[code] = LinkCode{call.caller->account, expires_at};
  return reply({{"code", code}, {"expires_at", utc_seconds_text(expires_at)}});
}

// Revoked and stale devices stay in the list with their status, and the caller sees itself too.
http::Response FakeSyncService::list_devices(Call& call) {
  Json devices = Json::array();
  for (const auto& device : devices_)
    if (device.account == call.caller->account)
      devices.push_back(device_record(device.id, device.name, device.type, device.status));
  return reply({{"devices", std::move(devices)}});
}

// The target may be the caller itself. Revoking an already revoked device succeeds and reports 0
// dropped items, since nothing waits for it any more.
http::Response FakeSyncService::revoke_device(Call& call) {
  Device& target = device_in_account(*call.caller, call.id);
  const std::size_t dropped = drop_device(target);
  target.status = "revoked";
  return reply({{"revoked", true}, {"pending_items_deleted", dropped}});
}

// The installation's map entry stays, so a later registration from there lands in the same account
// with a new device.
http::Response FakeSyncService::deregister(Call& call) {
  drop_device(*call.caller);
  call.caller->status = "revoked";
  return reply({{"status", "deregistered"}});
}

http::Response FakeSyncService::regenerate_secret(Call& call) {
  Device* device = find_device(required_text(call.body, "device_id"));
  if (!device || device->instance_id != call.instance) throw http::HttpError(404, "Device not found");
  if (device->status == "revoked") throw http::HttpError(403, "Device has been revoked");
  // The optional name is checked before a secret is issued, so a refused name leaves the old
  // secret working and logs no new one.
  if (call.body.contains("device_name")) device->name = required_text(call.body, "device_name");
  const std::string secret = issue_secret();
  device->hmac_key = sync::hmac_key_for_secret(secret);  // the old secret signs nothing from now on
  return reply({{"instance_id", call.instance}, {"device_id", device->id}, {"device_secret", secret}});
}

// Revokes the devices of the whole account, including those of other installations, not just the
// caller's own. An installation that never registered gets a normal reply with a count of 0.
http::Response FakeSyncService::reset_devices(Call& call) {
  // Only the JSON value true passes; 1, "true" and a missing key are refused.
  if (call.body.value("confirm", Json()) != true) throw unprocessable("confirm must be true");
  const std::string reason = required_text(call.body, "reason");
  if (reason != "credential_recovery" && reason != "security_concern" && reason != "user_request")
    throw unprocessable("Unknown reason");
  Json revoked = Json::array();
  const auto current = installations_.find(call.instance);
  if (current != installations_.end()) {
    const std::string account = find_device(current->second)->account;
    for (auto& device : devices_) {
      if (device.account != account || device.status == "revoked") continue;
      drop_device(device);
      device.status = "revoked";
      revoked.push_back(device.id);
    }
  }
  // Counted up front because the list is moved into the reply before the message that needs the
  // count is built.
  const std::size_t revoked_count = revoked.size();
  return reply({{"revoked_count", revoked_count},
                {"devices_revoked", std::move(revoked)},
                {"message", "Revoked " + std::to_string(revoked_count) + " device(s); register again to sync"}});
}

http::Response FakeSyncService::status(Call&) {
  return reply({{"status", "ok"}, {"server_time", utc_micro_text(unix_now_us())}});
}

// ---- Push, pull, confirm, count ----

// Strictly increasing microseconds; in whole-seconds mode the next whole second at or after the
// last one given, so pushes within one second tie.
std::string FakeSyncService::next_server_timestamp() {
  const std::int64_t now = unix_now_us();
  if (whole_seconds_) {
    // Rounds up, never down, so time does not run backwards. With nothing issued yet, a push at
    // 5.2 s gets 6 s, one at 5.7 s ties with it at 6 s, and one at 6.3 s gets 7 s.
    const std::int64_t base = std::max(now, last_timestamp_us_);
    last_timestamp_us_ = (base + 999'999) / 1'000'000 * 1'000'000;
  } else {
    // If the clock has not passed the last timestamp, one microsecond is added to that instead, so
    // two pushes in the same microsecond still differ, also after a switch back from whole
    // seconds.
    last_timestamp_us_ = std::max(now, last_timestamp_us_ + 1);
  }
  return utc_micro_text(last_timestamp_us_);
}

// Sorts the items into accepted and rejected, gives the accepted ones a single shared timestamp,
// queues a copy for each other active device of the account and records the latest version per
// content id. Bad items do not stop good ones. With 2 good items and 3 active devices, 4
// deliveries are queued.
http::Response FakeSyncService::push(Call& call) {
  // Refused before anything is stored, so a push that is too large does not appear in the log of
  // pushes_from either.
  if (push_size_limit_ && call.request.body.size() > *push_size_limit_)
    throw http::HttpError(413, "Request entity too large");
  const auto items = call.body.find("items");
  if (items == call.body.end() || !items->is_array()) throw unprocessable("items must be a list");
  // Points into the request body, which must stay unchanged until the loop below is done.
  std::vector<const Json*> accepted;
  Json rejected = Json::array();
  for (const auto& item : *items) {
    if (const auto fault = push_item_fault(item)) {
      // A non-object has no id to report, so its rejection carries a null content_id.
      const Json id = item.is_object() ? item.value("content_id", Json()) : Json();
      rejected.push_back({{"content_id", id}, {"reason", *fault}});
    } else {
      accepted.push_back(&item);
    }
  }
  // Copies the rejected list, because the original is moved into the reply further down.
  ReceivedPush logged{call.caller->id, *items, std::nullopt, static_cast<int>(accepted.size()), rejected};
  Json answer = {{"accepted", accepted.size()}};
  // When nothing is accepted no timestamp is used up and the reply has no server_timestamp; the
  // push is logged all the same.
  if (!accepted.empty()) {
    const std::string timestamp = next_server_timestamp();
    auto& latest = latest_[call.caller->account];
    for (const Json* item : accepted) {
      Json version = *item;
      version["server_timestamp"] = timestamp;
      for (auto& device : devices_) {
        // The sender is skipped because it already has the item. A device that still waits for a
        // snapshot is active and does collect deliveries meanwhile, so nothing pushed after it
        // joined is lost to it.
        if (device.account != call.caller->account || device.id == call.caller->id || device.status != "active")
          continue;
        std::string id = issue_id("delivery-");
        Json delivered = {{"id", id}};
        delivered.update(version);
        device.pending.push_back({std::move(id), std::move(delivered)});
      }
      // Set only after the fan-out, so the sender's id goes into the stored latest version but is
      // not added to the deliveries.
      version["device_id"] = call.caller->id;
      // The last one accepted wins, whatever its blob_version, also when one push names the same
      // content id twice. A delete is kept as a version of its own and does not remove the entry.
      latest[(*item)["content_id"].get<std::string>()] = std::move(version);
    }
    logged.server_timestamp = timestamp;
    answer["server_timestamp"] = timestamp;
  }
  answer["rejected"] = std::move(rejected);
  pushes_.push_back(std::move(logged));
  return reply(answer);
}

// Only reads: the same items come back on each pull until confirm removes them. With 120 waiting
// and no limit given, the reply holds the oldest 50 and has_more is true.
http::Response FakeSyncService::pull(Call& call) {
  int limit = kPullLimitDefault;
  if (const auto text = call.request.query_value("limit")) {
    const auto value = whole_number(*text);
    if (!value || *value < 1 || *value > kPullLimitMax) throw unprocessable("limit must be between 1 and 100");
    limit = static_cast<int>(*value);
  }
  const auto& pending = call.caller->pending;
  const std::size_t count = std::min(pending.size(), static_cast<std::size_t>(limit));
  Json items = Json::array();
  for (std::size_t i = 0; i < count; ++i) items.push_back(pending[i].item);
  return reply({{"items", std::move(items)},
                {"has_more", pending.size() > count},
                {"count", count},
                {"server_time", utc_micro_text(unix_now_us())}});
}

// Removes the caller's own deliveries by id. Unknown or already confirmed ids are ignored and a
// repeated id counts once, so a client may send the same confirmation again and simply gets 0.
http::Response FakeSyncService::confirm(Call& call) {
  const auto ids = call.body.find("item_ids");
  if (ids == call.body.end() || !ids->is_array() ||
      !std::all_of(ids->begin(), ids->end(), [](const Json& id) { return id.is_string(); }))
    throw unprocessable("item_ids must be a list of texts");
  auto& pending = call.caller->pending;
  const std::size_t before = pending.size();
  std::erase_if(pending, [&](const Delivery& delivery) {
    return std::find(ids->begin(), ids->end(), delivery.id) != ids->end();
  });
  return reply({{"confirmed", before - pending.size()}});
}

// Besides the caller's own backlog, this tells it which other active devices of the account wait
// for a snapshot; that is how a device learns that it should upload one.
http::Response FakeSyncService::count(Call& call) {
  const auto& pending = call.caller->pending;
  Json requests = Json::array();
  for (const auto& device : devices_)
    if (device.account == call.caller->account && device.id != call.caller->id && device.status == "active" &&
        device.wants_bootstrap)
      requests.push_back({{"device_id", device.id}, {"device_name", device.name}});
  return reply({{"pending_count", pending.size()},
                {"oldest_pending_at", pending.empty() ? Json() : pending.front().item["server_timestamp"]},
                {"bootstrap_requests", std::move(requests)}});
}

// ---- Bootstrap snapshots ----

http::Response FakeSyncService::upload_bootstrap_chunk(Call& call) {
  const std::string snapshot_id = required_text(call.body, "snapshot_id");
  const std::string target_id = required_text(call.body, "target_device_id");
  const auto index = required_integer(call.body, "chunk_index", 0);
  const auto total = required_integer(call.body, "total_chunks", 1);
  // Together with the fixed total below, this makes counting chunks enough to know that a snapshot
  // is complete: of 3 chunks, 0 and 2 make two, and only index 1 can bring it to three.
  if (index >= total) throw unprocessable("chunk_index must be below total_chunks");
  // Checked although unused here, because download_bootstrap_chunk later reads the label and
  // schema_version from the stored body without testing that they exist.
  required_text(call.body, "time_range_label");
  required_integer(call.body, "schema_version", 1);
  required_text(call.body, "generated_at");
  if (!call.body.value("blob", Json()).is_object()) throw unprocessable("blob must be an object");
  Device* target = find_device(target_id);
  // A wrong account, the caller itself and an inactive target all get the same 404.
  if (!target || target->account != call.caller->account || target->id == call.caller->id ||
      target->status != "active")
    throw http::HttpError(404, "Target device not found");
  auto& waiting = target->snapshot;
  // Another snapshot waits: a finished one, or one that another device is still uploading. An
  // unfinished snapshot of this same device gives way, so an upload that broke off can start over.
  if (waiting && waiting->snapshot_id != snapshot_id &&
      (waiting->complete() || waiting->uploader != call.caller->id))
    throw http::HttpError(409, "A bootstrap snapshot already waits for this device");
  if (!waiting || waiting->snapshot_id != snapshot_id)
    waiting = Snapshot{snapshot_id, call.caller->id, static_cast<int>(total), {}};
  if (waiting->total_chunks != total) throw unprocessable("total_chunks differs from the snapshot's");
  // Measures the blob alone, not the request body, and stores the figure so that the download
  // reports the same size as this reply.
  const std::size_t size = utils::dump_spaced_ascii(call.body["blob"]).size();
  Json chunk = call.body;
  chunk["size_bytes"] = size;
  waiting->chunks[static_cast<int>(index)] = std::move(chunk);
  return reply({{"stored", true}, {"chunk_index", index}, {"size_bytes", size}});
}

// available_chunks grows while the upload runs, but snapshot_available turns true only once the
// last missing chunk is in.
http::Response FakeSyncService::bootstrap_status(Call& call) {
  const auto& waiting = call.caller->snapshot;
  if (!waiting)
    return reply({{"snapshot_available", false}, {"snapshot_id", nullptr}, {"total_chunks", 0}, {"available_chunks", 0}});
  return reply({{"snapshot_available", waiting->complete()},
                {"snapshot_id", waiting->snapshot_id},
                {"total_chunks", waiting->total_chunks},
                {"available_chunks", waiting->chunks.size()}});
}

// Serves a chunk as soon as it is stored, even if the snapshot is not complete yet. An id that is
// not a number is a 404, like an absent chunk.
http::Response FakeSyncService::download_bootstrap_chunk(Call& call) {
  const auto index = whole_number(call.id);
  const auto& waiting = call.caller->snapshot;
  if (!index || !waiting || !waiting->chunks.contains(static_cast<int>(*index)))
    throw http::HttpError(404, "Chunk not found");
  const Json& chunk = waiting->chunks.at(static_cast<int>(*index));
  return reply({{"snapshot_id", waiting->snapshot_id},
                {"chunk_index", *index},
                {"total_chunks", waiting->total_chunks},
                {"time_range_label", chunk["time_range_label"]},
                {"schema_version", chunk["schema_version"]},
                {"blob", chunk["blob"]},
                {"size_bytes", chunk["size_bytes"]}});
}

// Only a complete snapshot with the matching id can be confirmed. That ends the bootstrap request
// seen in count, but leaves the pending deliveries in place: the device goes on with those from
// joined_at, which the reply returns.
http::Response FakeSyncService::confirm_bootstrap(Call& call) {
  const std::string snapshot_id = required_text(call.body, "snapshot_id");
  Device& device = *call.caller;
  if (!device.snapshot || device.snapshot->snapshot_id != snapshot_id || !device.snapshot->complete())
    throw http::HttpError(404, "Snapshot not found");
  device.snapshot.reset();
  device.wants_bootstrap = false;
  return reply({{"confirmed", true}, {"incremental_sync_from", device.joined_at}});
}

// ---- For tests ----

// The account of a valid link code; the code is used up by the caller once all else checks out.
std::string FakeSyncService::link_code_account(std::string_view code) const {
  const auto found = link_codes_.find(code);
  if (found == link_codes_.end()) throw std::invalid_argument("Unknown or used link code");
  if (found->second.expires_at < unix_now()) throw std::invalid_argument("Expired link code");
  return found->second.account;
}

void FakeSyncService::redeem_link_code(std::string_view code, std::string_view device_id) {
  std::lock_guard lock(mutex_);
  Device* device = find_device(device_id);
  if (!device || device->status == "revoked") throw std::invalid_argument("Unknown or revoked device");
  const std::string account = link_code_account(code);
  if (device->account == account) throw std::invalid_argument("The device is already in this account");
  // Used up only after the checks above, so a failed attempt leaves the code valid. The lookup
  // succeeds because link_code_account found the code under the same lock.
  link_codes_.erase(link_codes_.find(code));
  join_account(*device, account);
}

FakeDeviceCredentials FakeSyncService::link_new_device(std::string_view code, std::string_view device_name) {
  std::lock_guard lock(mutex_);
  const std::string account = link_code_account(code);
  link_codes_.erase(link_codes_.find(code));
  // The empty installation id keeps the device out of the installation map, so
  // device_of_installation never names it.
  auto credentials = add_device("", account, std::string(device_name), "desktop");
  // add_device has just appended the device and the lock is still held, so the last one is the new
  // one.
  devices_.back().wants_bootstrap = true;
  return credentials;
}

// Returns a copy, so a test can inspect it while later pushes change the account. An account
// without an accepted push gives an empty map.
std::map<std::string, Json> FakeSyncService::latest_versions(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  const Device* device = find_device(device_id);
  if (!device) return {};
  const auto found = latest_.find(device->account);
  return found == latest_.end() ? std::map<std::string, Json>() : found->second;
}

void FakeSyncService::set_push_size_limit(std::optional<std::size_t> bytes) {
  std::lock_guard lock(mutex_);
  push_size_limit_ = bytes;
}

// Reads the log, which is never trimmed, so pushes remain visible after the device is revoked or
// moves to another account.
std::vector<ReceivedPush> FakeSyncService::pushes_from(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  std::vector<ReceivedPush> pushes;
  std::copy_if(pushes_.begin(), pushes_.end(), std::back_inserter(pushes),
               [&](const ReceivedPush& push) { return push.device_id == device_id; });
  return pushes;
}

std::vector<Json> FakeSyncService::pending_deliveries(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> items;
  if (const Device* device = find_device(device_id))
    for (const auto& delivery : device->pending) items.push_back(delivery.item);
  return items;
}

std::optional<std::string> FakeSyncService::device_status(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  const Device* device = find_device(device_id);
  return device ? std::optional(device->status) : std::nullopt;
}

// Still names the device after it has been revoked, until the installation registers a new one.
std::optional<std::string> FakeSyncService::device_of_installation(std::string_view instance_id) const {
  std::lock_guard lock(mutex_);
  const auto found = installations_.find(instance_id);
  return found == installations_.end() ? std::nullopt : std::optional(found->second);
}

// Also drops the device's deliveries and snapshot. From then on its calls get 410, except revoke
// and deregister; redeem_link_code makes it active again.
void FakeSyncService::mark_stale(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  Device* device = find_device(device_id);
  if (!device) throw std::invalid_argument("Unknown device");
  drop_device(*device);
  device->status = "stale";
}

// Includes the chunks of an unfinished upload. Once the target confirms the snapshot or is
// dropped, the map is empty.
std::map<int, Json> FakeSyncService::bootstrap_chunks(std::string_view target_device_id) const {
  std::lock_guard lock(mutex_);
  const Device* device = find_device(target_device_id);
  return device && device->snapshot ? device->snapshot->chunks : std::map<int, Json>();
}

void FakeSyncService::set_whole_second_timestamps(bool whole_seconds) {
  std::lock_guard lock(mutex_);
  whole_seconds_ = whole_seconds;
}

std::vector<std::string> FakeSyncService::issued_secrets() const {
  std::lock_guard lock(mutex_);
  return issued_secrets_;
}

}  // namespace zoral::test
