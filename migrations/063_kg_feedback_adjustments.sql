-- Weight multipliers left by the user's dismissals: one row per scope (item, entity, thread), a
-- null thread being the global scope of its own. Retrieval demotes an item by its smallest one.
CREATE TABLE IF NOT EXISTS kg_feedback_adjustments (
    id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
    content_type TEXT NOT NULL,
    content_id TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    thread_id TEXT,
    weight_multiplier REAL NOT NULL,
    source_feedback_id TEXT
);

-- A plain UNIQUE treats every null thread as distinct, which would admit two global rows.
CREATE UNIQUE INDEX IF NOT EXISTS idx_kg_feedback_adjustments_scope
    ON kg_feedback_adjustments (content_type, content_id, entity_id, ifnull(thread_id, ''));

CREATE INDEX IF NOT EXISTS idx_kg_feedback_adjustments_item ON kg_feedback_adjustments (content_type, content_id);
