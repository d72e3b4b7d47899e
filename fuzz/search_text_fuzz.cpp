// Search text through every look-up that builds a LIKE pattern or an FTS5 expression from it: the
// suggestions, the people search, the search box's query language and a cloud plan's person
// look-up, against a seeded store. Any failure but the refusal of an over-long text is a finding.
#include "database/like.hpp"
#include "fuzz_store.hpp"
#include "services/people/directory.hpp"
#include "services/people/person_interactions.hpp"
#include "services/search/keyword.hpp"
#include "services/search/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zoral;
  static auto& connection = fuzz::seeded_store();
  const std::string text(fuzz::text_of(data, size));
  try {
    services::search::search_suggestions(connection, text, 10);
    services::people::search_unified(connection, text, 20, false);
  } catch (const database::LikeTextTooLong&) {
  }
  services::search::search(connection, services::search::parse_query_string(text));
  services::people::PersonSearch lookup;
  lookup.person_name = text;
  services::people::search_by_person(connection, lookup);
  return 0;
}
