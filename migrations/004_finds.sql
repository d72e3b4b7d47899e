-- Things to try and their full-text index; the declared rowid keeps finds_fts keys stable.
CREATE TABLE IF NOT EXISTS finds (
    rowid INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    url TEXT,
    description TEXT,
    summary TEXT,
    ai_title TEXT,
    ai_summary_short TEXT,
    why_interesting TEXT,
    category TEXT,
    icon_url TEXT,
    screenshot_url TEXT,
    status TEXT NOT NULL DEFAULT 'to_try',
    date_added TEXT,
    date_tried TEXT,
    is_favorite INTEGER NOT NULL DEFAULT 0,
    folder_id TEXT,
    content TEXT,
    extracted_at TEXT,
    extraction_status TEXT,
    og_title TEXT,
    og_description TEXT,
    og_image TEXT,
    source_domain TEXT,
    enrichment_retry_count INTEGER NOT NULL DEFAULT 0,
    enrichment_last_error TEXT,
    enrichment_next_retry_at TEXT,
    source TEXT,
    sync_source_id TEXT,
    synced_at TEXT,
    created_at TEXT,
    updated_at TEXT,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    deleted_at TEXT
);

-- The full-text count check counts live finds through this index instead of the whole table.
CREATE INDEX IF NOT EXISTS idx_finds_is_deleted ON finds (is_deleted);

-- Column order is part of the format: keyword search weights the columns by position.
CREATE VIRTUAL TABLE IF NOT EXISTS finds_fts USING fts5 (
    name, description, summary, why_interesting,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '2 3'
);
