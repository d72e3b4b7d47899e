// Constants of the knowledge graph: the runner's pace, activation and budget figures, extraction
// confidences, the hosts that never name a company, edge weights, and what other packages rely on
// (hubs, display thresholds, webmail domains). Pure values.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace zoral::kg {

// An entity linked to more than this share of all linked content items is a hub ...
inline constexpr double HUB_ENTITY_THRESHOLD = 0.3;
// ... and to at least this many of them.
inline constexpr int HUB_ENTITY_MIN_ABSOLUTE = 15;

inline constexpr std::array<std::pair<std::string_view, double>, 4> SIMILARITY_DISPLAY_THRESHOLDS = {
    {{"sidebar", 0.3}, {"search", 0.35}, {"ask", 0.3}, {"meeting", 0.35}}};

// The surface's entry of SIMILARITY_DISPLAY_THRESHOLDS, or nothing.
constexpr std::optional<double> similarity_display_threshold(std::string_view surface) {
  for (const auto& [name, threshold] : SIMILARITY_DISPLAY_THRESHOLDS)
    if (name == surface) return threshold;
  return std::nullopt;
}

// Free consumer webmail domains (lower case): an address there says nothing about where its
// owner works, so people are grouped by their company instead.
inline constexpr std::array<std::string_view, 24> GENERIC_EMAIL_DOMAINS = {
    "gmail.com",    "googlemail.com", "yahoo.com",  "yahoo.co.uk",   "yahoo.fr", "ymail.com",
    "hotmail.com",  "hotmail.co.uk",  "hotmail.fr", "outlook.com",   "live.com", "msn.com",
    "aol.com",      "icloud.com",     "me.com",     "mac.com",       "gmx.com",  "gmx.de",
    "protonmail.com", "proton.me",    "web.de",     "mail.com",      "yandex.ru", "zoho.com"};

// Whether `domain` (already lower case) is one of GENERIC_EMAIL_DOMAINS.
constexpr bool is_generic_email_domain(std::string_view domain) {
  for (const auto generic : GENERIC_EMAIL_DOMAINS)
    if (generic == domain) return true;
  return false;
}

inline constexpr std::array<std::pair<std::string_view, double>, 4> RETRIEVAL_SCORE_THRESHOLDS = {
    {{"sidebar", 0.3}, {"search", 0.3}, {"ask", 0.25}, {"meeting", 0.3}}};

// The surface's entry of RETRIEVAL_SCORE_THRESHOLDS; 0.3 for any other surface.
constexpr double retrieval_score_threshold(std::string_view surface) {
  for (const auto& [name, threshold] : RETRIEVAL_SCORE_THRESHOLDS)
    if (name == surface) return threshold;
  return 0.3;
}

// The runner's pace.
inline constexpr std::chrono::seconds ACTIVATION_CHECK_INTERVAL{14400};
inline constexpr std::size_t ITEMS_PER_CYCLE_PLUGGED = 20;
inline constexpr std::size_t ITEMS_PER_CYCLE_BATTERY = 10;
inline constexpr std::chrono::seconds ITEM_CYCLE_INTERVAL_PLUGGED{5};
inline constexpr std::chrono::seconds ITEM_CYCLE_INTERVAL_BATTERY{30};
inline constexpr std::chrono::seconds ITEM_LOOP_ERROR_PAUSE{30};
inline constexpr std::chrono::seconds LEIDEN_INTERVAL{900};
inline constexpr std::chrono::seconds COMMUNITY_LOOP_ERROR_PAUSE{60};

// Activation: enough notes, enough items of the five kinds together, and enough kinds present.
inline constexpr std::int64_t MIN_NOTES_FOR_ACTIVATION = 10;
inline constexpr std::int64_t MIN_TOTAL_ITEMS_FOR_ACTIVATION = 20;
inline constexpr int MIN_CONTENT_TYPES_FOR_ACTIVATION = 3;

// The daily AI budget: background work leaves the reserve's share of the cap to interactive use.
inline constexpr std::int64_t DAILY_BUDGET_TOKENS = 500000;
inline constexpr double INTERACTIVE_RESERVE_RATIO = 0.3;
inline constexpr std::int64_t BACKGROUND_BUDGET_TOKENS =
    static_cast<std::int64_t>(DAILY_BUDGET_TOKENS * (1.0 - INTERACTIVE_RESERVE_RATIO));

