// Building telemetry records on the caller's thread and posting them on threads of their own.
// Never logs: a report that cannot be sent is lost without a trace, by design.
#include "telemetry/telemetry.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "ai/proxy_client.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "runtime/slot.hpp"

namespace zoral::telemetry {
namespace {

using Json = Fields;

// Second-level labels under which a registrable name has three labels ("b.co.uk").
constexpr std::array<std::string_view, 6> kSecondLevelLabels = {"co", "com", "org", "net", "edu", "gov"};

// The label is pushed before the end is tested, so an empty host gives one empty label and the
// result never comes back empty. The labels are views into the characters of `host`, which lets
// extract_root_domain turn a label back into an offset.
std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

// The host named by `address`: lower case from a full address, as given for a bare domain.
// Credentials ("user:password@") never survive either way.
std::optional<std::string> host_of(std::string_view address) {
  // Only text containing "://" goes through the URL parser; when that fails there is no host at
  // all, rather than the raw text.
  if (address.find("://") != std::string_view::npos) {
    auto parts = http::split_url(address);
    if (!parts) return std::nullopt;
    return parts->host;
  }
  if (auto at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  return std::string(address);
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Extra fields are assigned after the leading ones, so an extra with the same key replaces the
// value but keeps its place, and new keys follow in the caller's order. An `extra` that is not an
// object adds nothing.
Json with_extra(Json leading, const Fields& extra) {
  if (extra.is_object())
    for (const auto& [key, value] : extra.items()) leading[key] = value;
  return leading;
}

Json status_value(std::optional<long> status_code) { return status_code ? Json(*status_code) : Json(nullptr); }

// constinit makes the slot ready before any dynamic initialization runs, so a report made that
// early finds it usable.
constinit runtime::Slot<Sender> installed_sender;

std::shared_ptr<Sender> current_sender() {
  // The shared pointer handed back keeps the sender alive for the caller even if another one is
  // installed meanwhile.
  if (auto sender = installed_sender.get()) return sender;
  // Never destroyed: reports may still be made while the process exits.
  static const auto* const fallback =
      new std::shared_ptr<Sender>(std::make_shared<Sender>([]() -> ai::ProxyClient& { return ai::get_proxy_client(); }));
  return *fallback;
}

}  // namespace

std::optional<std::string> extract_root_domain(std::string_view address) {
  if (address.empty()) return std::nullopt;
  auto host = host_of(address);
  if (!host) return std::nullopt;
  // `name` and the labels are views into `host`, so nothing may change `host` until the result is
  // copied out at the end.
  std::string_view name = *host;
  if (name.starts_with("www.")) name.remove_prefix(4);
  const auto labels = split_labels(name);
  // "a.b.co.uk" has four labels and "co" before the last, so three are kept: "b.co.uk".
  // "news.example.com" keeps two: "example.com". Names of one or two labels pass unchanged.
  if (labels.size() > 2) {
    const bool second_level = std::find(kSecondLevelLabels.begin(), kSecondLevelLabels.end(),
                                        labels[labels.size() - 2]) != kSecondLevelLabels.end();
    const std::size_t keep = second_level ? 3 : 2;
    // The first kept label points into `name`, so the pointer difference is its offset; for
    // "a.b.co.uk" that is 2.
    name = name.substr(static_cast<std::size_t>(labels[labels.size() - keep].data() - name.data()));
  }
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

void report_error(std::string_view event, std::string_view error_type, std::optional<std::string_view> domain,
                  const Fields& extra) noexcept {
  try {
    Json record = {{"event", std::string(event)},
                   {"error_type", std::string(error_type)},
                   {"app_version", std::string(APP_VERSION)},
                   {"timestamp", unix_seconds()}};
    // When no root domain can be derived, the record goes out without a "domain" key.
    if (domain)
      if (auto root = extract_root_domain(*domain)) record["domain"] = std::move(*root);
    current_sender()->post(with_extra(std::move(record), extra));
  } catch (...) {
    // Reporting never fails its caller.
  }
}

void report_event(std::string_view event, const Fields& extra) noexcept {
  report_error(event, "none", std::nullopt, extra);
}

void report_extraction_error(std::string_view error_type, std::string_view url, std::optional<long> status_code,
                             const Fields& extra) noexcept {
  try {
    // Building the merged fields can throw before report_error is entered, and an exception
    // leaving this noexcept function would end the process, hence the try here as well.
    report_error("extraction_failed", error_type, url, with_extra({{"status_code", status_value(status_code)}}, extra));
  } catch (...) {
  }
}

void report_proxy_error(std::string_view error_type, std::string_view endpoint, std::optional<long> status_code,
                        const Fields& extra) noexcept {
  try {
    report_error("proxy_error", error_type, std::nullopt,
                 with_extra({{"endpoint", std::string(endpoint)}, {"status_code", status_value(status_code)}}, extra));
  } catch (...) {
  }
}

void report_integration_error(std::string_view integration, std::string_view error_type,
                              const Fields& extra) noexcept {
  try {
    report_error(std::string(integration) + "_error", error_type, std::nullopt, extra);
  } catch (...) {
  }
}

void Sender::post(Fields record) noexcept {
  bool start_dispatcher = false;
  try {
    {
      // Only the post that turns `dispatching_` on starts a thread. Later posts rely on the
      // running dispatcher, which turns the flag off under this same mutex once it sees an empty
      // queue, so no record is left behind.
      runtime::MutexLock lock(mutex_);
      waiting_.push_back(std::move(record));
      ++in_flight_;
      start_dispatcher = !dispatching_;
      dispatching_ = true;
    }
    if (start_dispatcher) std::thread([self = shared_from_this()] { self->dispatch(); }).detach();
  } catch (...) {
    // A push that throws comes before the count is raised and before the flag is set, so there is
    // nothing to undo.
    if (!start_dispatcher) return;  // the record could not even be queued
    std::size_t dropped = 0;
    {
      runtime::MutexLock lock(mutex_);
      // The dispatcher thread could not start. Other callers may have queued behind it in the
      // meantime, so everything waiting is dropped and counted off together, and the cleared flag
      // lets the next post try again.
      dropped = waiting_.size();
      waiting_.clear();
      dispatching_ = false;
    }
    finish(dropped);
  }
}

void Sender::dispatch() noexcept {
  runtime::UniqueLock lock(mutex_);
  while (!waiting_.empty()) {
    Fields record = std::move(waiting_.front());
    waiting_.pop_front();
    // The mutex is released while a thread is created, so posts can queue meanwhile; it is taken
    // again before the loop looks at the queue.
    lock.unlock();
    try {
      std::thread([self = shared_from_this(), record = std::move(record)] {
        // deliver() lets no exception out, so finish() follows on every path and wait_idle() is
        // not left waiting for this record.
        self->deliver(record);
        self->finish(1);
      }).detach();
    } catch (...) {
      finish(1);  // no thread for it: the record is dropped
    }
    lock.lock();
  }
  // Still under the lock that saw the queue empty: a post arriving next finds the flag off and
  // starts a new dispatcher.
  dispatching_ = false;
}

void Sender::deliver(const Fields& record) const noexcept {
  try {
    ai::ProxyClient& client = source_();
    if (!client.instance().is_registered()) return;  // nothing leaves the machine before registration
    http::send(client.signed_request("POST", TELEMETRY_ENDPOINT, record, TELEMETRY_TIMEOUT));
  } catch (...) {
    // Dropped: the reply and every failure are of no interest to anyone.
  }
}

void Sender::finish(std::size_t records) noexcept {
  runtime::MutexLock lock(mutex_);
  // `records` must equal what post() counted in and nobody has counted off yet, as the unsigned
  // count would wrap below zero.
  in_flight_ -= records;
  if (in_flight_ == 0) idle_.notify_all();
}

void Sender::wait_idle() const {
  runtime::UniqueLock lock(mutex_);
  idle_.wait(lock, [this]() ZORAL_REQUIRES(mutex_) { return in_flight_ == 0; });
}

void install_sender(std::shared_ptr<Sender> sender) { installed_sender.install(std::move(sender)); }

// Waits on the sender in use at the time of the call, so reports queued on an earlier one are not
// covered once another is installed.
void wait_for_reports() { current_sender()->wait_idle(); }

}  // namespace zoral::telemetry
