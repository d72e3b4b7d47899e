-- Recorded meetings: one row per recording with its processing status and results, the
-- attendees and who spoke as whom, the tasks and events proposed for it, the auto-apply rules the
-- user saves while answering them, and the queue of transcripts whose cloud processing is retried.
CREATE TABLE IF NOT EXISTS meetings (
    id TEXT PRIMARY KEY,
    calendar_event_id TEXT,
    title TEXT NOT NULL,
    suggested_title TEXT,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    duration_seconds REAL,
    processing_status TEXT NOT NULL DEFAULT 'recording',
    processing_error TEXT,
    transcript TEXT,
    executive_summary TEXT,
    detailed_minutes TEXT,
    user_notes TEXT,
    audio_file_path TEXT,
    source_app TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    is_deleted INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_meetings_started_at ON meetings (started_at);
CREATE INDEX IF NOT EXISTS idx_meetings_calendar_event ON meetings (calendar_event_id);
CREATE INDEX IF NOT EXISTS idx_meetings_processing_status ON meetings (processing_status);

CREATE TABLE IF NOT EXISTS meeting_participants (
    id INTEGER PRIMARY KEY,
    meeting_id TEXT NOT NULL,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    is_organizer INTEGER NOT NULL DEFAULT 0,
    speaker_label TEXT,
    identification_confidence TEXT,
    identification_evidence TEXT
);

CREATE INDEX IF NOT EXISTS idx_meeting_participants_meeting ON meeting_participants (meeting_id);
CREATE INDEX IF NOT EXISTS idx_meeting_participants_email ON meeting_participants (email);

CREATE TABLE IF NOT EXISTS meeting_suggestions (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL,
    suggestion_type TEXT NOT NULL,
    content TEXT,
    confidence INTEGER,
    status TEXT NOT NULL DEFAULT 'pending',
    responded_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_meeting_suggestions_meeting ON meeting_suggestions (meeting_id, created_at);

CREATE TABLE IF NOT EXISTS suggestion_rules (
    id TEXT PRIMARY KEY,
    rule_type TEXT NOT NULL,
    pattern TEXT NOT NULL,
    description TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (rule_type, pattern)
);

CREATE TABLE IF NOT EXISTS transcript_retry_queue (
    id TEXT PRIMARY KEY,
    queue_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    transcript TEXT NOT NULL,
    metadata TEXT NOT NULL DEFAULT '{}',
    retry_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    completed_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (queue_type, entity_id)
);

CREATE INDEX IF NOT EXISTS idx_transcript_retry_queue_entity ON transcript_retry_queue (entity_id);
