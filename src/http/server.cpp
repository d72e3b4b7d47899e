// The one translation unit that includes the server library: it converts its requests into
// ours, runs handle_request on its thread pool and writes our replies back.
#include "http/server.hpp"

#include <restinio/all.hpp>
#include <restinio/helpers/http_field_parsers/content-disposition.hpp>
#include <restinio/helpers/multipart_body.hpp>

#include <http_parser.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <vector>

#include "http/outbound_lane.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "runtime/descriptors.hpp"
#include "runtime/thread_annotations.hpp"
#include "runtime/thread_pool.hpp"

namespace zoral::http {
namespace {

// Measures the requests of one connection as their bytes arrive, before the server library
// parses them: the library closes a connection whose request is too large without a word, so
// such a request is refused here with its status. A second parser with the library's own
// header limit sees the same sizes; it stops at the first malformed byte, which the library
// then refuses as before.
class RequestSizeCheck {
 public:
  explicit RequestSizeCheck(std::uint64_t max_body_bytes) : max_body_bytes_(max_body_bytes) {
    http_parser_init(&parser_, HTTP_REQUEST);
  }

  // The status that refuses the request these bytes belong to, or 0 to let them through.
  int inspect(const char* data, std::size_t length) {
    if (malformed_) return 0;
    parser_.data = this;
    http_parser_execute(&parser_, &kCallbacks, data, length);
    const auto error = HTTP_PARSER_ERRNO(&parser_);
    if (error == HPE_HEADER_OVERFLOW) return in_header_fields_ ? 431 : 414;
    if (error != HPE_OK && error != HPE_PAUSED) malformed_ = true;
    return refusal_;
  }

 private:
  static RequestSizeCheck& of(http_parser* parser) { return *static_cast<RequestSizeCheck*>(parser->data); }

  static int on_message_begin(http_parser* parser) {
    of(parser).in_header_fields_ = false;
    of(parser).body_bytes_ = 0;
    return 0;
  }
  static int on_header_field(http_parser* parser, const char*, std::size_t) {
    of(parser).in_header_fields_ = true;
    return 0;
  }
  static int on_headers_complete(http_parser* parser) {
    const bool declared = !(parser->flags & F_CHUNKED) && parser->content_length != ULLONG_MAX;
    if (declared && parser->content_length > of(parser).max_body_bytes_) of(parser).refuse(413);
    return 0;
  }
  static int on_body(http_parser* parser, const char*, std::size_t length) {
    auto& check = of(parser);
    check.body_bytes_ += length;
    if (check.body_bytes_ > check.max_body_bytes_) check.refuse(413);
    return 0;
  }

  void refuse(int status) {
    refusal_ = status;
    http_parser_pause(&parser_, 1);
  }

  static const http_parser_settings kCallbacks;

