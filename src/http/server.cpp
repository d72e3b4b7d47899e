// The one translation unit that includes the server library: it converts its requests into
// ours, runs handle_request on its thread pool and writes our replies back.
#include "http/server.hpp"

#include <restinio/all.hpp>
#include <restinio/helpers/http_field_parsers/content-disposition.hpp>
#include <restinio/helpers/multipart_body.hpp>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <mutex>

#include "http/url.hpp"
#include "log/log.hpp"

namespace zoral::http {
namespace {

using Traits = restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t>;
using RunningServer = restinio::running_server_handle_t<Traits>;
namespace mp = restinio::multipart_body;
namespace hfp = restinio::http_field_parsers;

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
  request.peer = req.remote_endpoint().address().to_string() + ":" + std::to_string(req.remote_endpoint().port());
  auto content_type = request.header("Content-Type");
  // A multipart body reaches handlers as views of its parts into the received buffer, which the
  // request keeps alive: a large upload is held once, not copied.
  if (content_type && content_type->starts_with("multipart/form-data")) {
    request.form_parts = parse_form_parts(req);
    request.body_buffer = handle;
  } else {
    request.body = req.body();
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
  std::mutex mutex;
  RunningServer running;

  void log_access(const Request& request, int status, const std::string& raw_query) const {
    std::string shown = request.path;
    if (!raw_query.empty()) shown += "?" + redact_query(raw_query, options.redacted_query_keys);
    access_log->info("{} - \"{} {}\" {}", request.peer, request.method, shown, status);
  }

  // The threads that run request handlers, which may block. The one network thread only reads
  // requests and writes replies: when the server's own threads also ran the handlers, each request
  // woke several of them, and that cost more than the handler of a small route.
  std::unique_ptr<asio::thread_pool> handlers;

  // On the network thread: a handler thread answers.
  restinio::request_handling_status_t accept(const restinio::request_handle_t& req) {
    asio::post(*handlers, [this, req] { serve(req); });
    return restinio::request_accepted();
  }

  void serve(const restinio::request_handle_t& req) {
    Request request;
    Response response;
    try {
      request = to_request(req);
      response = handle_request(*router, options.guard, request);
    } catch (...) {
      // Nothing may escape into the handler threads: an exception there ends the process.
      response = failure_reply(request);
    }
    log_access(request, response.status, to_string(req->header().query()));
    send_reply(req, response);
  }
};

Server::Server(ServerOptions options, std::shared_ptr<const Router> router) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->router = std::move(router);
}

Server::~Server() { stop(); }

void Server::start() {
  std::lock_guard lock(impl_->mutex);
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
                      .request_handler([impl = impl_.get()](auto req) { return impl->accept(req); });
  impl_->handlers = std::make_unique<asio::thread_pool>(impl_->options.threads);
  impl_->running = restinio::run_async<Traits>(restinio::own_io_context(), std::move(settings), 1);
}

void Server::stop() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->running) return;
  impl_->running->stop();
  impl_->handlers->join();
  impl_->running->wait();
  impl_->running.reset();
}

}  // namespace zoral::http
