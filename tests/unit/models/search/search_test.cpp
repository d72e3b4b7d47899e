// The search answer (models/search/search.hpp) lists its fields: the reply text written straight
// from them and the tree of to_json() both read byte for byte as the answer's tree read before,
// for answers whose hits have every optional field present and absent, of types interleaved so
// that the groups show their order. Pure; no I/O.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "models/reply_fields.hpp"
#include "models/search/search.hpp"
#include "utils/json_writer.hpp"

namespace zoral::models::search {
namespace {

// Texts every writer must treat alike: escapes, control characters, broken UTF-8, non-ASCII.
const std::string kAwkward = std::string("ctl \x01 tab\t quote\" back\\ nul ") + '\0' + " bad \xFF Z\xC3\xBCrich \xE2\x80\xA8";

utils::DateTime stored_time(const char* text) { return *utils::parse_datetime(text); }

// A hit with every optional field filled and every list holding something.
SearchResultItem full_item(SearchEntityType type, std::string id) {
  // make() takes the type, id, title and preview; the rest is filled in below. The tags in this
  // preview do not reach the reply, which reads "preview text", so the case also checks that
  // markup is removed from a preview. The title comes through unchanged apart from JSON escapes
  // and the U+FFFD put in place of the \xFF byte.
  auto item = SearchResultItem::make(type, std::move(id), kAwkward, "preview <b>text</b>");
  // The highlight is set directly and keeps its mark tags in the reply, in contrast to the
  // preview. The awkward text sits between the tags, so escaping must work in the middle of a text
  // as well as over a whole one.
  item.highlight = "<mark>" + kAwkward + "</mark>";
  // The half second is written as six digits, .500000, and the offset +05:30 is kept rather than
  // converted to UTC. With the two event times below, the hit holds a time with an offset, one
  // without a zone and one in UTC.
  item.timestamp = stored_time("2026-01-06T15:30:00.5+05:30");
  item.folder_id = "f-1";
  item.folder_name = kAwkward;
  // An ordinary word comes first and the awkward text second, so both the comma between entries
  // and the escapes inside an entry are compared.
  item.tags = {"work", kAwkward};
  item.ai_summary = "summary";
  item.url = "https://example.com/a?b=1&c=2";
  item.source_domain = "example.com";
  // This time is given with a space and no zone, and the reply has 2026-01-06T09:00:00 with no
  // offset added. The end time below has Z and keeps it.
  item.event_start_time = stored_time("2026-01-06 09:00:00");
  item.event_end_time = stored_time("2026-01-06T10:00:00Z");
  item.event_status = "upcoming";
  // 9223372036854775807 has to come out digit by digit, so the count must not pass through a
  // double, which would round it to 9223372036854775808.
  item.linked_notes_count = std::numeric_limits<std::int64_t>::max();
  item.meeting_type = "video";
  item.calendar_color = "#ff0000";
  item.match_source = "content";
  item.match_sources = {"content", "folder"};
  // A whole number held as a real must keep its .0 in the reply, so that 3.0 is not confused with
  // the integer 3. The 0.1 below checks the shortest form: it must not print with the long tail of
  // digits that its binary value has.
  item.relevance_score = 3.0;
  item.bm25_score = 0.1;
  item.thread_names = {"Q3 plan", kAwkward};
  return item;
}

// A hit as make() leaves it: every optional field empty, every list empty.
SearchResultItem bare_item(SearchEntityType type, std::string id) {
  // No title gives null in the reply, while the empty preview gives an empty text, so the two
  // kinds of nothing are told apart. Of the fields left at their defaults, linked_notes_count
  // reads as 0, the lists as [], and the others as null.
  return SearchResultItem::make(type, std::move(id), std::nullopt, "");
}

// Builds the answer in which every key is written, including the one that a default answer leaves
// out. The groups are not set here: the reply derives them from results, so each hit's text
// appears twice in the expected text, once in the results list and once under its type.
SearchResponse full_response() {
  SearchResponse response;
  response.query = kAwkward;
  // Types interleaved, so the groups follow the order in which each type first appears.
  response.results = {full_item(SearchEntityType::person, "p-1"), bare_item(SearchEntityType::note, "n-1"),
                      full_item(SearchEntityType::event, "e-1"), full_item(SearchEntityType::note, "n-2"),
                      bare_item(SearchEntityType::digest, "d-1"), full_item(SearchEntityType::person, "p-2")};
  // total, limit and offset are carried as set and not checked against the list: 61 is reported
  // although six hits are present. Values that differ from one another and from the defaults 0, 20
  // and 0 would show a mix-up of two fields.
  response.total = 61;
  response.limit = 6;
  response.offset = 40;
  response.summary = kAwkward;
  // Each entry is free-form JSON and the two have different keys. ordered_json keeps the keys in
  // the order written here, so ref_number stays ahead of id, where a sorting JSON type would put
  // id first. 1e300 comes out as 1e+300, and the explicit nullptr stays in the entry as null.
  response.key_results = {nlohmann::ordered_json{{"ref_number", 1}, {"id", "n-2"}, {"why", kAwkward}},
                          nlohmann::ordered_json{{"ref_number", 2}, {"score", 1e300}, {"z", nullptr}}};
  // The next lines move away from the defaults that the bare answer shows: false for the two
  // flags, local for parsed_by and low for confidence. A field written from a constant would then
  // differ in one of the cases.
  response.smart_search_enabled = true;
  response.smart_search_used = true;
  response.parsed_by = "smart";
  response.confidence = "high";
  // The members go in by place: terms, types, the date range, folders and sort. In the reply the
  // date range becomes an object whose after is 2026-01-01 and whose before is 2026-01-31, so
  // swapping the two texts would still compile but change the reply.
  response.applied_filters = {{"budget", kAwkward}, {"note", "read"}, {"2026-01-01", "2026-01-31"}, {"Work"}, "date_desc"};
  response.session_id = "s-1";
  response.session_turn = 3;
  response.is_continuation = true;
  // The first entry leaves its last member out and the second spells it as entity. Both read
  // entity in the reply, which pins the default to that value. The fourth member is the
  // shared_count, 4 and 2, written as an integer.
  response.related_content = {{"note", "n-9", kAwkward, 4}, {"person", "p-9", "Ann", 2, "entity"}};
  // Built like the related entries, but the fourth member is a similarity held as a real: 0.875 is
  // written as it stands and 1.0 keeps its .0. The provenance left out of the first entry defaults
  // to similarity, the value the second one states.
  response.similar_content = {{"read", "r-9", "Title", 0.875}, {"find", "f-9", kAwkward, 1.0, "similarity"}};
  // When true, this key closes the reply; the expected texts of the other two cases do not have it
  // at all, neither as false nor as null. A reader of the reply must therefore treat a missing
  // cloud_unavailable as not set.
  response.cloud_unavailable = true;
  return response;
}

// One hit with nothing optional, and every optional member of the answer absent.
SearchResponse bare_response() {
  // The answer needs a hit to show how empty optional fields are written, so it has one and
  // otherwise keeps the defaults. The expected text shows them: an empty query, a limit of 20, an
  // offset of 0, and a sort of relevance with no terms, types or folders and null at both ends of
  // the date range.
  SearchResponse response;
  response.results = {bare_item(SearchEntityType::read, "r-1")};
  // Set by hand, because total is a field of its own and adding to results does not raise it.
  response.total = 1;
  return response;
}

// One row of the table: a label for the failure trace, the answer to write and the exact text it
// must give. It is an aggregate filled by braces and later unpacked into three names, so the order
// of the members matters in both places.
struct ReplyCase {
  const char* name;
  SearchResponse response;
  std::string before;  // the reply as the answer's tree was built and dumped before
};

// The expected texts are fixed literals and not computed, so they do not move with the code they
// check. A new field has to be added to them by hand: a hit's field in both its places, under
// results and under grouped, for each hit.
std::vector<ReplyCase> reply_cases() {
  // Bytes outside ASCII are written in octal, which takes at most three digits and so cannot run
  // into the letter after it. In the first case the groups come out as person, note, event,
  // digest, since p-1, n-1, e-1 and d-1 are the first of their types; p-2 joins p-1 and n-2
  // follows n-1. The third case has no hits and gives grouped as {} and not null.
  return {
      {"every field present", full_response(),
       "{\"query\":\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342"
       "\200\250\",\"results\":[{\"type\":\"person\",\"id\":\"p-1\",\"title\":\"ctl \\u0001 tab\\t quote\\\""
       " back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\",\"preview\":\"preview text\",\"h"
       "ighlight\":\"<mark>ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich "
       "\342\200\250</mark>\",\"timestamp\":\"2026-01-06T15:30:00.500000+05:30\",\"folder_id\":\"f-1\",\"fol"
       "der_name\":\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342"
       "\200\250\",\"tags\":[\"work\",\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z"
       "\303\274rich \342\200\250\"],\"ai_summary\":\"summary\",\"url\":\"https://example.com/a?b=1&c=2\",\""
       "source_domain\":\"example.com\",\"event_start_time\":\"2026-01-06T09:00:00\",\"event_end_time\":\"20"
       "26-01-06T10:00:00Z\",\"event_status\":\"upcoming\",\"linked_notes_count\":9223372036854775807,\"meet"
       "ing_type\":\"video\",\"calendar_color\":\"#ff0000\",\"match_source\":\"content\",\"match_sources\":["
       "\"content\",\"folder\"],\"relevance_score\":3.0,\"bm25_score\":0.1,\"thread_names\":[\"Q3 plan\",\"c"
       "tl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\"]},{\""
       "type\":\"note\",\"id\":\"n-1\",\"title\":null,\"preview\":\"\",\"highlight\":null,\"timestamp\":null"
       ",\"folder_id\":null,\"folder_name\":null,\"tags\":[],\"ai_summary\":null,\"url\":null,\"source_domai"
       "n\":null,\"event_start_time\":null,\"event_end_time\":null,\"event_status\":null,\"linked_notes_coun"
       "t\":0,\"meeting_type\":null,\"calendar_color\":null,\"match_source\":null,\"match_sources\":[],\"rel"
       "evance_score\":null,\"bm25_score\":null,\"thread_names\":[]},{\"type\":\"event\",\"id\":\"e-1\",\"ti"
       "tle\":\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200"
       "\250\",\"preview\":\"preview text\",\"highlight\":\"<mark>ctl \\u0001 tab\\t quote\\\" back\\\\ nul "
       "\\u0000 bad \357\277\275 Z\303\274rich \342\200\250</mark>\",\"timestamp\":\"2026-01-06T15:30:00.500"
       "000+05:30\",\"folder_id\":\"f-1\",\"folder_name\":\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u000"
       "0 bad \357\277\275 Z\303\274rich \342\200\250\",\"tags\":[\"work\",\"ctl \\u0001 tab\\t quote\\\" ba"
       "ck\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\"],\"ai_summary\":\"summary\",\"url\""
       ":\"https://example.com/a?b=1&c=2\",\"source_domain\":\"example.com\",\"event_start_time\":\"2026-01-"
       "06T09:00:00\",\"event_end_time\":\"2026-01-06T10:00:00Z\",\"event_status\":\"upcoming\",\"linked_not"
       "es_count\":9223372036854775807,\"meeting_type\":\"video\",\"calendar_color\":\"#ff0000\",\"match_sou"
       "rce\":\"content\",\"match_sources\":[\"content\",\"folder\"],\"relevance_score\":3.0,\"bm25_score\":"
       "0.1,\"thread_names\":[\"Q3 plan\",\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277"
       "\275 Z\303\274rich \342\200\250\"]},{\"type\":\"note\",\"id\":\"n-2\",\"title\":\"ctl \\u0001 tab\\t"
       " quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\",\"preview\":\"preview "
       "text\",\"highlight\":\"<mark>ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z"
       "\303\274rich \342\200\250</mark>\",\"timestamp\":\"2026-01-06T15:30:00.500000+05:30\",\"folder_id\":"
       "\"f-1\",\"folder_name\":\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303"
       "\274rich \342\200\250\",\"tags\":[\"work\",\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad "
       "\357\277\275 Z\303\274rich \342\200\250\"],\"ai_summary\":\"summary\",\"url\":\"https://example.com/"
       "a?b=1&c=2\",\"source_domain\":\"example.com\",\"event_start_time\":\"2026-01-06T09:00:00\",\"event_e"
       "nd_time\":\"2026-01-06T10:00:00Z\",\"event_status\":\"upcoming\",\"linked_notes_count\":922337203685"
       "4775807,\"meeting_type\":\"video\",\"calendar_color\":\"#ff0000\",\"match_source\":\"content\",\"mat"
       "ch_sources\":[\"content\",\"folder\"],\"relevance_score\":3.0,\"bm25_score\":0.1,\"thread_names\":["
       "\"Q3 plan\",\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342"
       "\200\250\"]},{\"type\":\"digest\",\"id\":\"d-1\",\"title\":null,\"preview\":\"\",\"highlight\":null,"
       "\"timestamp\":null,\"folder_id\":null,\"folder_name\":null,\"tags\":[],\"ai_summary\":null,\"url\":n"
       "ull,\"source_domain\":null,\"event_start_time\":null,\"event_end_time\":null,\"event_status\":null,"
       "\"linked_notes_count\":0,\"meeting_type\":null,\"calendar_color\":null,\"match_source\":null,\"match"
       "_sources\":[],\"relevance_score\":null,\"bm25_score\":null,\"thread_names\":[]},{\"type\":\"person\""
       ",\"id\":\"p-2\",\"title\":\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303"
       "\274rich \342\200\250\",\"preview\":\"preview text\",\"highlight\":\"<mark>ctl \\u0001 tab\\t quote"
       "\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250</mark>\",\"timestamp\":\"2026-"
       "01-06T15:30:00.500000+05:30\",\"folder_id\":\"f-1\",\"folder_name\":\"ctl \\u0001 tab\\t quote\\\" b"
       "ack\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\",\"tags\":[\"work\",\"ctl \\u0001 t"
       "ab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\"],\"ai_summary\":"
       "\"summary\",\"url\":\"https://example.com/a?b=1&c=2\",\"source_domain\":\"example.com\",\"event_star"
       "t_time\":\"2026-01-06T09:00:00\",\"event_end_time\":\"2026-01-06T10:00:00Z\",\"event_status\":\"upco"
       "ming\",\"linked_notes_count\":9223372036854775807,\"meeting_type\":\"video\",\"calendar_color\":\"#f"
       "f0000\",\"match_source\":\"content\",\"match_sources\":[\"content\",\"folder\"],\"relevance_score\":"
       "3.0,\"bm25_score\":0.1,\"thread_names\":[\"Q3 plan\",\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u"
       "0000 bad \357\277\275 Z\303\274rich \342\200\250\"]}],\"grouped\":{\"person\":[{\"type\":\"person\","
       "\"id\":\"p-1\",\"title\":\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303"
       "\274rich \342\200\250\",\"preview\":\"preview text\",\"highlight\":\"<mark>ctl \\u0001 tab\\t quote"
       "\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250</mark>\",\"timestamp\":\"2026-"
       "01-06T15:30:00.500000+05:30\",\"folder_id\":\"f-1\",\"folder_name\":\"ctl \\u0001 tab\\t quote\\\" b"
       "ack\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\",\"tags\":[\"work\",\"ctl \\u0001 t"
       "ab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\"],\"ai_summary\":"
       "\"summary\",\"url\":\"https://example.com/a?b=1&c=2\",\"source_domain\":\"example.com\",\"event_star"
       "t_time\":\"2026-01-06T09:00:00\",\"event_end_time\":\"2026-01-06T10:00:00Z\",\"event_status\":\"upco"
       "ming\",\"linked_notes_count\":9223372036854775807,\"meeting_type\":\"video\",\"calendar_color\":\"#f"
       "f0000\",\"match_source\":\"content\",\"match_sources\":[\"content\",\"folder\"],\"relevance_score\":"
       "3.0,\"bm25_score\":0.1,\"thread_names\":[\"Q3 plan\",\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u"
       "0000 bad \357\277\275 Z\303\274rich \342\200\250\"]},{\"type\":\"person\",\"id\":\"p-2\",\"title\":"
       "\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\",\""
       "preview\":\"preview text\",\"highlight\":\"<mark>ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 b"
       "ad \357\277\275 Z\303\274rich \342\200\250</mark>\",\"timestamp\":\"2026-01-06T15:30:00.500000+05:30"
       "\",\"folder_id\":\"f-1\",\"folder_name\":\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad "
       "\357\277\275 Z\303\274rich \342\200\250\",\"tags\":[\"work\",\"ctl \\u0001 tab\\t quote\\\" back\\\\"
       " nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\"],\"ai_summary\":\"summary\",\"url\":\"htt"
       "ps://example.com/a?b=1&c=2\",\"source_domain\":\"example.com\",\"event_start_time\":\"2026-01-06T09:"
       "00:00\",\"event_end_time\":\"2026-01-06T10:00:00Z\",\"event_status\":\"upcoming\",\"linked_notes_cou"
       "nt\":9223372036854775807,\"meeting_type\":\"video\",\"calendar_color\":\"#ff0000\",\"match_source\":"
       "\"content\",\"match_sources\":[\"content\",\"folder\"],\"relevance_score\":3.0,\"bm25_score\":0.1,\""
       "thread_names\":[\"Q3 plan\",\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z"
       "\303\274rich \342\200\250\"]}],\"note\":[{\"type\":\"note\",\"id\":\"n-1\",\"title\":null,\"preview"
       "\":\"\",\"highlight\":null,\"timestamp\":null,\"folder_id\":null,\"folder_name\":null,\"tags\":[],\""
       "ai_summary\":null,\"url\":null,\"source_domain\":null,\"event_start_time\":null,\"event_end_time\":n"
       "ull,\"event_status\":null,\"linked_notes_count\":0,\"meeting_type\":null,\"calendar_color\":null,\"m"
       "atch_source\":null,\"match_sources\":[],\"relevance_score\":null,\"bm25_score\":null,\"thread_names"
       "\":[]},{\"type\":\"note\",\"id\":\"n-2\",\"title\":\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u00"
       "00 bad \357\277\275 Z\303\274rich \342\200\250\",\"preview\":\"preview text\",\"highlight\":\"<mark>"
       "ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250</mark>"
       "\",\"timestamp\":\"2026-01-06T15:30:00.500000+05:30\",\"folder_id\":\"f-1\",\"folder_name\":\"ctl \\"
       "u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\",\"tags\":["
       "\"work\",\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200"
       "\250\"],\"ai_summary\":\"summary\",\"url\":\"https://example.com/a?b=1&c=2\",\"source_domain\":\"exa"
       "mple.com\",\"event_start_time\":\"2026-01-06T09:00:00\",\"event_end_time\":\"2026-01-06T10:00:00Z\","
       "\"event_status\":\"upcoming\",\"linked_notes_count\":9223372036854775807,\"meeting_type\":\"video\","
       "\"calendar_color\":\"#ff0000\",\"match_source\":\"content\",\"match_sources\":[\"content\",\"folder"
       "\"],\"relevance_score\":3.0,\"bm25_score\":0.1,\"thread_names\":[\"Q3 plan\",\"ctl \\u0001 tab\\t qu"
       "ote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\"]}],\"event\":[{\"type\":"
       "\"event\",\"id\":\"e-1\",\"title\":\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277"
       "\275 Z\303\274rich \342\200\250\",\"preview\":\"preview text\",\"highlight\":\"<mark>ctl \\u0001 tab"
       "\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250</mark>\",\"timestamp"
       "\":\"2026-01-06T15:30:00.500000+05:30\",\"folder_id\":\"f-1\",\"folder_name\":\"ctl \\u0001 tab\\t q"
       "uote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\",\"tags\":[\"work\",\"ctl"
       " \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\"],\"ai_s"
       "ummary\":\"summary\",\"url\":\"https://example.com/a?b=1&c=2\",\"source_domain\":\"example.com\",\"e"
       "vent_start_time\":\"2026-01-06T09:00:00\",\"event_end_time\":\"2026-01-06T10:00:00Z\",\"event_status"
       "\":\"upcoming\",\"linked_notes_count\":9223372036854775807,\"meeting_type\":\"video\",\"calendar_col"
       "or\":\"#ff0000\",\"match_source\":\"content\",\"match_sources\":[\"content\",\"folder\"],\"relevance"
       "_score\":3.0,\"bm25_score\":0.1,\"thread_names\":[\"Q3 plan\",\"ctl \\u0001 tab\\t quote\\\" back\\"
       "\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\"]}],\"digest\":[{\"type\":\"digest\",\"i"
       "d\":\"d-1\",\"title\":null,\"preview\":\"\",\"highlight\":null,\"timestamp\":null,\"folder_id\":null"
       ",\"folder_name\":null,\"tags\":[],\"ai_summary\":null,\"url\":null,\"source_domain\":null,\"event_st"
       "art_time\":null,\"event_end_time\":null,\"event_status\":null,\"linked_notes_count\":0,\"meeting_typ"
       "e\":null,\"calendar_color\":null,\"match_source\":null,\"match_sources\":[],\"relevance_score\":null"
       ",\"bm25_score\":null,\"thread_names\":[]}]},\"total\":61,\"limit\":6,\"offset\":40,\"summary\":\"ctl"
       " \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274rich \342\200\250\",\"key_r"
       "esults\":[{\"ref_number\":1,\"id\":\"n-2\",\"why\":\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u00"
       "00 bad \357\277\275 Z\303\274rich \342\200\250\"},{\"ref_number\":2,\"score\":1e+300,\"z\":null}],\""
       "smart_search_enabled\":true,\"smart_search_used\":true,\"parsed_by\":\"smart\",\"confidence\":\"high"
       "\",\"applied_filters\":{\"terms\":[\"budget\",\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 ba"
       "d \357\277\275 Z\303\274rich \342\200\250\"],\"types\":[\"note\",\"read\"],\"date_range\":{\"after\""
       ":\"2026-01-01\",\"before\":\"2026-01-31\"},\"folders\":[\"Work\"],\"sort\":\"date_desc\"},\"session_"
       "id\":\"s-1\",\"session_turn\":3,\"is_continuation\":true,\"related_content\":[{\"type\":\"note\",\"i"
       "d\":\"n-9\",\"title\":\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357\277\275 Z\303\274"
       "rich \342\200\250\",\"shared_count\":4,\"provenance\":\"entity\"},{\"type\":\"person\",\"id\":\"p-9"
       "\",\"title\":\"Ann\",\"shared_count\":2,\"provenance\":\"entity\"}],\"similar_content\":[{\"type\":"
       "\"read\",\"id\":\"r-9\",\"title\":\"Title\",\"similarity\":0.875,\"provenance\":\"similarity\"},{\"t"
       "ype\":\"find\",\"id\":\"f-9\",\"title\":\"ctl \\u0001 tab\\t quote\\\" back\\\\ nul \\u0000 bad \357"
       "\277\275 Z\303\274rich \342\200\250\",\"similarity\":1.0,\"provenance\":\"similarity\"}],\"cloud_una"
       "vailable\":true}"},
      {"every optional field absent", bare_response(),
       "{\"query\":\"\",\"results\":[{\"type\":\"read\",\"id\":\"r-1\",\"title\":null,\"preview\":\"\",\"hig"
       "hlight\":null,\"timestamp\":null,\"folder_id\":null,\"folder_name\":null,\"tags\":[],\"ai_summary\":"
       "null,\"url\":null,\"source_domain\":null,\"event_start_time\":null,\"event_end_time\":null,\"event_s"
       "tatus\":null,\"linked_notes_count\":0,\"meeting_type\":null,\"calendar_color\":null,\"match_source\""
       ":null,\"match_sources\":[],\"relevance_score\":null,\"bm25_score\":null,\"thread_names\":[]}],\"grou"
       "ped\":{\"read\":[{\"type\":\"read\",\"id\":\"r-1\",\"title\":null,\"preview\":\"\",\"highlight\":nul"
       "l,\"timestamp\":null,\"folder_id\":null,\"folder_name\":null,\"tags\":[],\"ai_summary\":null,\"url\""
       ":null,\"source_domain\":null,\"event_start_time\":null,\"event_end_time\":null,\"event_status\":null"
       ",\"linked_notes_count\":0,\"meeting_type\":null,\"calendar_color\":null,\"match_source\":null,\"matc"
       "h_sources\":[],\"relevance_score\":null,\"bm25_score\":null,\"thread_names\":[]}]},\"total\":1,\"lim"
       "it\":20,\"offset\":0,\"summary\":null,\"key_results\":[],\"smart_search_enabled\":false,\"smart_sear"
       "ch_used\":false,\"parsed_by\":\"local\",\"confidence\":\"low\",\"applied_filters\":{\"terms\":[],\"t"
       "ypes\":[],\"date_range\":{\"after\":null,\"before\":null},\"folders\":[],\"sort\":\"relevance\"},\"s"
       "ession_id\":null,\"session_turn\":0,\"is_continuation\":false,\"related_content\":[],\"similar_conte"
       "nt\":[]}"},
      {"no hits", SearchResponse{},
       "{\"query\":\"\",\"results\":[],\"grouped\":{},\"total\":0,\"limit\":20,\"offset\":0,\"summary\":null"
       ",\"key_results\":[],\"smart_search_enabled\":false,\"smart_search_used\":false,\"parsed_by\":\"local"
       "\",\"confidence\":\"low\",\"applied_filters\":{\"terms\":[],\"types\":[],\"date_range\":{\"after\":n"
       "ull,\"before\":null},\"folders\":[],\"sort\":\"relevance\"},\"session_id\":null,\"session_turn\":0,"
       "\"is_continuation\":false,\"related_content\":[],\"similar_content\":[]}"},
  };
}

// Both ways of writing must match the same literal, which is stronger than matching each other: if
// a change moved both in the same way, a comparison between them would still hold. Key order,
// number forms and escapes all count, since the whole text is compared.
TEST(SearchReply, TextAndTreeReadAsTheReplyReadBefore) {
  // The vector returned by reply_cases() is a temporary; the range-for keeps it alive for the
  // whole loop, so the references into it stay valid in the body.
  for (const auto& [name, response, before] : reply_cases()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(record_text(response), before);
    EXPECT_EQ(utils::reply_text(response.to_json()), before);
  }
}

}  // namespace
}  // namespace zoral::models::search
