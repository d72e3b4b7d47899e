// Metadata sources in order of trust: meta tags, then JSON-LD, then the page's own elements
// (title, time). Touches nothing outside memory.
#include "extractor/metadata.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include "extractor/dom.hpp"
#include "extractor/text_util.hpp"
#include "extractor/url.hpp"
#include "utils/text.hpp"
#include "utils/outside_json.hpp"

namespace zoral::extractor {
namespace {

using Json = nlohmann::json;

// Text of an element's subtree, white space collapsed.
std::string element_text(const GumboNode* element) {
  // An explicit stack walks the subtree without recursion, so deeply nested markup cannot exhaust
  // the call stack.
  std::string text;
  bool pending_space = false;
  std::vector<const GumboNode*> stack{element};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (is_text(node)) {
      utils::append_collapsed(text, node->v.text.text, pending_space);
    } else if (is_element(node)) {
      // Entering a block element marks a space as due before the next text, so the words of
      // neighbouring blocks do not run together. The flag is only ever raised here, which keeps a
      // space still owed from earlier text.
      pending_space = pending_space || is_block_tag(tag_of(node));
      const GumboVector& children = node->v.element.children;
      // Children go on the stack last to first, so the first child is popped next and text comes
      // out in page order. The test before the decrement also makes the unsigned index safe for an
      // element with no children.
      for (unsigned i = children.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(children.data[i]));
    }
  }
  return text;
}

// Everything the page says about itself, gathered in one walk over the document.
struct PageFacts {
  std::unordered_map<std::string, std::string> meta;  // lower-case property/name/itemprop -> first content
  // Kept beside the map because an unordered_map has no page order, which site_specific_date
  // needs.
  std::vector<std::string> meta_keys;                 // the same keys in page order
  std::string title_element;
  std::string first_h1;
  std::string first_time;  // datetime attribute (else text) of the first time element
};

// Files one meta element under each naming attribute it carries, so an element with both a
// property and a name can be found by either. Keys are lower-cased here, which is why the key
// tables and patterns below are written in lower case.
void note_meta(PageFacts& facts, const GumboNode* meta) {
  const std::string_view content = attribute(meta, "content");
  // Skipping empty content leaves the key free for a later tag that does have a value.
  if (content.empty()) return;
  for (const char* key_attribute : {"property", "name", "itemprop"}) {
    const std::string_view key = attribute(meta, key_attribute);
    if (key.empty()) continue;
    const auto [it, added] = facts.meta.try_emplace(utils::lower_ascii(key), utils::collapse_spaces(content));
    // Recording a key only when it was new keeps this list free of duplicates and guarantees that
    // each entry exists in the map, so the lookup with at() in site_specific_date cannot throw.
    if (added) facts.meta_keys.push_back(it->first);
  }
}

PageFacts gather_facts(const HtmlDocument& document) {
  PageFacts facts;
  std::vector<const GumboNode*> stack{document.root()};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (!is_element(node)) continue;
    switch (tag_of(node)) {
      case GUMBO_TAG_META:
        note_meta(facts, node);
        break;
      case GUMBO_TAG_TITLE:
        // The first title with any text wins; an empty one does not block a later one. The h1 and
        // time cases work the same way.
        if (facts.title_element.empty()) facts.title_element = element_text(node);
        break;
      case GUMBO_TAG_H1:
        if (facts.first_h1.empty()) facts.first_h1 = element_text(node);
        break;
      case GUMBO_TAG_TIME:
        if (facts.first_time.empty()) {
          const std::string_view datetime = attribute(node, "datetime");
          facts.first_time = datetime.empty() ? element_text(node) : std::string(datetime);
        }
        break;
      case GUMBO_TAG_LINK:
        // This value goes into the map but not into meta_keys, so first_meta can find it as an
        // image while the date search does not see it. The href may be empty, which first_meta
        // passes over.
        if (utils::lower_ascii(attribute(node, "rel")) == "image_src")
          facts.meta.try_emplace("image_src", attribute(node, "href"));
        break;
      default:
        break;
    }
    // Children are visited even below an element that was just read, so a time element inside a
    // heading still counts.
    const GumboVector& children = node->v.element.children;
    for (unsigned i = children.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(children.data[i]));
  }
  return facts;
}

template <std::size_t N>
std::string first_meta(const PageFacts& facts, const std::array<const char*, N>& keys) {
  // The order of the key array decides, not the order on the page: og:title beats twitter:title
  // wherever the two stand.
  for (const char* key : keys) {
    if (const auto it = facts.meta.find(key); it != facts.meta.end() && !it->second.empty()) return it->second;
  }
  return {};
}

