-- The user's feedback on what the graph showed as related: a log, stored as sent. The feedback
-- route derives the weight adjustments of kg_feedback_adjustments from it.
CREATE TABLE IF NOT EXISTS kg_user_feedback (
    id TEXT PRIMARY KEY,
    feedback_type TEXT NOT NULL,
    source_content_type TEXT,
    source_content_id TEXT,
    target_content_type TEXT,
    target_content_id TEXT,
    target_thread_id TEXT,
    target_entity_id TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Kept for the schema's sake: rebuild and reset empty it, nothing writes it.
CREATE TABLE IF NOT EXISTS kg_snapshots (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    payload TEXT
);

-- One AI summary per entity. A row is current only while leiden_run_id equals the present,
-- non-empty leiden_last_run state value; each community run makes the older rows stale.
CREATE TABLE IF NOT EXISTS kg_entity_context_cache (
    entity_id TEXT PRIMARY KEY,
    relationship_summary TEXT NOT NULL DEFAULT '',
    key_topics TEXT NOT NULL DEFAULT '[]',
    interaction_pattern TEXT,
    content_type_breakdown TEXT NOT NULL DEFAULT '{}',
    leiden_run_id TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
) WITHOUT ROWID;
