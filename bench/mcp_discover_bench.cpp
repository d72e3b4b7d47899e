// In-process cost of one discover call, everything the program does per call included: opening
// the call's connection, reading the rights, the handler and the counter update. Prints the p50
// in microseconds for bench/mcp_discover_bench.sh to compare with the same call through the MCP client.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <CLI/CLI.hpp>

#include "database/connection.hpp"
#include "log/log.hpp"
#include "mcp/server.hpp"

int main(int argc, char** argv) {
  CLI::App cli{"discover called in process"};
  std::string db_path;
  int calls = 200;
  cli.add_option("--db", db_path, "Database file made by the back end")->required();
  cli.add_option("--calls", calls, "Timed calls");
  CLI11_PARSE(cli, argc, argv);
  zoral::log::configure(zoral::log::Format::mcp);

  zoral::mcp::Server server("claude-desktop", [&] {
    return zoral::database::open_connection(db_path, zoral::database::Connection::Mode::read_write_existing);
  });
  server.start();
  std::vector<double> micros;
  for (int i = 0; i < calls + 20; ++i) {
    const auto started = std::chrono::steady_clock::now();
    server.call_tool("discover", nlohmann::json::object());
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - started;
    if (i >= 20) micros.push_back(took.count());  // the first calls warm the page cache
  }
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  std::printf("%.1f\n", micros[micros.size() / 2]);
}
