-- Notes and their full-text index. The declared INTEGER PRIMARY KEY keeps each note's rowid
-- stable (VACUUM and dumps keep it), because notes_fts rows are keyed by that rowid.
CREATE TABLE IF NOT EXISTS notes (
    rowid INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    text TEXT NOT NULL,
    title TEXT,
    date TEXT,
    timestamp TEXT,
    duration TEXT,
    location TEXT,
    type TEXT,
    source TEXT NOT NULL DEFAULT 'manual',
    source_id TEXT,
    source_url TEXT,
    source_metadata TEXT,
    summary TEXT,
    ai_summary_short TEXT,
    parent_note_id TEXT,
    folder_id TEXT,
    linked_event_id TEXT,
    meeting_id TEXT,
    is_pinned INTEGER NOT NULL DEFAULT 0,
    is_archived INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    deleted_at TEXT,
    created_at TEXT,
    updated_at TEXT
);

-- The full-text count check counts live notes through this index instead of the whole table.
CREATE INDEX IF NOT EXISTS idx_notes_is_deleted ON notes (is_deleted);

-- Column order is part of the format: keyword search weights the columns by position.
CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts USING fts5 (
    title, text, summary,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '2 3'
);
