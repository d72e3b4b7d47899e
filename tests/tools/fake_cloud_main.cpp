// zoral-fake-cloud: the fake cloud service as a program of its own, for manual runs of the back
// end against it (ZORAL_PROXY_URL=<printed address>), optionally seeded with a state file (the
// JSON form of FakeCloudState: actions, pending_digests, notifications, inbox, devices, usage,
// speech, ...). With --one-sync-account every back end that registers for device sync shares one
// account. Serves until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>

#include "fakes/fake_cloud.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Fake cloud service on loopback"};
  zoral::test::FakeCloudOptions options;
  app.add_option("--port", options.port, "Port on 127.0.0.1 (0: any free port)");
  app.add_option("--prefix", options.path_prefix, "Path prefix of the base URL, e.g. /proxy");
  app.add_flag("--one-sync-account", options.one_sync_account,
               "Device sync: every registered device joins one account, no link code needed");
  std::string seed_file;
  app.add_option("--seed", seed_file, "JSON file with the state to start from")->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);

  zoral::test::FakeCloudState seed;
  if (!seed_file.empty()) {
    try {
      seed = zoral::test::FakeCloudState::from_json(nlohmann::ordered_json::parse(std::ifstream(seed_file)));
    } catch (const std::exception& error) {
      std::cerr << "Cannot read the seed file " << seed_file << ": " << error.what() << std::endl;
      return 2;
    }
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the server starts its threads

  zoral::test::FakeCloud cloud(options);
  cloud.seed(std::move(seed));
  std::cout << "Fake cloud service at " << cloud.base_url() << std::endl;
  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
