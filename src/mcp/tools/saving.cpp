// The writing tools for what the user keeps: `add_tag` tags a note, read or find; `save_url`
// hands a page to the running back end to store as a read, then labels and tags that read.
// Tags and links go through the tags service, the read's source label through the reads service.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "mcp/backend_client.hpp"
#include "mcp/registry.hpp"
#include "mcp/reply_text.hpp"
#include "models/content_types.hpp"
#include "services/content/content_items.hpp"
#include "services/content/reads.hpp"
#include "services/content/tags.hpp"

namespace zoral::mcp {
namespace {

namespace content = services::content;

auto saving_logger() { return log::get("zoral.mcp.tools.saving"); }

// Used both to cut the lists in first_tags and as maxItems in the schema. The tool descriptions
// spell the number out in their text, so a change here has to be repeated there.
constexpr std::size_t kMaxTags = 5;

// Ties a content type that can carry tags to the capitalised word used for it in the "not found"
// reply.
struct TaggableType {
  // Points to a constant in models::content_types and is not owned. Its name is what the
  // entity_type argument is compared with and what the tag link is stored under.
  const models::ContentType* content_type;
  std::string_view label;
};

// Decides what add_tag accepts. The error text in handle_add_tag and the choices in the add_tag
// schema repeat these three names, so a new type must be added in all three places.
constexpr std::array<TaggableType, 3> kTaggableTypes = {
    {{&models::content_types::note, "Note"}, {&models::content_types::read, "Read"}, {&models::content_types::find, "Find"}}};

// The comparison is exact, so "note" is found while "Note" or an empty text gives null. The
// pointer leads into the constant table and stays valid for the whole run.
const TaggableType* taggable_type(const std::string& type) {
  for (const auto& taggable : kTaggableTypes)
    if (taggable.content_type->name == type) return &taggable;
  return nullptr;
}

// Cuts without an error: of seven names the first five are kept, in order. The list is taken by
// value, so the caller's own list keeps its length.
std::vector<std::string> first_tags(std::vector<std::string> names) {
  if (names.size() > kMaxTags) names.resize(kMaxTags);
  return names;
}

// Falls back to the plain name so that a tag without a display name does not show up as a gap in
// the reply.
std::string shown_name(const content::Tag& tag) {
  return tag.summary.display_name.empty() ? tag.summary.name : tag.summary.display_name;
}

// ---- add_tag ------------------------------------------------------------------------------

// The tag names of the call; nothing when `tags` is not a list of names.
std::optional<std::vector<std::string>> tag_names(const Arguments& arguments) {
  // The error is caught here so that add_tag can answer a malformed list with the same sentence as
  // an empty one. handle_save_url reads its tags directly and lets the error pass to its caller.
  try {
    return arguments.text_list("tags");
  } catch (const ArgumentError&) {
    return std::nullopt;
  }
}

// Only the existence of the row matters, so the constant 1 is asked for instead of real columns.
bool is_live(database::Connection& db, const TaggableType& type, const std::string& id) {
  return content::find_live_row(db, *type.content_type, "1", id).has_value();
}

// All checks come before the first write: type, ID, tag list, then the item itself. After that
// each tag is created if needed and linked on its own, and the reply reports the outcome for each.
std::string handle_add_tag(const Arguments& arguments, ToolContext& context) {
  const TaggableType* type = taggable_type(arguments.text("entity_type"));
  if (!type) return "entity_type must be 'note', 'read', or 'find'.";
  const std::string id = arguments.text("entity_id");
  if (id.empty()) return "Please provide an entity_id.";
  const auto names = tag_names(arguments);
  if (!names || names->empty()) return "Please provide at least one tag name.";
  auto& db = context.db();
  // Has to come before the loop, because get_or_create_tag would otherwise create tags for an item
  // that cannot be tagged.
  if (!is_live(db, *type, id)) return std::string(type->label) + " not found (ID: " + id + "). It may have been deleted.";

  std::vector<std::string> added;
  std::vector<std::string> present_already;
  // The list is cut before empty names are skipped, so an empty name among the first five still
  // takes one of the places.
  for (const auto& name : first_tags(*names)) {
    if (name.empty()) continue;
    // The try block sits inside the loop, so one failing tag is logged and the rest are still
    // attempted. A failed tag appears in neither list.
    try {
      const auto tag = content::get_or_create_tag(db, name);
      const bool linked = content::add_tag_to_entity(db, tag.summary.id, std::string(type->content_type->name), id);
      (linked ? added : present_already).push_back(shown_name(tag));
    } catch (const std::exception& error) {
      saving_logger()->warn("Failed to add tag '{}': {}", name, error.what());
    }
  }
  std::vector<std::string> lines = {"**Tags updated**", ""};
  if (!added.empty()) lines.push_back("- **Added**: " + join(added, ", "));
  if (!present_already.empty()) lines.push_back("- **Already present**: " + join(present_already, ", "));
  // Reached when every name was empty or failed, so the reply does not claim a change without
  // naming one.
  if (added.empty() && present_already.empty()) lines.emplace_back("- No tags were added.");
  lines.push_back("- **Item**: " + std::string(type->content_type->name) + " `" + id + "`");
  return reply_of(std::move(lines));
}

// ---- save_url -----------------------------------------------------------------------------

// The request body: the URL, and the title and notes when sent and not empty (then trimmed).
nlohmann::json read_body(const Arguments& arguments, const std::string& url) {
  nlohmann::json body = {{"url", url}};
  for (const char* field : {"title", "notes"}) {
    // The test looks at the raw text but the trimmed text is stored. A title of two spaces
    // therefore passes and is sent as an empty string, which is why saved_reply checks the given
    // title for emptiness again.
    if (!arguments.raw_text(field).empty()) body[field] = arguments.text(field);
  }
  return body;
}

// The id of the read the back end stored, when it names a live read of this store with the URL
// sent: an answer from anything else on the port must not relabel another item.
std::optional<std::string> stored_read_id(database::Connection& db, const nlohmann::json& reply, const std::string& url) {
  const auto id = reply.find("id");
  // The type is checked before get, which would throw for an ID sent as a number or null.
  if (id == reply.end() || !id->is_string()) return std::nullopt;
  const std::string read_id = id->get<std::string>();
  if (!content::is_live_read_of_url(db, read_id, url)) return std::nullopt;
  return read_id;
}

// Sets the read's source and applies the tags in order; a failure ends the tagging and keeps
// what was done. Answers the tags applied.
std::vector<std::string> label_and_tag(database::Connection& db, const std::string& read_id, const std::string& source,
                                       const std::vector<std::string>& tags) {
  // Declared outside the try block so that the tags applied before a failure are still returned.
  std::vector<std::string> tagged;
  try {
    // Comes first, so when setting the source fails no tag is applied and the result is empty.
    content::set_read_source(db, read_id, source);
    for (const auto& name : tags) {
      const auto tag = content::get_or_create_tag(db, name);
      // The returned flag is ignored: a tag the read already had counts as applied and is listed
      // in the reply.
      content::add_tag_to_entity(db, tag.summary.id, "read", read_id);
      tagged.push_back(shown_name(tag));
    }
  } catch (const std::exception& error) {
    // Only logged, because the page is already stored by now; handle_save_url still reports the
    // save as successful.
    saving_logger()->warn("Post-save operations failed: {}", error.what());
  }
  return tagged;
}

// The title is chosen by overwriting: the URL at first, then a title given in the call, then the
// one in the back end's answer. With all three present, the back end's title is shown.
std::string saved_reply(const nlohmann::json& reply, const nlohmann::json& body, const std::string& id,
                        const std::vector<std::string>& tagged) {
  std::string title = body["url"].get<std::string>();
  // No type check is needed, since read_body only puts strings into the body.
  if (const auto given = body.find("title"); given != body.end() && !given->get<std::string>().empty()) title = *given;
  // This value comes from outside the process, so it is tested for being a string first; get would
  // throw on a null title.
  if (const auto stored = reply.find("title"); stored != reply.end() && stored->is_string() && !stored->get<std::string>().empty())
    title = *stored;
  std::vector<std::string> lines = {"**URL saved successfully**", "", "- **Title**: " + title,
                                    "- **URL**: " + body["url"].get<std::string>(), "- **ID**: `" + id + "`"};
  if (!tagged.empty()) lines.push_back("- **Tags**: " + join(tagged, ", "));
  lines.insert(lines.end(), {"", "View in Zoral: **Reads**"});
  return reply_of(std::move(lines));
}

// Validates the arguments, posts the page to the back end, confirms the returned ID against the
// local store, and only then writes the source and tags. Nothing is changed locally for an ID that
// was not confirmed.
std::string handle_save_url(const Arguments& arguments, ToolContext& context) {
  const std::string url = arguments.text("url");
  if (url.empty()) return "Please provide a URL to save.";
  if (!url.starts_with("http://") && !url.starts_with("https://")) return "URL must start with http:// or https://";
  const auto body = read_body(arguments, url);
  // Read before the post on purpose: a malformed tag list throws here, while nothing has been
  // stored yet.
  const auto tags = first_tags(arguments.text_list("tags"));

  nlohmann::json reply;
  // Only the post is covered. The handler for an unreachable back end stands before the general
  // one, so that case gets its own hint about starting the back end and the others are logged as
  // errors.
  try {
    reply = post_read(body);
  } catch (const BackendUnreachable& error) {
    return std::string("Failed to save URL — is Zoral backend running? Error: ") + error.what();
  } catch (const std::exception& error) {
    saving_logger()->error("Failed to save URL: {}", error.what());
    return std::string("Failed to save URL: ") + error.what();
  }
  auto& db = context.db();
  // An answer that is valid JSON but not an object, such as a list, is treated like one without an
  // ID.
  const auto id = reply.is_object() ? stored_read_id(db, reply, url) : std::nullopt;
  // The post itself did not fail, so the reply still says the URL was saved, but source and tags
  // are skipped because there is no confirmed read to attach them to.
  if (!id) return "URL saved but no ID returned. Check Zoral.";
  const auto tagged = label_and_tag(db, *id, get_source_label(context.permissions.client_id), tags);
  return saved_reply(reply, body, *id, tagged);
}

// ---- descriptors --------------------------------------------------------------------------

constexpr const char* kAddTagDescription =
    "Add tags to a note, read, or find in Zoral.\n"
    "\n"
    "Tags organise content so it is easy to find again. This tool only adds tags; it never removes any.\n"
    "\n"
    "**Parameters:**\n"
    "- entity_type: \"note\", \"read\" or \"find\"\n"
    "- entity_id: the item's ID\n"
    "- tags: 1-5 tag names\n"
    "\n"
    "**Examples:**\n"
    "- add_tag(entity_type=\"note\", entity_id=\"abc123\", tags=[\"project-x\", \"planning\"])\n"
    "- add_tag(entity_type=\"read\", entity_id=\"xyz789\", tags=[\"to-review\"])\n";

constexpr const char* kSaveUrlDescription =
    "Save a URL as an article in Zoral. The backend will extract the content automatically.\n"
    "\n"
    "Use for links the user wants to keep for later reading. The back end fetches the page, "
    "extracts the article and stores it.\n"
    "\n"
    "**Parameters:**\n"
    "- url: the address to save\n"
    "- title: optional title (extracted from the page if not given)\n"
    "- notes: optional notes about the article\n"
    "- tags: optional tags (at most 5)\n"
    "\n"
    "**Examples:**\n"
    "- save_url(url=\"https://example.com/article\")\n"
    "- save_url(url=\"https://example.com/article\", title=\"Great read\", tags=[\"ai\", \"research\"])\n";

// Describes the limits to the client. The handlers do not rely on it: they cut longer lists
// themselves, and add_tag also rejects an empty one. The minimum is optional because save_url
// works without tags while add_tag needs at least one.
nlohmann::ordered_json tags_property(const char* description, std::optional<int> min_items) {
  auto property = text_list_property(description);
  if (min_items) property["minItems"] = *min_items;
  property["maxItems"] = kMaxTags;
  return property;
}

using services::mcp::Counter;

// save_url requires only the URL, add_tag all three of its arguments. Both count as writes.
const ToolGroup saving_tools({
    {16,
     tool_descriptor("save_url", kSaveUrlDescription,
                     {{"url", text_property("The URL to save")},
                      {"title", text_property("Custom title (optional, auto-extracted if not provided)")},
                      {"notes", text_property("Your notes about this article (optional)")},
                      {"tags", tags_property("Tags to apply (optional, max 5)", std::nullopt)}},
                     {"url"}),
     handle_save_url, {}, "save_url", Counter::total_writes},
    {17,
     tool_descriptor("add_tag", kAddTagDescription,
                     {{"entity_type", choice_property({"note", "read", "find"}, "Type of item to tag")},
                      {"entity_id", text_property("The ID of the item to tag")},
                      {"tags", tags_property("Tag names to add (1-5)", 1)}},
                     {"entity_type", "entity_id", "tags"}),
     handle_add_tag, {}, "add_tag", Counter::total_writes},
});

}  // namespace
}  // namespace zoral::mcp
