// The Apple Notes import: the notes the desktop shell read out of Apple Notes become notes of
// their own in the folder "Apple Notes", each recorded in import_history, indexed for search and
// handed to enrichment. Touches notes, notes_fts, folders and import_history.
#pragma once

#include "database/connection.hpp"
#include "models/integrations/imports.hpp"
#include "services/imports/imported_notes.hpp"

namespace zoral::services::imports {

// Stores every note of `request` that no live note carries yet, each note all or nothing, and
// commits; `progress` sees the counts at every batch. A failure before the first note (the
// folder, the already-imported test) propagates.
models::integrations::ImportResponse import_apple_notes(database::Connection& connection,
                                                        const models::integrations::ImportRequest& request,
                                                        const ProgressSink& progress = {});

}  // namespace zoral::services::imports
