-- The keys the calendar and contacts sync rely on. A calendar shared by two accounts is one
-- calendar row per account, so calendars are keyed by (connection_id, id) and every event names
-- its account too; the contacts get their full-text index. Safe to run again: the calendars are
-- copied into a new table under the same key, and an added column that exists is kept.
CREATE TABLE IF NOT EXISTS google_calendars_by_connection (
    id TEXT NOT NULL,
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
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (connection_id, id)
);

INSERT OR IGNORE INTO google_calendars_by_connection
    (id, connection_id, name, description, color, is_primary, sync_enabled, access_role, time_zone, sync_token,
     created_at, updated_at)
SELECT id, connection_id, name, description, color, is_primary, sync_enabled, access_role, time_zone, sync_token,
       created_at, updated_at
FROM google_calendars;

DROP TABLE google_calendars;

ALTER TABLE google_calendars_by_connection RENAME TO google_calendars;

ALTER TABLE google_calendar_events ADD COLUMN connection_id TEXT;

-- Before this script a calendar id belonged to one account, so the owner of each event is known.
UPDATE google_calendar_events
SET connection_id = (SELECT cal.connection_id FROM google_calendars AS cal WHERE cal.id = google_calendar_events.calendar_id)
WHERE connection_id IS NULL;

-- Two passes at once could store one Google event twice; the first stored copy stays.
DELETE FROM google_calendar_events
WHERE connection_id IS NOT NULL AND rowid NOT IN (
    SELECT min(rowid) FROM google_calendar_events WHERE connection_id IS NOT NULL
    GROUP BY connection_id, calendar_id, google_event_id);

DROP INDEX IF EXISTS idx_google_calendar_events_google_id;

-- The sync finds a row from Google's side by this triple, and two passes cannot both insert it.
CREATE UNIQUE INDEX IF NOT EXISTS idx_google_calendar_events_google_key
    ON google_calendar_events (connection_id, calendar_id, google_event_id);

-- Readers that join an event to its calendar by the calendar id alone.
CREATE INDEX IF NOT EXISTS idx_google_calendars_id ON google_calendars (id);

-- Autocompletion: a name prefix in any letter case through each name's index, and the first
-- contacts by display name.
CREATE INDEX IF NOT EXISTS idx_google_contacts_display_name_nocase ON google_contacts (display_name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_google_contacts_given_name_nocase ON google_contacts (given_name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_google_contacts_family_name_nocase ON google_contacts (family_name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_google_contacts_display_name ON google_contacts (display_name);

-- Only the contacts sync writes this index; its rowid is the contact's rowid and absent values
-- are indexed as empty text.
CREATE VIRTUAL TABLE IF NOT EXISTS google_contacts_fts USING fts5 (
    display_name, given_name, family_name, organization, job_title,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '2 3'
);

-- Contacts stored before the index existed.
INSERT INTO google_contacts_fts (rowid, display_name, given_name, family_name, organization, job_title)
SELECT rowid, coalesce(display_name, ''), coalesce(given_name, ''), coalesce(family_name, ''),
       coalesce(organization, ''), coalesce(job_title, '')
FROM google_contacts WHERE rowid NOT IN (SELECT rowid FROM google_contacts_fts);
