-- The person interaction index: one row per person, content item and kind of involvement,
-- with its full-text table over the names, kept in step by triggers (no writer touches it).
CREATE TABLE IF NOT EXISTS person_interactions (
    rowid INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    person_id TEXT,
    person_name TEXT NOT NULL,
    person_email TEXT,
    content_type TEXT NOT NULL CHECK (content_type IN ('note', 'read', 'find', 'event', 'task')),
    content_id TEXT NOT NULL,
    interaction_type TEXT NOT NULL
        CHECK (interaction_type IN ('mention', 'participant', 'organizer', 'author', 'assignee')),
    interaction_date TEXT,
    context_snippet TEXT,
    context_summary TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_person_interactions_unique
    ON person_interactions (person_id, content_type, content_id, interaction_type);
-- Attendees that match nobody have no person id; their address keeps them unique instead.
CREATE UNIQUE INDEX IF NOT EXISTS idx_person_interactions_unique_unresolved
    ON person_interactions (lower(person_email), content_type, content_id, interaction_type)
    WHERE person_id IS NULL;
CREATE INDEX IF NOT EXISTS idx_person_interactions_content ON person_interactions (content_type, content_id);
CREATE INDEX IF NOT EXISTS idx_person_interactions_person_date
    ON person_interactions (person_id, interaction_date);
CREATE INDEX IF NOT EXISTS idx_person_interactions_pending_summary
    ON person_interactions (rowid) WHERE context_summary IS NULL;

CREATE VIRTUAL TABLE IF NOT EXISTS person_interactions_fts USING fts5 (
    person_name, person_email, context_snippet,
    content = 'person_interactions', content_rowid = 'rowid',
    tokenize = 'unicode61 remove_diacritics 2'
);

CREATE TRIGGER IF NOT EXISTS person_interactions_fts_insert AFTER INSERT ON person_interactions
BEGIN
    INSERT INTO person_interactions_fts (rowid, person_name, person_email, context_snippet)
    VALUES (NEW.rowid, NEW.person_name, NEW.person_email, NEW.context_snippet);
END;

CREATE TRIGGER IF NOT EXISTS person_interactions_fts_delete AFTER DELETE ON person_interactions
BEGIN
    INSERT INTO person_interactions_fts (person_interactions_fts, rowid, person_name, person_email, context_snippet)
    VALUES ('delete', OLD.rowid, OLD.person_name, OLD.person_email, OLD.context_snippet);
END;

CREATE TRIGGER IF NOT EXISTS person_interactions_fts_update
AFTER UPDATE OF person_name, person_email, context_snippet ON person_interactions
BEGIN
    INSERT INTO person_interactions_fts (person_interactions_fts, rowid, person_name, person_email, context_snippet)
    VALUES ('delete', OLD.rowid, OLD.person_name, OLD.person_email, OLD.context_snippet);
    INSERT INTO person_interactions_fts (rowid, person_name, person_email, context_snippet)
    VALUES (NEW.rowid, NEW.person_name, NEW.person_email, NEW.context_snippet);
END;
