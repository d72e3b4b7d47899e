// Health reports to the cloud service: one small ordered record per failure or event, posted on
// a short-lived thread of its own and signed with the installation's key. Reporting never blocks,
// never throws and is dropped before registration. Touches only the network, through the cloud client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/thread_annotations.hpp"

namespace zoral::ai {
class ProxyClient;
}

namespace zoral::telemetry {

inline constexpr std::string_view APP_VERSION = "0.1.9";
inline constexpr std::string_view TELEMETRY_ENDPOINT = "/api/telemetry";
inline constexpr std::chrono::milliseconds TELEMETRY_TIMEOUT{3000};

// Extra record fields as a JSON object, sent in the caller's order: {{"notes", 3}, {"reads", 0}}.
// Counts, kinds, status codes, durations, endpoint paths and feature names only, never content.
using Fields = nlohmann::ordered_json;

// The root domain of a web address or a bare domain ("a.b.co.uk" -> "b.co.uk"), or nothing when
// none can be derived. A host taken from an address is lower case; user info is never kept.
std::optional<std::string> extract_root_domain(std::string_view address);

void report_error(std::string_view event, std::string_view error_type,
                  std::optional<std::string_view> domain = std::nullopt, const Fields& extra = Fields::object()) noexcept;
void report_event(std::string_view event, const Fields& extra = Fields::object()) noexcept;
// Event "extraction_failed"; `status_code` is always sent, null when not given.
void report_extraction_error(std::string_view error_type, std::string_view url,
                             std::optional<long> status_code = std::nullopt,
                             const Fields& extra = Fields::object()) noexcept;
// Event "proxy_error" with `endpoint` and `status_code` (always sent).
void report_proxy_error(std::string_view error_type, std::string_view endpoint,
                        std::optional<long> status_code = std::nullopt, const Fields& extra = Fields::object()) noexcept;
// Event "<integration>_error" ("calendar_error", "oauth_error").
void report_integration_error(std::string_view integration, std::string_view error_type,
                              const Fields& extra = Fields::object()) noexcept;

// Posts records, each on a detached thread of its own. The reporting caller only queues its
// record: a dispatcher thread, alive while records wait, starts the sending threads, so thread
// creation never lands on the caller. Create with std::make_shared: the threads keep it alive.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  // Answers the cloud client to post through; called on the sending thread, so creating the
  // process-wide client and identity never costs the reporting caller.
  using ClientSource = std::function<ai::ProxyClient&()>;
  explicit Sender(ClientSource source) : source_(std::move(source)) {}

  // Returns at once; the record is sent or silently dropped later.
  void post(Fields record) noexcept;
  // Blocks until every record posted so far has been sent or dropped (tests, orderly hand-over).
  void wait_idle() const;

 private:
  void dispatch() noexcept;
  void deliver(const Fields& record) const noexcept;
  void finish(std::size_t records) noexcept;

  ClientSource source_;
  mutable runtime::Mutex mutex_;
  mutable std::condition_variable_any idle_;
  std::deque<Fields> waiting_ ZORAL_GUARDED_BY(mutex_);  // posted, no sending thread yet
  bool dispatching_ ZORAL_GUARDED_BY(mutex_) = false;
  std::size_t in_flight_ ZORAL_GUARDED_BY(mutex_) = 0;  // waiting or being sent
};

// Makes `sender` receive every report (nullptr: back to the one over get_proxy_client()).
void install_sender(std::shared_ptr<Sender> sender);
// Blocks until every report made so far has been sent or dropped: a cloud client installed in
// place of the process's own may be destroyed only after the reports going through it.
void wait_for_reports();

}  // namespace zoral::telemetry