// JSON-LD: the first object that describes the page itself (an article or a web page).
bool is_article_type(const Json& type) {
  // A partial match that ignores case, so "NewsArticle" and "BlogPosting" pass while
  // "Organization" does not.
  static const RE2 article_type("(?i)article|posting|report|webpage|review|recipe|newsarticle");
  if (type.is_string()) return RE2::PartialMatch(type.get_ref<const std::string&>(), article_type);
  if (type.is_array()) {
    for (const Json& one : type) {
      if (is_article_type(one)) return true;
    }
  }
  return false;
}

std::optional<Json> article_object(const std::vector<std::string>& bodies) {
  for (const std::string& body : bodies) {
    // Depth is checked on the raw text before parsing, which also bounds the recursion of
    // is_article_type and json_text over the parsed value.
    if (utils::nests_deeper_than(body, utils::kMaxJsonDepth)) continue;
    const Json parsed = utils::parse_outside_json<Json>(body);
    // A body that is not valid JSON is skipped, and the next one gets its turn.
    if (parsed.is_discarded()) continue;
    // Breadth-first search through pointers into `parsed`, which stays unchanged while they are in
    // use. For an object whose "@graph" lists an Organization and then a NewsArticle, the queue
    // takes the object, the list and both items, and the second item is returned.
    std::vector<const Json*> queue{&parsed};
    // Indexing is required because push_back may reallocate the queue and would invalidate
    // iterators. `value` refers to the JSON itself, not to a queue slot, so it stays valid.
    for (std::size_t i = 0; i < queue.size(); ++i) {
      const Json& value = *queue[i];
      if (value.is_array()) {
        for (const Json& item : value) queue.push_back(&item);
      } else if (value.is_object()) {
        // The return copies the object, so the result outlives `parsed`. Other nested properties
        // are not searched.
        if (value.contains("@type") && is_article_type(value["@type"])) return value;
        if (value.contains("@graph")) queue.push_back(&value["@graph"]);
      }
    }
  }
  return std::nullopt;
}

// A JSON-LD value that may be a text, an object with a name or url, or a list of them.
std::string json_text(const Json& value, const char* field) {
  if (value.is_string()) return utils::collapse_spaces(value.get_ref<const std::string&>());
  // The field may itself hold a text, an object or a list, hence the recursion.
  if (value.is_object() && value.contains(field)) return json_text(value[field], field);
  if (value.is_array()) {
    std::string joined;
    for (const Json& item : value) {
      const std::string one = json_text(item, field);
      // Skipping entries without text avoids stray separators: names "A", "" and "B" give "A, B".
      if (one.empty()) continue;
      if (!joined.empty()) joined += ", ";
      joined += one;
    }
    return joined;
  }
  // Numbers, booleans, null and objects without the field count as no value.
  return {};
}

std::string json_field(const std::optional<Json>& object, const char* key, const char* inner = "name") {
  // The contains check must come first, since reading a missing key with [] on a const object is
  // undefined.
  if (!object || !object->contains(key)) return {};
  return json_text((*object)[key], inner);
}

std::string first_of(std::initializer_list<std::string> values) {
  for (const std::string& value : values) {
    if (!value.empty()) return value;
  }
  return {};
}

// Profile addresses are no author names.
std::string author_name(std::string text) {
  // Returning an empty text lets first_of in read_metadata move on to the JSON-LD author.
  return text.starts_with("http://") || text.starts_with("https://") ? std::string() : text;
}

constexpr std::array<const char*, 3> kTitleKeys = {"og:title", "twitter:title", "dc.title"};
constexpr std::array<const char*, 4> kDescriptionKeys = {"og:description", "description", "twitter:description",
                                                         "dc.description"};
constexpr std::array<const char*, 6> kImageKeys = {"og:image",      "og:image:url",      "og:image:secure_url",
                                                   "twitter:image", "twitter:image:src", "image_src"};
constexpr std::array<const char*, 6> kAuthorKeys = {"author", "article:author", "dc.creator",
                                                    "byl",    "parsely-author", "sailthru.author"};
constexpr std::array<const char*, 2> kSiteKeys = {"og:site_name", "application-name"};
constexpr std::array<const char*, 12> kDateKeys = {"article:published_time",
                                                   "datepublished",
                                                   "og:published_time",
                                                   "published_time",
                                                   "pubdate",
                                                   "publishdate",
                                                   "publish-date",
                                                   "date",
                                                   "dc.date",
                                                   "dc.date.issued",
                                                   "dcterms.created",
                                                   "parsely-pub-date"};