  http_parser parser_{};
  std::uint64_t max_body_bytes_;
  std::uint64_t body_bytes_ = 0;
  bool in_header_fields_ = false;
  bool malformed_ = false;
  int refusal_ = 0;
};

const http_parser_settings RequestSizeCheck::kCallbacks = {
    .on_message_begin = on_message_begin,
    .on_url = nullptr,
    .on_status = nullptr,
    .on_header_field = on_header_field,
    .on_header_value = nullptr,
    .on_headers_complete = on_headers_complete,
    .on_body = on_body,
    .on_message_complete = nullptr,
    .on_chunk_header = nullptr,
    .on_chunk_complete = nullptr,
};

// Threads that read requests, write replies and answer the routes that never block. One thread
// alone caps those routes below the bare library's rate at 16 connections and more; each
// connection's work stays on its own strand.
constexpr std::size_t kNetworkThreads = 2;

// The event loop of one server, carrying what its connections check requests against.
struct ServerContext : asio::io_context {
  explicit ServerContext(std::uint64_t max_body) : max_body_bytes(max_body) {}
  const std::uint64_t max_body_bytes;
};

// The JSON reply to a request refused for its size, with the connection closed after it.
std::string size_refusal(int status) {
  const char* reason = status == 413 ? "Payload Too Large" : status == 414 ? "URI Too Long" : "Request Header Fields Too Large";
  const char* detail = status == 413   ? "Request body too large"
                       : status == 414 ? "Request URI too long"
                                       : "Request header fields too large";
  const std::string body = error_reply(status, detail).body;
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

// The server's connection socket: each read passes the connection's size check first. A refused
// request is answered on the spot and the read reported as aborted, so the library closes.
class CheckedSocket : public asio::ip::tcp::socket {
 public:
  explicit CheckedSocket(asio::io_context& context)
      : asio::ip::tcp::socket(context), check_(static_cast<ServerContext&>(context).max_body_bytes) {}

  template <class Buffer, class Handler>
  void async_read_some(const Buffer& buffer, Handler&& handler) {
    auto executor = asio::get_associated_executor(handler, get_executor());
    asio::ip::tcp::socket::async_read_some(
        buffer, asio::bind_executor(executor, [this, buffer, handler = std::forward<Handler>(handler)](
                                                  const asio::error_code& error, std::size_t length) mutable {
          const int refusal = error ? 0 : check_.inspect(static_cast<const char*>(buffer.data()), length);
          if (refusal == 0) return handler(error, length);
          answer(refusal);
          handler(asio::error::connection_aborted, 0);
        }));
  }

 private:
  // Bytes already received are read away before the close: closing over unread bytes would
  // reset the connection, and the client could lose the reply.
  void answer(int status) {
    asio::error_code ignored;
    auto& socket = static_cast<asio::ip::tcp::socket&>(*this);
    asio::write(socket, asio::buffer(size_refusal(status)), ignored);
    shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    std::array<char, 64 * 1024> unread;
    for (std::size_t drained = 0; drained < kMaxDrainedBytes && socket.available(ignored) > 0;)
      drained += socket.read_some(asio::buffer(unread), ignored);
  }

  static constexpr std::size_t kMaxDrainedBytes = 4 * 1024 * 1024;

  RequestSizeCheck check_;
};

// Whether a descriptor can be opened now: an accept would not fail for want of one.
bool descriptor_free(int listening_socket) {
  const int probe = ::fcntl(listening_socket, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return false;
  ::close(probe);
  return true;
}

// Whether the listening socket holds connections that no accept has taken yet.
bool connections_waiting(int listening_socket) {
  pollfd listening{listening_socket, POLLIN, 0};
  return listening_socket >= 0 && ::poll(&listening, 1, 0) == 1 && (listening.revents & POLLIN);
}

// The accept slots (the library's accept sockets, by index) and the count of open connections,
// in place of the library's own connection-count limiter. One more duty: the library gives up a
// slot whose accept fails (out of descriptors, say) without a word, and a server with no slot
// left never accepts again. Here one slot accepts at a time and the others are spares; when the
// watchdog sees connections wait while the accepting slot makes no progress, it gives the
// accept to a spare once a descriptor is free.
//
// States of a slot: accepting (`accepting_`), spare (in `spares_`), or with the library (an
// accepted connection being set up, or a slot given up). A slot goes back to the spares only
// when the library hands it back through accept_next, so no two accepts ever share a socket.
// Every member function may be called from any thread; `mutex_` guards all state. Connections
// may outlive the acceptor at shut-down, so they count through a shared AcceptState, which
// stops calling the acceptor once detach() says it is gone.
class AcceptState {
 public:
  using Acceptor = restinio::connection_count_limits::impl::acceptor_callback_iface_t;

  AcceptState(Acceptor* acceptor, std::size_t max_connections, std::size_t slots);

  void connection_opened() noexcept;
  void connection_closed() noexcept;
  // The library hands `slot` back (kNoSlot: none, just accept if there is room).
  void accept_next(std::size_t slot) noexcept;
  // The watchdog's periodic look at the listening socket. Two looks in a row that see
  // connections wait while nothing was accepted give up the accepting slot and hand the
  // accept to a spare, as soon as a descriptor is free; the stall is logged once. Answers
  // whether connections still wait, that is whether the watchdog is to look again.
  bool look(int listening_socket) noexcept;
  // The acceptor is being destroyed: nothing calls it any more.
  void detach() noexcept;

  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

 private:
  // Takes the spare that is to accept now, if no slot accepts and there is room.
  std::optional<std::size_t> take_slot_to_arm() ZORAL_REQUIRES(mutex_);

  const std::size_t max_connections_;
  runtime::Mutex mutex_;
  Acceptor* acceptor_ ZORAL_GUARDED_BY(mutex_);  // null once detached
  std::vector<std::size_t> spares_ ZORAL_GUARDED_BY(mutex_);
  std::size_t accepting_ ZORAL_GUARDED_BY(mutex_) = kNoSlot;
  std::size_t connections_ ZORAL_GUARDED_BY(mutex_) = 0;
  std::uint64_t progress_ ZORAL_GUARDED_BY(mutex_) = 0;  // accepts begun, slots handed back
  std::uint64_t progress_at_look_ ZORAL_GUARDED_BY(mutex_) = 0;
  int stalled_looks_ ZORAL_GUARDED_BY(mutex_) = 0;
  bool stall_logged_ ZORAL_GUARDED_BY(mutex_) = false;  // once per stall
};

// The limiter the library's acceptor owns: the acceptor's face of the AcceptState.
class AcceptSlots {
 public:
  AcceptSlots(restinio::not_null_pointer_t<AcceptState::Acceptor> acceptor,
              restinio::connection_count_limits::max_parallel_connections_t max_connections,
              restinio::connection_count_limits::max_active_accepts_t slots)
      : state_(std::make_shared<AcceptState>(acceptor, max_connections.value(), slots.value())) {
    if (being_built) *being_built = this;
  }
  ~AcceptSlots() { state_->detach(); }
  AcceptSlots(const AcceptSlots&) = delete;
  AcceptSlots& operator=(const AcceptSlots&) = delete;

  void accept_next(std::size_t slot) noexcept { state_->accept_next(slot); }
  const std::shared_ptr<AcceptState>& state() const { return state_; }

  // The slots of the server being started on this thread register here as they are built, so
  // the server can reach the slots its library creates.
  static thread_local AcceptSlots** being_built;

 private:
  const std::shared_ptr<AcceptState> state_;
};

thread_local AcceptSlots** AcceptSlots::being_built = nullptr;

// Counts one open connection while the connection holds it.
class ConnectionTicket {
 public:
  explicit ConnectionTicket(AcceptSlots* slots) noexcept : state_(slots->state()) { state_->connection_opened(); }
  ConnectionTicket(ConnectionTicket&&) noexcept = default;
  ConnectionTicket& operator=(ConnectionTicket&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ConnectionTicket() {
    if (state_) state_->connection_closed();
  }

 private:
  std::shared_ptr<AcceptState> state_;  // null once moved from
};

struct Traits : restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t> {
  using stream_socket_t = CheckedSocket;
};

// Spare accept sockets: each one the library gives up after a failed accept costs one.
constexpr std::size_t kAcceptSlots = 16;
constexpr auto kAcceptWatchPeriod = std::chrono::milliseconds(100);

}  // namespace
}  // namespace zoral::http

template <>
struct restinio::connection_count_limit_types<zoral::http::Traits> {
  using limiter_t = zoral::http::AcceptSlots;
  using lifetime_monitor_t = zoral::http::ConnectionTicket;
};

namespace zoral::http {
namespace {

AcceptState::AcceptState(Acceptor* acceptor, std::size_t max_connections, std::size_t slots)
    : max_connections_(std::max<std::size_t>(max_connections, 1)), acceptor_(acceptor) {
  spares_.reserve(slots);
}

std::optional<std::size_t> AcceptState::take_slot_to_arm() {
  if (!acceptor_ || accepting_ != kNoSlot || connections_ >= max_connections_ || spares_.empty()) return std::nullopt;
  accepting_ = spares_.back();
  spares_.pop_back();
  return accepting_;
}

void AcceptState::connection_opened() noexcept {
  runtime::MutexLock lock(mutex_);
  ++connections_;
  ++progress_;
}

void AcceptState::connection_closed() noexcept {
  runtime::MutexLock lock(mutex_);
  --connections_;
  // Called from a connection's end, wherever that runs: the accept starts on the acceptor's own
  // turn. The acceptor stays alive while the lock is held (detach takes it too).
  if (acceptor_ && accepting_ == kNoSlot && connections_ < max_connections_ && !spares_.empty())
    acceptor_->schedule_next_accept_attempt(kNoSlot);
}

void AcceptState::accept_next(std::size_t slot) noexcept {
  std::optional<std::size_t> next;
  Acceptor* acceptor = nullptr;
  {
    runtime::MutexLock lock(mutex_);
    ++progress_;
    if (slot != kNoSlot) {
      if (slot == accepting_) accepting_ = kNoSlot;
      spares_.push_back(slot);
    }
    next = take_slot_to_arm();
    acceptor = acceptor_;
  }
  // On the acceptor's own turn, which its destruction cannot overlap.
  if (next) acceptor->call_accept_now(*next);
}

bool AcceptState::look(int listening_socket) noexcept {
  const bool waiting = connections_waiting(listening_socket);
  runtime::MutexLock lock(mutex_);
  const bool stalled = acceptor_ && accepting_ != kNoSlot && progress_ == progress_at_look_ && waiting;
  progress_at_look_ = progress_;
  if (!stalled) {
    stalled_looks_ = 0;
    stall_logged_ = false;
    return waiting;
  }
  if (++stalled_looks_ < 2) return waiting;
  const int error = descriptor_free(listening_socket) ? 0 : errno;
  if (!stall_logged_) {
    stall_logged_ = true;
    if (error)
      log::get("zoral.http")->error("Accepting connections failed: {}; accepting again once a descriptor is free",
                                    std::strerror(error));
    else if (spares_.empty())
      log::get("zoral.http")->error("Accepting connections failed and no accept slot is left");
    else
      log::get("zoral.http")->error("Accepting connections failed; accepting again");
  }
  if (error || spares_.empty()) return waiting;
  accepting_ = kNoSlot;  // given up: should its accept still finish, the library hands it back
  stalled_looks_ = 0;
  acceptor_->schedule_next_accept_attempt(kNoSlot);
  return waiting;
}

void AcceptState::detach() noexcept {
  runtime::MutexLock lock(mutex_);
  acceptor_ = nullptr;
}

// A second descriptor of the listening socket on `context`, to wait on without touching the
// library's accepts. When no descriptor is free for it at start, every wait on it fails at once
// and the accept watchdog looks at its period all the time instead.
std::unique_ptr<asio::posix::stream_descriptor> watch_of(ServerContext& context, int listening_socket) {
  auto watch = std::make_unique<asio::posix::stream_descriptor>(context);
  const int copy = ::fcntl(listening_socket, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return watch;
  asio::error_code error;
  watch->assign(copy, error);
  if (error) ::close(copy);
  return watch;
}

using RunningServer = restinio::running_server_handle_t<Traits>;
namespace mp = restinio::multipart_body;
namespace hfp = restinio::http_field_parsers;

std::size_t outbound_capacity(const ServerOptions& options) {
  const std::size_t most = std::max<std::size_t>(options.threads, 2) - 1;
  return std::clamp<std::size_t>(options.outbound_threads.value_or(options.threads / 2), 1, most);
}

std::size_t max_connections(const ServerOptions& options) {
  return options.max_connections.value_or(std::max<std::size_t>(runtime::descriptor_limit() / 2, 1));
}

std::string to_string(restinio::string_view_t view) { return std::string(view.data(), view.size()); }

// Parameter of a Content-Disposition header such as name="file".
std::optional<std::string> disposition_param(const hfp::content_disposition_value_t& value, std::string_view key) {
  auto found = hfp::find_first(value.parameters, restinio::string_view_t(key.data(), key.size()));
  if (!found) return std::nullopt;
  return to_string(*found);
}

std::vector<FormPart> parse_form_parts(const restinio::request_t& req) {
  std::vector<FormPart> parts;
  auto result = mp::enumerate_parts(
      req,
      [&](mp::parsed_part_t part) {
        auto disposition_text = part.fields.opt_value_of(restinio::http_field::content_disposition);
        if (!disposition_text) return mp::handling_result_t::continue_enumeration;
        auto disposition = hfp::content_disposition_value_t::try_parse(*disposition_text);
        if (!disposition || disposition->value != "form-data") return mp::handling_result_t::continue_enumeration;
        FormPart form;
        form.name = disposition_param(*disposition, "name").value_or("");
        form.filename = disposition_param(*disposition, "filename");
        if (auto type = part.fields.opt_value_of(restinio::http_field::content_type)) form.content_type = to_string(*type);
        form.data = std::string_view(part.body.data(), part.body.size());
        parts.push_back(std::move(form));
        return mp::handling_result_t::continue_enumeration;
      },
      "multipart", restinio::string_view_t("form-data"));
  if (!result) throw HttpError(400, "Malformed multipart body");
  return parts;
}

// "address:port" of the client. An IPv4 address, as loopback clients have, is written from its
// bytes: the library's text form goes through inet_ntop and sprintf, a tenth of the access log's
// cost on a short route.
std::string peer_text(const asio::ip::tcp::endpoint& peer) {
  const auto address = peer.address();
  if (!address.is_v4()) return fmt::format("{}:{}", address.to_string(), peer.port());
  const auto bytes = address.to_v4().to_bytes();
  return fmt::format("{}.{}.{}.{}:{}", bytes[0], bytes[1], bytes[2], bytes[3], peer.port());
}

Request to_request(const restinio::request_handle_t& handle) {
  const restinio::request_t& req = *handle;
  const auto& head = req.header();
  Request request;
  request.method = head.method().c_str();
  request.target = to_string(head.request_target());
  auto path = percent_decode(to_string(head.path()), false);
  if (!path) throw HttpError(400, "Malformed request path");
  request.path = std::move(*path);
  request.query = parse_query(to_string(head.query()));
  head.for_each_field([&](const restinio::http_header_field_t& field) {
    request.headers.emplace_back(field.name(), field.value());
  });
  request.peer = peer_text(req.remote_endpoint());
  auto content_type = request.header("Content-Type");
  // A multipart body reaches handlers as views of its parts into the received buffer, which the
  // request keeps alive: a large upload is held once, not copied.
  if (content_type && content_type->starts_with("multipart/form-data")) {
    request.form_parts = parse_form_parts(req);
    request.body_buffer = handle;
  } else {
    // Taken, not copied: nothing reads the received buffer again, and an import body can be
    // hundreds of MB. The request object owns it and is no constant.
    request.body = std::move(const_cast<std::string&>(req.body()));
  }
  return request;
}

void send_reply(const restinio::request_handle_t& req, Response& response) {
  auto reply = req->create_response(restinio::http_status_line_t{
      restinio::http_status_code_t{static_cast<std::uint16_t>(response.status)}, ""});
  for (const auto& [name, value] : response.headers) reply.append_header(name, value);
  if (response.file) {
    try {
      reply.set_body(restinio::sendfile(response.file->string()));
    } catch (const std::exception&) {
      Response missing = error_reply(404, "File not found");
      send_reply(req, missing);
      return;
    }
  } else {
    reply.set_body(std::move(response.body));
  }
  reply.done();
}

}  // namespace

Response handle_request(const Router& router, const GuardPolicy& guard, Request& request) {
  if (auto refusal = refuse_unsafe_request(request, guard)) return *refusal;
  if (auto preflight = answer_preflight(request, guard)) return *preflight;
  Response response = router.dispatch(request);
  add_cors_headers(request, guard, response);
  return response;
}

struct Server::Impl {
  ServerOptions options;
  std::shared_ptr<const Router> router;
  std::shared_ptr<spdlog::logger> access_log = log::get("zoral.http");
  // Taken by start() and stop(). The members below that the network and handler threads read
  // are set before `running` starts them and dropped only after they have ended.
  runtime::Mutex mutex;
  std::unique_ptr<ServerContext> context ZORAL_GUARDED_BY(mutex);  // outlives `running`, which runs on it
  RunningServer running ZORAL_GUARDED_BY(mutex);

  void log_access(const Request& request, int status, std::string_view raw_query) const {
    if (raw_query.empty())
      access_log->info("{} - \"{} {}\" {}", request.peer, request.method, request.path, status);
    else
      access_log->info("{} - \"{} {}?{}\" {}", request.peer, request.method, request.path,
                       redact_query(raw_query, options.redacted_query_keys), status);
  }

  // The threads that run request handlers, which may block. The network threads only read
  // requests, write replies and answer the routes that never block: when the server's own
  // threads also ran every handler, each request woke several of them, and that cost more than
  // the handler of a small route.
  std::unique_ptr<runtime::ThreadPool> handlers;
  std::unique_ptr<OutboundLane> outbound;  // the handler threads that may wait on outside services

  // Idleness: the network threads count the requests they accept, and one timer looks at the
  // count once per idle delay. The timer stops once it has reported idleness and the next request
  // starts it again, so an idle server has nothing to wake for; requests pay for two counters and
  // a flag. Whoever sets `idle_watch_running` owns the timer until its handler clears the flag.
  std::unique_ptr<asio::steady_timer> idle_timer;
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<bool> idle_watch_running{false};
  std::uint64_t accepted_at_last_look = 0;  // the timer's owner only
  std::atomic<int> running_requests{0};

  // Accepting: the slots the library's acceptor runs on, valid while `running` is, and the
  // watchdog that looks at them on the server's loop while connections wait to be accepted. In
  // between it waits for the listening socket to be readable, so an idle server sleeps. One of
  // the two is pending at any time, and only their handlers touch them.
  AcceptSlots* accept_slots = nullptr;
  std::atomic<int> listening_socket{-1};
  std::unique_ptr<asio::posix::stream_descriptor> listening_watch;
  std::unique_ptr<asio::steady_timer> accept_watchdog;

  void wait_for_connections() {
    listening_watch->async_wait(asio::posix::descriptor_base::wait_read, [this](const asio::error_code& error) {
      if (error != asio::error::operation_aborted) watch_accepts_later();
    });
  }

  void watch_accepts_later() {
    accept_watchdog->expires_after(kAcceptWatchPeriod);
    accept_watchdog->async_wait([this](const asio::error_code& error) {
      if (error) return;
      if (accept_slots->state()->look(listening_socket))
        watch_accepts_later();
      else
        wait_for_connections();
    });
  }

  // Starts the idle timer unless it runs already. Any thread.
  void watch_for_idleness() {
    if (!idle_timer || idle_watch_running.load(std::memory_order_relaxed) || idle_watch_running.exchange(true)) return;
    look_for_idleness_later();
  }

  void look_for_idleness_later() {
    idle_timer->expires_after(options.idle_delay);
    idle_timer->async_wait([this](const asio::error_code& error) {
      if (!error) look_for_idleness();
    });
  }

  void look_for_idleness() {
    const std::uint64_t seen = accepted;
    if (seen != accepted_at_last_look || running_requests > 0) {
      accepted_at_last_look = seen;
      look_for_idleness_later();
      return;
    }
    asio::post(*handlers, [this] { report_idleness(); });
    idle_watch_running = false;
    // A request accepted since the look saw the timer still running and left the start to it.
    if (accepted != seen) watch_for_idleness();
  }

  void report_idleness() {
    if (options.when_idle) options.when_idle();
    if (options.when_idle_on_each_thread) run_on_each_handler_thread(options.when_idle_on_each_thread);
  }

  // Posts `work` once per handler thread; each task then holds its thread as the options say.
  void run_on_each_handler_thread(const std::function<void()>& work) {
    struct Meeting {
      runtime::Mutex mutex;
      std::condition_variable_any all_taken;
      std::size_t taken ZORAL_GUARDED_BY(mutex) = 0;
    };
    const auto meeting = std::make_shared<Meeting>();
    const std::size_t threads = options.threads;
    const auto wait = options.idle_meeting_wait;
    for (std::size_t i = 0; i < threads; ++i)
      asio::post(*handlers, [meeting, threads, wait, work] {
        runtime::UniqueLock lock(meeting->mutex);
        if (++meeting->taken == threads) meeting->all_taken.notify_all();
        lock.unlock();
        work();
        lock.lock();
        meeting->all_taken.wait_for(lock, wait,
                                    [&]() ZORAL_REQUIRES(meeting->mutex) { return meeting->taken == threads; });
      });
  }

  bool never_blocks(const restinio::http_request_header_t& head) const {
    if (head.method() != restinio::http_method_get()) return false;
    const std::string_view path(head.path().data(), head.path().size());
    const auto& paths = options.non_blocking_paths;
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }

  // On a network thread: a handler thread answers, unless the route never blocks. Such a
  // route is answered here: the hand-off (a wake of a handler thread, two context switches) would
  // cost more than the route itself.
  restinio::request_handling_status_t accept(const restinio::request_handle_t& req) {
    ++accepted;
    watch_for_idleness();
    if (never_blocks(req->header()))
      serve(req);
    else
      asio::post(*handlers, [this, req] { serve(req); });
    return restinio::request_accepted();
  }

  // Nothing may escape into the server's threads: an exception there ends the process. When
  // even the failure's reply cannot be made (memory has run out), a bare 500 closes the
  // connection, if that can be sent at all.
  void serve(const restinio::request_handle_t& req) noexcept {
    ++running_requests;
    try {
      answer(req);
    } catch (...) {
      try {
        Request unread;
        Response failure = failure_reply(unread);
        send_reply(req, failure);
      } catch (...) {
        send_bare_failure(req);
      }
    }
    --running_requests;
  }

  void answer(const restinio::request_handle_t& req) {
    const OutboundLane::Binding binding(*outbound);
    Request request;
    Response response;
    try {
      request = to_request(req);
      response = handle_request(*router, options.guard, request);
    } catch (...) {
      response = failure_reply(request);
    }
    const auto query = req->header().query();
    log_access(request, response.status, std::string_view(query.data(), query.size()));
    send_reply(req, response);
  }

  static void send_bare_failure(const restinio::request_handle_t& req) noexcept {
    try {
      req->create_response(restinio::status_internal_server_error()).connection_close().done();
    } catch (...) {
    }
  }
};

Server::Server(ServerOptions options, std::shared_ptr<const Router> router) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->router = std::move(router);
}

Server::~Server() { stop(); }

void Server::start() {
  runtime::MutexLock lock(impl_->mutex);
  if (impl_->running) return;
  auto settings = restinio::server_settings_t<Traits>{}
                      .address(impl_->options.host)
                      .port(impl_->options.port)
                      .max_pipelined_requests(4)
                      // Handlers may wait on slow outside services: the handler, not the server, times out.
                      .handle_request_timeout(std::chrono::minutes(10))
                      .read_next_http_message_timelimit(std::chrono::minutes(5))
                      .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}.max_body_size(
                          impl_->router->largest_body_limit()))
                      .request_handler([impl = impl_.get()](auto req) { return impl->accept(req); })
                      .concurrent_accepts_count(kAcceptSlots)
                      .max_parallel_connections(max_connections(impl_->options))
                      .acceptor_post_bind_hook([impl = impl_.get()](asio::ip::tcp::acceptor& acceptor) {
                        impl->listening_socket = acceptor.native_handle();
                      });
  impl_->handlers = std::make_unique<runtime::ThreadPool>(impl_->options.threads);
  impl_->outbound = std::make_unique<OutboundLane>(outbound_capacity(impl_->options));
  impl_->context = std::make_unique<ServerContext>(impl_->router->largest_body_limit());
  // Nothing to give back before the first request: the idle timer starts with it.
  if (impl_->options.when_idle || impl_->options.when_idle_on_each_thread)
    impl_->idle_timer = std::make_unique<asio::steady_timer>(*impl_->context);
  AcceptSlots::being_built = &impl_->accept_slots;
  impl_->running = restinio::run_async<Traits>(restinio::external_io_context(*impl_->context), std::move(settings),
                                               kNetworkThreads);
  AcceptSlots::being_built = nullptr;
  impl_->accept_watchdog = std::make_unique<asio::steady_timer>(*impl_->context);
  impl_->listening_watch = watch_of(*impl_->context, impl_->listening_socket);
  impl_->wait_for_connections();
}

void Server::stop() {
  runtime::MutexLock lock(impl_->mutex);
  if (!impl_->running) return;
  impl_->running->stop();
  impl_->handlers->join();
  impl_->running->wait();
  impl_->running.reset();
  impl_->listening_watch.reset();  // it holds the listening socket open
  // Handlers the stop left unstarted still hold their requests, and with them connections whose
  // timers live in the loop: they go before the loop does.
  impl_->handlers.reset();
  impl_->idle_timer.reset();  // before its loop, with no thread running the loop
  impl_->accept_watchdog.reset();
  impl_->accept_slots = nullptr;
  // Destroying the loop drops what it still held, so connections left open are closed now.
  impl_->context.reset();
}

}  // namespace zoral::http
