// Request signing and telemetry caller cost. Signing: 100,000 signatures must take under 0.5 s
// (raw HMAC in the same run for the ratio). Telemetry with the cloud service down (a closed
// loopback port): what one report costs its caller must stay under 50 us. Writes a throw-away
// identity file in a temporary folder; the only network use is refused loopback connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ai/instance.hpp"
#include "ai/proxy_client.hpp"
#include "cloud_bench_support.hpp"
#include "telemetry/telemetry.hpp"
#include "utils/crypto.hpp"

namespace {

using zoral::bench::make_temp_folder;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Signs one fixed path count times, then repeats the work as bare HMAC calls over messages of the
// same shape, so the ratio shows what sign_request adds. The instance must already hold a signing
// key.
void bench_signing(zoral::ai::InstanceManager& instance, int count) {
  const std::string path = "/api/summarize-person-interactions";
  std::size_t checksum = 0;
  auto start = Clock::now();
  // One character of each signature goes into a sum that is printed at the end, so the optimizer
  // cannot discard the calls.
  for (int i = 0; i < count; ++i) checksum += instance.sign_request(path).second[0];
  const double signing = seconds_since(start);

  // Copied out before the clock restarts, so fetching the key is not charged to the raw loop; the
  // dereference relies on main having set one.
  const std::string key = *instance.signing_key();
  start = Clock::now();
  for (int i = 0; i < count; ++i)
    checksum += zoral::utils::hmac_sha256_hex(key, instance.instance_id() + ":1765785600:" + path)[0];
  const double raw = seconds_since(start);

  // The bar is a fixed total, so it fits the default count: 0.5 s over 100,000 signatures is 5 us
  // each.
  std::printf("signing: %d signatures in %.3f s (%.2f us each; bar 0.5 s: %s)\n", count, signing,
              signing / count * 1e6, signing < 0.5 ? "met" : "MISSED");
  std::printf("signing: raw HMAC of the same messages %.3f s; sign_request / raw HMAC = %.2f  [checksum %zu]\n", raw,
              signing / raw, checksum);
}

// A port that nothing listens on: bound, then closed again.
std::uint16_t closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port, which getsockname then
  // reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The client's lambda refers to url and the sender's to client, both locals here, so the sender is
// drained and uninstalled before the function returns.
void bench_telemetry(zoral::ai::InstanceManager& instance, int count) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
  zoral::ai::ProxyClient client(instance, [&](const std::string&) -> std::optional<std::string> { return url; });
  auto sender = std::make_shared<zoral::telemetry::Sender>([&]() -> zoral::ai::ProxyClient& { return client; });
  zoral::telemetry::install_sender(sender);

  std::vector<double> costs;
  costs.reserve(count);
  const auto all = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    zoral::telemetry::report_error("extraction_exhausted", "max_retries", "https://www.news.example.co.uk/a",
                                   {{"retry_count", 3}, {"final_status", "failed"}});
    costs.push_back(seconds_since(start) * 1e6);
  }
  // Read before wait_idle, so this is the caller's share alone; drained counts from the same start
  // and includes it.
  const double reporting = seconds_since(all);
  sender->wait_idle();
  const double drained = seconds_since(all);
  zoral::telemetry::install_sender(nullptr);

  std::sort(costs.begin(), costs.end());
  double mean = 0;
  for (double cost : costs) mean += cost / count;
  // With 2,000 reports the median is sorted element 1000 and p99 element 1980. The verdict uses
  // the mean, so a slow tail alone need not miss the bar.
  std::printf("telemetry, cloud down: %d reports, caller cost mean %.1f us, median %.1f us, p99 %.1f us, max %.1f us "
              "(bar 50 us per report: %s)\n",
              count, mean, costs[count / 2], costs[count * 99 / 100], costs.back(), mean < 50 ? "met" : "MISSED");
  std::printf("telemetry, cloud down: all reports made in %.3f s; every record dropped after %.3f s\n", reporting,
              drained);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Signing and telemetry caller cost"};
  int signatures = 100'000;
  int reports = 2'000;
  app.add_option("--signatures", signatures, "Signatures to time");
  // At least one report is needed, since costs.back() and costs[count / 2] have nothing to read in
  // an empty vector.
  app.add_option("--reports", reports, "Telemetry reports to time")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  const auto folder = make_temp_folder();
  {
    // The inner block ends the manager's life before its folder is removed.
    zoral::ai::InstanceManager instance(folder / "instance.json");
    instance.set_signing_key(zoral::utils::random_hex(32));
    bench_signing(instance, signatures);
    bench_telemetry(instance, reports);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
