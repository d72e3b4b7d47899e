-- Saved web pages and their full-text index; the declared rowid keeps reads_fts keys stable.
CREATE TABLE IF NOT EXISTS reads (
    rowid INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    url TEXT NOT NULL,
    title TEXT,
    source_domain TEXT,
    notes TEXT,
    summary TEXT,
    ai_summary_short TEXT,
    excerpt TEXT,
    content TEXT,
    author TEXT,
    published_date TEXT,
    estimated_read_time INTEGER,
    thumbnail_url TEXT,
    favicon_url TEXT,
    read_status TEXT NOT NULL DEFAULT 'unread',
    date_added TEXT,
    date_read TEXT,
    is_favorite INTEGER NOT NULL DEFAULT 0,
    folder_id TEXT,
    extraction_status TEXT,
    og_title TEXT,
    og_description TEXT,
    og_image TEXT,
    extraction_retry_count INTEGER NOT NULL DEFAULT 0,
    extraction_last_error TEXT,
    extraction_next_retry_at TEXT,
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

-- The full-text count check counts live reads through this index instead of the whole table.
CREATE INDEX IF NOT EXISTS idx_reads_is_deleted ON reads (is_deleted);

-- Column order is part of the format: keyword search weights the columns by position.
CREATE VIRTUAL TABLE IF NOT EXISTS reads_fts USING fts5 (
    title, summary, notes,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '2 3'
);
