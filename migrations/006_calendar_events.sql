-- Calendars and their events as the calendar sync mirrors them, with the events' full-text
-- index. Triggers keep events_fts in step with every write of an event, so writers need no
-- index calls; a malformed attendee value gives empty attendee text and never fails the write.
CREATE TABLE IF NOT EXISTS google_calendars (
    id TEXT PRIMARY KEY,
    connection_id TEXT NOT NULL,
    name TEXT,
    description TEXT,
    color TEXT,
    is_primary INTEGER NOT NULL DEFAULT 0,
    sync_enabled INTEGER NOT NULL DEFAULT 0,
    access_role TEXT,
    time_zone TEXT,
    sync_token TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_google_calendars_connection_id ON google_calendars (connection_id);

-- The declared rowid keeps events_fts keys stable.
CREATE TABLE IF NOT EXISTS google_calendar_events (
    rowid INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    google_event_id TEXT NOT NULL,
    calendar_id TEXT NOT NULL,
    title TEXT,
    description TEXT,
    location TEXT,
    start_time TEXT,
    end_time TEXT,
    start_timezone TEXT,
    end_timezone TEXT,
    is_all_day INTEGER NOT NULL DEFAULT 0,
    recurring_event_id TEXT,
    recurrence_rule TEXT,
    meeting_type TEXT,
    meeting_link TEXT,
    attendees TEXT,
    organizer_email TEXT,
    organizer_name TEXT,
    status TEXT NOT NULL DEFAULT 'confirmed',
    visibility TEXT NOT NULL DEFAULT 'default',
    source TEXT,
    etag TEXT,
    html_link TEXT,
    synced_at TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    source_event_id TEXT
);

-- The calendar sync finds a row from Google's side by this pair.
CREATE INDEX IF NOT EXISTS idx_google_calendar_events_google_id
    ON google_calendar_events (calendar_id, google_event_id);

-- Column order is part of the format: keyword search weights the columns by position.
CREATE VIRTUAL TABLE IF NOT EXISTS events_fts USING fts5 (
    title, description, location, organizer_name, attendees_text,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '2 3'
);

-- What events_fts holds for each event: the one derivation of attendees_text, shared by the
-- triggers below and by the per-event resync and the full rebuild. attendees_text is each
-- attendee's display_name and email in array order, joined by single spaces; anything but a
-- JSON array of objects gives empty text. The CASE arms run in order, so json_each never sees
-- malformed JSON.
CREATE VIEW IF NOT EXISTS events_fts_rows AS
SELECT
    e.id AS id,
    e.rowid AS fts_rowid,
    e.title AS title,
    e.description AS description,
    e.location AS location,
    e.organizer_name AS organizer_name,
    CASE
        WHEN e.attendees IS NULL OR NOT json_valid(e.attendees) THEN ''
        WHEN json_type(e.attendees) <> 'array' THEN ''
        WHEN EXISTS (SELECT 1 FROM json_each(e.attendees) WHERE type <> 'object') THEN ''
        ELSE coalesce((
            SELECT group_concat(words, ' ')
            FROM (
                SELECT CASE
                    WHEN coalesce(name, '') = '' THEN email
                    WHEN coalesce(email, '') = '' THEN name
                    ELSE name || ' ' || email
                END AS words
                FROM (
                    SELECT json_extract(value, '$.display_name') AS name,
                           json_extract(value, '$.email') AS email
                    FROM json_each(e.attendees)
                )
            )
            WHERE coalesce(words, '') <> ''
        ), '')
    END AS attendees_text
FROM google_calendar_events AS e;

-- An insert that replaces an event by its id removes the old row without delete triggers
-- (recursive triggers are off), so the old row's index entry goes here, before the insert.
CREATE TRIGGER IF NOT EXISTS google_calendar_events_fts_before_insert
BEFORE INSERT ON google_calendar_events
BEGIN
    DELETE FROM events_fts WHERE rowid IN (SELECT rowid FROM google_calendar_events WHERE id = NEW.id);
END;

CREATE TRIGGER IF NOT EXISTS google_calendar_events_fts_after_insert
AFTER INSERT ON google_calendar_events
BEGIN
    DELETE FROM events_fts WHERE rowid = NEW.rowid;
    INSERT INTO events_fts (rowid, title, description, location, organizer_name, attendees_text)
        SELECT fts_rowid, title, description, location, organizer_name, attendees_text
        FROM events_fts_rows WHERE fts_rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS google_calendar_events_fts_after_update
AFTER UPDATE OF rowid, title, description, location, organizer_name, attendees ON google_calendar_events
BEGIN
    DELETE FROM events_fts WHERE rowid IN (OLD.rowid, NEW.rowid);
    INSERT INTO events_fts (rowid, title, description, location, organizer_name, attendees_text)
        SELECT fts_rowid, title, description, location, organizer_name, attendees_text
        FROM events_fts_rows WHERE fts_rowid = NEW.rowid;
END;

CREATE TRIGGER IF NOT EXISTS google_calendar_events_fts_after_delete
AFTER DELETE ON google_calendar_events
BEGIN
    DELETE FROM events_fts WHERE rowid = OLD.rowid;
END;
