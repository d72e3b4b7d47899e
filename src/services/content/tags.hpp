// The tags service: tags under normalised names, their links to notes, reads and finds, search
// and the popular list. Every write runs in one transaction, commits before it returns, then
// pushes. Owns the SQL of the tags and entity_tags tables.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/content/tag.hpp"

namespace zoral::services::content {

using models::content::normalize_tag_name;
using models::content::Tag;
using models::content::TagSummary;

inline constexpr std::int64_t kDefaultTagSearchLimit = 10;
inline constexpr std::int64_t kDefaultPopularTagLimit = 20;

// The normalised name belongs to another tag already.
class TagNameTaken : public std::runtime_error {
 public:
  TagNameTaken() : std::runtime_error("A tag with this name already exists") {}
};

// Every tag, or those linked to at least one item of `entity_type`; most used first, then by name.
std::vector<Tag> list_tags(database::Connection& connection,
                           const std::optional<std::string>& entity_type = std::nullopt);
std::optional<Tag> get_tag(database::Connection& connection, const std::string& tag_id);
// Looks the name up in its normalised form.
std::optional<Tag> get_tag_by_name(database::Connection& connection, const std::string& name);

// Throws TagNameTaken, or std::invalid_argument for a name no tag can have (models::content::tag_name_problem).
Tag create_tag(database::Connection& connection, const models::content::TagCreate& tag);
// The tag of the normalised name unchanged, else a new one; std::invalid_argument as create_tag.
Tag get_or_create_tag(database::Connection& connection, const std::string& name,
                      const std::optional<std::string>& color = std::nullopt);
// Nothing when there is no such tag; an update without any sent field writes and pushes nothing.
std::optional<Tag> update_tag(database::Connection& connection, const std::string& tag_id,
                              const models::content::TagUpdate& update);
// The tag's links go with it; the items that lose it are not pushed.
bool delete_tag(database::Connection& connection, const std::string& tag_id);

// By normalised name.
std::vector<TagSummary> get_entity_tags(database::Connection& connection, const std::string& entity_type,
                                        const std::string& entity_id);
// False, pushing nothing, when the link exists already. The item's existence is not checked.
bool add_tag_to_entity(database::Connection& connection, const std::string& tag_id, const std::string& entity_type,
                       const std::string& entity_id);
// True when a link was removed.
bool remove_tag_from_entity(database::Connection& connection, const std::string& tag_id, const std::string& entity_type,
                            const std::string& entity_id);
// Makes the item's tags exactly the named ones (created as needed; names that normalise to
// nothing are skipped) and answers them.
std::vector<TagSummary> set_entity_tags(database::Connection& connection, const std::string& entity_type,
                                        const std::string& entity_id, const std::vector<std::string>& names);

// Tags whose name begins with the normalised query; most used first, then by name.
std::vector<TagSummary> search_tags(database::Connection& connection, const std::string& query,
                                    std::int64_t limit = kDefaultTagSearchLimit);
// Tags in use, most used first.
std::vector<TagSummary> get_popular_tags(database::Connection& connection,
                                         std::int64_t limit = kDefaultPopularTagLimit);

}  // namespace zoral::services::content
