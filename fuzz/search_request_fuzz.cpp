// Query strings of the search, suggestion and people-search routes, answered in process against a
// seeded store (smart search without its AI steps). Any answer but 200 or 422 (a 500 from a
// statement SQLite refused, say) is a finding.
#include <cstdlib>
#include <string_view>

#include "fuzz_store.hpp"
#include "http/http.hpp"
#include "routers/people.hpp"
#include "routers/search.hpp"

namespace {

// "name=value&..." without decoding: the fuzzer's bytes are the decoded parameters.
std::vector<std::pair<std::string, std::string>> parameters_of(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> parameters;
  while (!text.empty()) {
    const auto end = std::min(text.find('&'), text.size());
    const auto pair = text.substr(0, end);
    const auto equals = std::min(pair.find('='), pair.size());
    parameters.emplace_back(pair.substr(0, equals), pair.substr(std::min(equals + 1, pair.size())));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return parameters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zoral;
  if (size == 0) return 0;
  static auto& connection = fuzz::seeded_store();
  (void)connection;
  static const auto router = [] {
    http::Router routes;
    routers::add_search_routes(routes);
    routers::add_people_routes(routes);
    return routes;
  }();
  constexpr std::string_view kPaths[] = {"/api/search", "/api/search/suggestions", "/api/people/search"};
  http::Request request;
  request.method = "GET";
  request.path = kPaths[data[0] % 3];
  request.query = parameters_of(fuzz::text_of(data + 1, size - 1));
  request.query.emplace_back("local_only", "true");  // no cloud call from a fuzzer
  const int status = router.dispatch(request).status;
  if (status != 200 && status != 422) std::abort();
  return 0;
}
