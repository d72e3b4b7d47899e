// In-process cost of the content and search tools on a copy of the search bench's store, each
// call as the program makes it (the call's connection, the rights, the handler, the counter).
// --prepare readies the copy (MCP access on, a note of 1 MB of HTML) and prints the query words
// (a rare word, a common word, two words); without it, prints one JSON object of p50s in
// microseconds for bench/mcp_tools_bench.sh to compare with the same calls through the client.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "log/log.hpp"
#include "mcp/rate_limit.hpp"
#include "mcp/server.hpp"
#include "services/mcp/access.hpp"

namespace {

using zoral::database::Connection;

std::unique_ptr<Connection> open_store(const std::string& path) {
  return zoral::database::open_connection(path, Connection::Mode::read_write_existing);
}

// 1 MB of editor HTML: paragraphs, lists and emphasis.
std::string megabyte_of_html() {
  std::string html;
  for (int i = 0; html.size() < (1u << 20); ++i)
    html += "<p>Paragraph " + std::to_string(i) + " with <strong>bold</strong> and <em>soft</em> words.</p>"
            "<ul><li>first point</li><li>second point</li></ul>";
  return html;
}

// The note rows' most and least frequent words of at least four letters, and two mid words.
nlohmann::json query_words(Connection& db) {
  db.exec_script("CREATE VIRTUAL TABLE IF NOT EXISTS temp.note_words USING fts5vocab(main, notes_fts, row)");
  const auto pick = [&](const char* order) {
    return db.query_one(std::string("SELECT term FROM temp.note_words WHERE length(term) >= 4 AND term GLOB '[a-z]*'"
                                    " ORDER BY doc ") + order + " LIMIT 1")->text("term").value_or("");
  };
  const auto middle = db.query("SELECT term FROM temp.note_words WHERE length(term) >= 4 AND term GLOB '[a-z]*'"
                               " ORDER BY doc DESC LIMIT 2 OFFSET 200");
  return {{"rare", pick("ASC")}, {"common", pick("DESC")},
          {"two", middle.at(0).text("term").value_or("") + " " + middle.at(1).text("term").value_or("")}};
}

void prepare(const std::string& path) {
  auto db = open_store(path);
  zoral::services::mcp::write_key(*db, zoral::services::mcp::kEnabledKey, true);
  db->execute("INSERT OR REPLACE INTO notes (id, title, text) VALUES ('bench-1mb-html', 'Large', ?)", {megabyte_of_html()});
  std::printf("%s\n", query_words(*db).dump().c_str());
}

double p50(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Each search batch stays under the process's rate limit, which is reset between batches.
double call_p50(zoral::mcp::Server& server, const std::string& tool, const nlohmann::json& arguments, int calls) {
  std::vector<double> micros;
  for (int i = 0; i < calls + 5; ++i) {
    if (i % static_cast<int>(zoral::mcp::MAX_SEARCHES_PER_MINUTE) == 0)
      zoral::mcp::search_rate_limit().reset(&std::chrono::steady_clock::now);
    const auto started = std::chrono::steady_clock::now();
    server.call_tool(tool, arguments);
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - started;
    if (i >= 5) micros.push_back(took.count());  // the first calls warm the page cache
  }
  return p50(std::move(micros));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"content and search tools called in process"};
  std::string db_path;
  std::string words_json;
  int calls = 60;
  bool prepare_only = false;
  cli.add_option("--db", db_path, "Copy of the search bench's database")->required();
  cli.add_option("--words", words_json, "The query words --prepare printed");
  cli.add_option("--calls", calls, "Timed calls per case");
  cli.add_flag("--prepare", prepare_only, "Ready the copy and print the query words");
  CLI11_PARSE(cli, argc, argv);
  zoral::log::configure(zoral::log::Format::mcp);
  spdlog::set_level(spdlog::level::err);
  if (prepare_only) {
    prepare(db_path);
    return 0;
  }
  const auto words = nlohmann::json::parse(words_json);
  zoral::mcp::Server server("claude-desktop", [&] { return open_store(db_path); });
  server.start();
  nlohmann::json result = {
      {"search_rare", call_p50(server, "search", {{"query", words["rare"]}}, calls)},
      {"search_common", call_p50(server, "search", {{"query", words["common"]}}, calls)},
      {"search_two", call_p50(server, "search", {{"query", words["two"]}}, calls)},
      {"get_note", call_p50(server, "get_note", {{"note_id", "bench-1mb-html"}}, calls)},
  };
  std::string markdown;
  while (markdown.size() < 20 * 1024) markdown += "## Section\n\nSome **bold** words and a [link](https://example.com).\n- item\n";
  result["create_note"] = call_p50(server, "create_note", {{"text", markdown}}, calls);
  std::printf("%s\n", result.dump().c_str());
}
