// Helpers of the benchmarks that time routes through a server on loopback: a free port, a
// keep-alive client as the desktop shell holds one, throughput over several such clients, and
// percentiles. Bench programs only.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/url.hpp"
#include "support/ports.hpp"

namespace zoral::bench {

using Clock = std::chrono::steady_clock;

inline double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using test::free_loopback_port;

// One keep-alive HTTP/1.1 connection to one loopback server, as the desktop shell holds one. It
// writes the request and reads the reply over a plain socket, so the figures carry the server's
// cost and next to none of a client library's. GET answers the body of a 200 reply or throws;
// request() answers any status, the reply's body in body().
class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)), port_(port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
  }
  ~KeepAliveClient() { close(fd_); }
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  const std::string& get(const std::string& path) {
    const int status = request("GET", path);
    if (status != 200) throw std::runtime_error("status " + std::to_string(status) + " for " + path);
    return body_;
  }

  // One request, with `json` as its body unless that is empty; answers the reply's status.
  int request(const std::string& method, const std::string& path, const std::string& json = "") {
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (!json.empty()) head += "Content-Type: application/json\r\n";
    if (method != "GET") head += "Content-Length: " + std::to_string(json.size()) + "\r\n";
    send_all(head + "\r\n" + json);
    const std::size_t head_end = read_until_head_end();
    const int status = std::stoi(buffer_.substr(buffer_.find(' ') + 1, 3));
    const std::size_t length = content_length(std::string_view(buffer_).substr(0, head_end));
    read_at_least(head_end + length);
    body_.assign(buffer_, head_end, length);
    buffer_.erase(0, head_end + length);
    return status;
  }

  const std::string& body() const { return body_; }

  // `text` percent-encoded for a query string.
  static std::string escape(const std::string& text) { return zoral::http::percent_encode(text); }

 private:
  void send_all(const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  void receive_more() {
    char chunk[64 * 1024];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed by the server");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  // The offset just past the blank line that ends the reply's head.
  std::size_t read_until_head_end() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) receive_more();
    return end + 4;
  }

  void read_at_least(std::size_t size) {
    while (buffer_.size() < size) receive_more();
  }

  static std::size_t content_length(std::string_view head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t field = lower.find("\r\ncontent-length:");
    if (field == std::string::npos) throw std::runtime_error("reply without Content-Length");
    return std::stoul(lower.substr(field + sizeof "\r\ncontent-length:" - 1));
  }

  int fd_;
  std::uint16_t port_;
  std::string buffer_;
  std::string body_;
};

// The value below which the share `p` (0 to 1) of the samples lies.
inline double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

inline double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

// Milliseconds of each of `iterations` runs of `work`, after three warm-up runs.
inline std::vector<double> timed(int iterations, const std::function<void()>& work) {
  for (int i = 0; i < 3; ++i) work();
  std::vector<double> samples;
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    work();
    samples.push_back(millis(Clock::now() - start));
  }
  return samples;
}

// Requests per second that `connections` keep-alive clients, each sending `path` one request
// after another, get answered in `seconds`.
inline double requests_per_second(std::uint16_t port, const std::string& path, int connections, double seconds) {
  std::atomic<long> answered{0};
  const auto start = Clock::now();
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i)
    clients.emplace_back([&] {
      KeepAliveClient client(port);
      long mine = 0;
      while (Clock::now() < deadline) client.get(path), ++mine;
      answered += mine;
    });
  for (auto& client : clients) client.join();
  return static_cast<double>(answered) / (millis(Clock::now() - start) / 1000);
}

// A route and the service call behind it, run on an open connection.
struct RouteCase {
  const char* path;
  std::function<void()> direct;
};

// Prints each route's HTTP p50 next to its service call's, with the bar
// min(health round trip + 3x the service call, cap_ms).
inline void report_routes(KeepAliveClient& client, const std::vector<RouteCase>& cases, double health, int iterations,
                          double cap_ms) {
  for (const auto& c : cases) {
    const double http = median(timed(iterations, [&] { client.get(c.path); }));
    const double sql = median(timed(iterations, c.direct));
    const double allowed = health + 3 * sql;
    std::printf("%s: HTTP p50 %.3f ms, service on an open connection p50 %.3f ms; bar min(health + 3x = %.3f, %g) ms: %s\n",
                c.path, http, sql, allowed, cap_ms, http <= allowed && http < cap_ms ? "met" : "MISSED");
  }
}

}  // namespace zoral::bench
