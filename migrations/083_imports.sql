-- Background imports of notes from other apps: one row per submitted import task, the record of
-- every imported source item (one row per source and source id), and the look-up of notes by
-- their source item that the already-imported test and the importers make.
CREATE TABLE IF NOT EXISTS import_tasks (
    id TEXT PRIMARY KEY,
    source TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    total_items INTEGER NOT NULL DEFAULT 0,
    imported_count INTEGER NOT NULL DEFAULT 0,
    skipped_count INTEGER NOT NULL DEFAULT 0,
    failed_count INTEGER NOT NULL DEFAULT 0,
    error_message TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    completed_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_import_tasks_status ON import_tasks (status);

CREATE TABLE IF NOT EXISTS import_history (
    source TEXT NOT NULL,
    source_id TEXT NOT NULL,
    note_id TEXT,
    imported_at TEXT NOT NULL,
    original_title TEXT,
    original_folder TEXT,
    status TEXT NOT NULL,
    error_message TEXT,
    PRIMARY KEY (source, source_id)
);

CREATE INDEX IF NOT EXISTS idx_notes_source ON notes (source, source_id);
