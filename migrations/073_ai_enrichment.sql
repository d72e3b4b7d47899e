-- What AI enrichment stores about notes, reads and finds: one suggestion per item and kind, the
-- item's last AI summary, its hidden tags, and the retry bookkeeping of notes (reads and finds
-- were created with it).

CREATE TABLE IF NOT EXISTS ai_suggestions (
    id TEXT PRIMARY KEY,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    suggestion_type TEXT NOT NULL,
    suggestion_value TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    resolved_at TEXT,
    UNIQUE (entity_type, entity_id, suggestion_type)
);

-- An accepted suggestion with "apply to future ones" takes every pending one of its kind.
CREATE INDEX IF NOT EXISTS idx_ai_suggestions_pending_kind
    ON ai_suggestions (entity_type, suggestion_type) WHERE status = 'pending';

CREATE TABLE IF NOT EXISTS ai_summaries (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    summary_short TEXT,
    summary_long TEXT,
    UNIQUE (entity_type, entity_id)
);

-- Tags that describe an item for search and the knowledge graph and are never shown.
CREATE TABLE IF NOT EXISTS ai_tags (
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    tag TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (entity_type, entity_id, tag)
);

ALTER TABLE notes ADD COLUMN enrichment_retry_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE notes ADD COLUMN enrichment_last_error TEXT;
ALTER TABLE notes ADD COLUMN enrichment_next_retry_at TEXT;
