-- AI summaries kept per person and per calendar event: one row each, moving from generating to
-- completed or failed. A failed generation keeps the texts of the last completed one. The
-- status and updated_at together decide whether a new generation may claim the row.
CREATE TABLE IF NOT EXISTS person_summaries (
    id TEXT PRIMARY KEY,
    person_id TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL CHECK (status IN ('generating', 'completed', 'failed')),
    summary_short TEXT,
    summary_long TEXT,
    key_topics TEXT,
    last_meaningful_interaction TEXT,
    interaction_pattern TEXT,
    interaction_count_at_generation INTEGER,
    last_refreshed TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS event_summaries (
    id TEXT PRIMARY KEY,
    event_id TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL CHECK (status IN ('generating', 'completed', 'failed')),
    event_brief TEXT,
    per_participant_briefs TEXT,
    previous_meeting_recap TEXT,
    notes_digest TEXT,
    last_refreshed TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
