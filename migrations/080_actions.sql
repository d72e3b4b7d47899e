-- The local copy of the cloud service's actions (recurring jobs such as topic digests) and the
-- log of the context pushed for each action's coming run; indexes for the digest lists and for
-- the activity push's look-ups of the newest items and tag links.
CREATE TABLE IF NOT EXISTS actions (
    id TEXT PRIMARY KEY,
    type TEXT NOT NULL DEFAULT 'topic_digest',
    topic_label TEXT NOT NULL DEFAULT '',
    topic_query TEXT,
    instructions TEXT,
    focus_areas TEXT NOT NULL DEFAULT '[]',
    search_queries TEXT NOT NULL DEFAULT '[]',
    frequency TEXT NOT NULL DEFAULT 'weekly',
    day_of_week INTEGER,
    time_of_day TEXT NOT NULL DEFAULT '09:00',
    timezone TEXT NOT NULL DEFAULT 'UTC',
    status TEXT NOT NULL DEFAULT 'active',
    next_run_at TEXT,
    last_run_at TEXT,
    created_at TEXT,
    updated_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00Z'
);

CREATE INDEX IF NOT EXISTS idx_actions_status ON actions (status);

CREATE TABLE IF NOT EXISTS action_context_push_log (
    action_id TEXT NOT NULL UNIQUE,
    last_pushed_at TEXT,
    next_run_target TEXT
);

CREATE INDEX IF NOT EXISTS idx_digests_status ON digests (status);
CREATE INDEX IF NOT EXISTS idx_digests_generated_at ON digests (generated_at);
CREATE INDEX IF NOT EXISTS idx_digests_action_id ON digests (action_id);

-- Live rows newest first: the equality on is_deleted, then the range and the order.
CREATE INDEX IF NOT EXISTS idx_reads_live_date_added ON reads (is_deleted, date_added);
CREATE INDEX IF NOT EXISTS idx_notes_live_created_at ON notes (is_deleted, created_at);
CREATE INDEX IF NOT EXISTS idx_finds_live_created_at ON finds (is_deleted, created_at);
CREATE INDEX IF NOT EXISTS idx_entity_tags_created_at ON entity_tags (created_at, tag_id);