// Sites name their own date tags ("sn-post-date", "publish_time"): a tag that speaks of
// publishing, else of a date that is not a change or an expiry, in page order.
std::string site_specific_date(const PageFacts& facts) {
  static const RE2 publishing("publish|pubdate|posted|post-date|created");
  static const RE2 other_dates("update|modif|expir|valid|revis");
  // The whole list is searched for a publishing key before any plain date key is considered. With
  // "event-date" followed by "sn-post-date", the second wins although it comes later.
  for (const bool want_publishing : {true, false}) {
    for (const std::string& key : facts.meta_keys) {
      const bool names_publishing = RE2::PartialMatch(key, publishing);
      const bool names_date = key.find("date") != std::string::npos || key.find("time") != std::string::npos;
      if (want_publishing ? names_publishing : (names_date && !RE2::PartialMatch(key, other_dates))) {
        return facts.meta.at(key);
      }
    }
  }
  return {};
}

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // `month` must be 1 to 12, or the index leaves the array; format_date checks this before
  // calling.
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

std::string format_date(int year, int month, int day) {
  // The month test must precede days_in_month, which short-circuiting ensures. It also rejects the
  // 0 that month_number gives for an unknown name. 2023-02-29 yields "", 2024-02-29 passes.
  if (year < 1900 || year > 2999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return {};
  return fmt::format("{:04d}-{:02d}-{:02d}", year, month, day);
}

int month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  // Only the first three letters count, so "Sept" and "September" both give 9.
  const std::string prefix = utils::lower_ascii(name.substr(0, 3));
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (prefix == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

}  // namespace

std::string normalize_date(std::string_view text) {
  static const RE2 numeric(R"(^\s*(\d{4})[-/.](\d{1,2})[-/.](\d{1,2}))");
  // The eight digits must be followed by a non-digit or the end, so a longer run of digits is not
  // cut into a date.
  static const RE2 compact(R"(^\s*(\d{4})(\d{2})(\d{2})(?:\D|$))");
  // Unlike the numeric forms, dates with a month name are found anywhere in the text, so a weekday
  // may come first: "Wed, 20 Nov 2019" gives 2019-11-20.
  static const RE2 month_first(R"((?i)\b([a-z]{3,9})\.?\s+(\d{1,2})(?:st|nd|rd|th)?,?\s+(\d{4})\b)");
  static const RE2 day_first(R"((?i)\b(\d{1,2})(?:st|nd|rd|th)?\.?\s+([a-z]{3,9})\.?,?\s+(\d{4})\b)");
  int year = 0, month = 0, day = 0;
  std::string month_name;
  // A numeric match is final: if its parts make no real date the result is "", and the month-name
  // forms are not tried. Time and zone after the day are ignored, with no conversion.
  if (RE2::PartialMatch(to_piece(text), numeric, &year, &month, &day) ||
      RE2::PartialMatch(to_piece(text), compact, &year, &month, &day)) {
    return format_date(year, month, day);
  }
  // The output arguments follow the order of the groups in each pattern, so month and day change
  // places between the two calls.
  if (RE2::PartialMatch(to_piece(text), month_first, &month_name, &day, &year) ||
      RE2::PartialMatch(to_piece(text), day_first, &day, &month_name, &year)) {
    return format_date(year, month_number(month_name), day);
  }
  return {};
}

PageMetadata read_metadata(const HtmlDocument& document, std::string_view url) {
  const PageFacts facts = gather_facts(document);
  const std::optional<Json> article = article_object(document.json_ld());
  PageMetadata metadata;
  metadata.title =
      first_of({first_meta(facts, kTitleKeys), json_field(article, "headline"), facts.title_element, facts.first_h1});
  metadata.description = first_of({first_meta(facts, kDescriptionKeys), json_field(article, "description")});
  const std::string image = first_of({first_meta(facts, kImageKeys), json_field(article, "image", "url")});
  // Without a page URL there is nothing to resolve against, so the address stays as the page gave
  // it.
  metadata.image = url.empty() || image.empty() ? image : resolve_url(url, image);
  metadata.author = first_of(
      {author_name(first_meta(facts, kAuthorKeys)), json_field(article, "author"), json_field(article, "creator")});
  metadata.site_name = first_of({first_meta(facts, kSiteKeys), json_field(article, "publisher")});
  // Dates are chosen by whether they parse, not just by being present, so first_of would not do: a
  // meta date of "yesterday" normalises to "" and the JSON-LD date is tried next. If no candidate
  // parses, the field ends up empty.
  for (const std::string& candidate :
       {first_meta(facts, kDateKeys), json_field(article, "datePublished"), json_field(article, "dateCreated"),
        site_specific_date(facts), facts.first_time}) {
    metadata.published_date = normalize_date(candidate);
    if (!metadata.published_date.empty()) break;
  }
  return metadata;
}

}  // namespace zoral::extractor