// The entity types of the graph; extraction produces topic, person, company and location.
inline constexpr std::array<std::string_view, 6> ENTITY_TYPES = {"tool",    "topic",   "person",
                                                                 "company", "project", "location"};

// Extraction confidences.
inline constexpr double EXPLICIT_CONFIDENCE = 1.0;  // user tag, mention, attendee, location
inline constexpr double DIGEST_TOPIC_CONFIDENCE = 0.9;
inline constexpr double AI_TAG_CONFIDENCE = 0.8;
inline constexpr double MEETING_ATTENDEE_INHERITED_CONFIDENCE = 0.8;
inline constexpr double AI_FOLDER_CONFIDENCE = 0.7;
inline constexpr double URL_DOMAIN_CONFIDENCE = 0.6;
inline constexpr double AUTHOR_CONFIDENCE = 0.5;

// Hosts of general platforms (bare, lower case, without "www."): a link there names no company.
inline constexpr std::array<std::string_view, 61> DOMAIN_SKIP_LIST = {
    // search engines, and the search engine's document, file, mail and map hosts
    "google.com", "bing.com", "duckduckgo.com", "yahoo.com", "docs.google.com", "drive.google.com",
    "mail.google.com", "maps.google.com",
    // video
    "youtube.com", "youtu.be", "vimeo.com", "twitch.tv",
    // social networks
    "twitter.com", "x.com", "facebook.com", "instagram.com", "linkedin.com", "reddit.com", "tiktok.com",
    "threads.net",
    // messengers and chat
    "whatsapp.com", "telegram.org", "discord.com", "slack.com",
    // code hosting and package registries
    "github.com", "gitlab.com", "bitbucket.org", "npmjs.com", "pypi.org",
    // encyclopedia
    "wikipedia.org",
    // blogging and newsletters
    "medium.com", "substack.com", "wordpress.com", "blogger.com",
    // link shorteners
    "bit.ly", "t.co", "tinyurl.com",
    // office, notes, meetings, design, whiteboards, storage, databases, scheduling, forms, projects
    "office.com", "notion.so", "evernote.com", "zoom.us", "figma.com", "canva.com", "miro.com", "dropbox.com",
    "airtable.com", "calendly.com", "typeform.com", "trello.com", "asana.com",
    // application hosting and content delivery
    "vercel.app", "netlify.app", "herokuapp.com", "cloudflare.com",
    // large technology vendors
    "apple.com", "microsoft.com", "amazon.com",
    // programming questions, technology news and launches
    "stackoverflow.com", "news.ycombinator.com", "producthunt.com",
    // web archive
    "archive.org"};
static_assert(!DOMAIN_SKIP_LIST.back().empty(), "every entry of DOMAIN_SKIP_LIST is given");

// Exact, case-sensitive membership in DOMAIN_SKIP_LIST.
constexpr bool is_skipped_domain(std::string_view domain) {
  for (const auto skipped : DOMAIN_SKIP_LIST)
    if (skipped == domain) return true;
  return false;
}

// Largest edit distance of a fuzzy person match, and the least length (code points) of both
// names for it: shorter names lie within two edits of too many others ("dan", "sam").
inline constexpr std::size_t NORMALISATION_LEVENSHTEIN_THRESHOLD = 2;
inline constexpr std::size_t MIN_FUZZY_NAME_LENGTH = 5;

// Co-occurrence weights: by the item's type, decayed by its age.
inline constexpr std::array<std::pair<std::string_view, double>, 6> CONTENT_TYPE_WEIGHT = {
    {{"note", 1.0}, {"task", 0.9}, {"event", 0.7}, {"read", 0.5}, {"find", 0.4}, {"digest", 0.2}}};
inline constexpr double DEFAULT_CONTENT_TYPE_WEIGHT = 0.5;
inline constexpr double DECAY_RATE = 0.015;  // per day

constexpr double content_type_weight(std::string_view content_type) {
  for (const auto& [type, weight] : CONTENT_TYPE_WEIGHT)
    if (type == content_type) return weight;
  return DEFAULT_CONTENT_TYPE_WEIGHT;
}

// An item pairs at most this many of its entities (those of highest confidence): 1,225 edges.
inline constexpr std::size_t MAX_PAIRED_ENTITIES = 50;

}  // namespace zoral::kg
