-- Folders of notes, reads and finds. Folders are deleted outright; is_deleted stays 0 and exists
-- for the folder-name readers of search. One name per kind and place (parent, '' at the top).
CREATE TABLE IF NOT EXISTS folders (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    entity_type TEXT NOT NULL CHECK (entity_type IN ('note', 'read', 'find')),
    parent_id TEXT,
    color TEXT,
    icon TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    is_collapsed INTEGER NOT NULL DEFAULT 0,
    show_in_timeline INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_folders_unique_name
    ON folders (entity_type, COALESCE(parent_id, ''), name);
