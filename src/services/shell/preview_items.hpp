// The onboarding sample content: seeded once per database into reads, finds and notes, listed,
// and cleared by soft delete. Writes those three tables and the onboarding row's preview times;
// no full-text rows, device sync or enrichment.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/connection.hpp"

namespace zoral::services::shell::preview_items {

// The welcome note's Markdown from the first candidate file that opens, else the built-in text.
std::string load_welcome_note(const std::vector<std::filesystem::path>& candidates);
// The working directory's ref_docs/placeholder/meet_zoral.md, then the project folder's.
std::vector<std::filesystem::path> welcome_note_paths();

// {"status": "seeded", reads_created, finds_created, notes_created} the first time,
// {"status": "already_seeded", seeded_at} afterwards, also after clearing.
nlohmann::ordered_json seed_preview_items(database::Connection& conn);
// {"status": "cleared", reads_deleted, finds_deleted, notes_deleted}.
nlohmann::ordered_json clear_preview_items(database::Connection& conn);
bool has_preview_items(database::Connection& conn);
// {seeded_at, cleared_at, has_preview_items}.
nlohmann::ordered_json get_preview_status(database::Connection& conn);
// {reads, finds, notes}: the sample rows not deleted, newest first.
nlohmann::ordered_json get_preview_items(database::Connection& conn);

}  // namespace zoral::services::shell::preview_items
