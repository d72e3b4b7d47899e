-- The knowledge-graph runner's own state: the activation latch, the two polling marks with the
-- (content type, content id) that breaks ties at the mark's time, the daily AI budget, and each
-- item's share of the co-occurrence edges, so that processing an item again replaces its share.
CREATE TABLE IF NOT EXISTS kg_processing_state (
    key TEXT PRIMARY KEY,
    value TEXT,
    mark_content_type TEXT,
    mark_content_id TEXT,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

INSERT OR IGNORE INTO kg_processing_state (key, value) VALUES
    ('kg_activated', ''),
    ('content_hwm', ''),
    ('enrichment_hwm', ''),
    ('leiden_last_run', ''),
    ('leiden_previous_partition', '');

CREATE TABLE IF NOT EXISTS kg_api_budget (
    date TEXT PRIMARY KEY,
    tokens_used INTEGER NOT NULL DEFAULT 0,
    calls_count INTEGER NOT NULL DEFAULT 0,
    breakdown_json TEXT NOT NULL DEFAULT '{}'
);

-- What one item added to each edge (canonical pair: smaller entity id as source).
CREATE TABLE IF NOT EXISTS kg_item_pair_weights (
    content_type TEXT NOT NULL,
    content_id TEXT NOT NULL,
    source_entity_id TEXT NOT NULL,
    target_entity_id TEXT NOT NULL,
    weight REAL NOT NULL,
    evidence_count INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (content_type, content_id, source_entity_id, target_entity_id)
);

CREATE INDEX IF NOT EXISTS idx_kg_item_pair_weights_source ON kg_item_pair_weights (source_entity_id);
CREATE INDEX IF NOT EXISTS idx_kg_item_pair_weights_target ON kg_item_pair_weights (target_entity_id);

-- Nothing else writes these columns; without them the poll never sees a changed read or find.
CREATE TRIGGER IF NOT EXISTS reads_updated_at_on_insert AFTER INSERT ON reads
WHEN NEW.updated_at IS NULL
BEGIN
    UPDATE reads SET updated_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now') WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS reads_updated_at_on_update AFTER UPDATE ON reads
WHEN NEW.updated_at IS OLD.updated_at
BEGIN
    UPDATE reads SET updated_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now') WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS finds_updated_at_on_insert AFTER INSERT ON finds
WHEN NEW.updated_at IS NULL
BEGIN
    UPDATE finds SET updated_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now') WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS finds_updated_at_on_update AFTER UPDATE ON finds
WHEN NEW.updated_at IS OLD.updated_at
BEGIN
    UPDATE finds SET updated_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now') WHERE rowid = NEW.rowid;
END;

-- The polls compare UTC instants in one text form whatever form each table stores; these
-- indexes on exactly that expression keep them range scans. The GLOB keeps the text 'now' (which
-- SQLite would read as the clock, refused in an index) from ever reaching strftime.
CREATE INDEX IF NOT EXISTS idx_notes_kg_poll
    ON notes (strftime('%Y-%m-%dT%H:%M:%fZ', CASE WHEN updated_at GLOB '[0-9]*' THEN updated_at END), id);
CREATE INDEX IF NOT EXISTS idx_reads_kg_poll
    ON reads (strftime('%Y-%m-%dT%H:%M:%fZ', CASE WHEN updated_at GLOB '[0-9]*' THEN updated_at END), id);
CREATE INDEX IF NOT EXISTS idx_finds_kg_poll
    ON finds (strftime('%Y-%m-%dT%H:%M:%fZ', CASE WHEN updated_at GLOB '[0-9]*' THEN updated_at END), id);
CREATE INDEX IF NOT EXISTS idx_tasks_kg_poll
    ON tasks (strftime('%Y-%m-%dT%H:%M:%fZ', CASE WHEN updated_at GLOB '[0-9]*' THEN updated_at END), id);
CREATE INDEX IF NOT EXISTS idx_google_calendar_events_kg_poll
    ON google_calendar_events (strftime('%Y-%m-%dT%H:%M:%fZ', CASE WHEN updated_at GLOB '[0-9]*' THEN updated_at END), id);
CREATE INDEX IF NOT EXISTS idx_ai_suggestions_kg_poll
    ON ai_suggestions (strftime('%Y-%m-%dT%H:%M:%fZ', CASE WHEN created_at GLOB '[0-9]*' THEN created_at END),
                       entity_type, entity_id)
    WHERE suggestion_type IN ('tags', 'summary');
CREATE INDEX IF NOT EXISTS idx_entity_tags_kg_poll
    ON entity_tags (strftime('%Y-%m-%dT%H:%M:%fZ', CASE WHEN created_at GLOB '[0-9]*' THEN created_at END),
                    entity_type, entity_id);
