-- Signed-in Google accounts and the contacts mirrored from them. The Google sync fills both;
-- people search, linking and merging read the contacts, and the own card reads the account.
CREATE TABLE IF NOT EXISTS google_connections (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    display_name TEXT,
    profile_picture_url TEXT,
    token_expiry TEXT,
    scopes TEXT,
    last_calendar_sync TEXT,
    last_contacts_sync TEXT,
    calendar_sync_token TEXT,
    contacts_sync_token TEXT,
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

-- The declared rowid stays stable for the contacts' full-text index.
CREATE TABLE IF NOT EXISTS google_contacts (
    rowid INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    google_resource_name TEXT NOT NULL,
    connection_id TEXT NOT NULL,
    display_name TEXT,
    given_name TEXT,
    family_name TEXT,
    emails TEXT,
    phone_numbers TEXT,
    organization TEXT,
    job_title TEXT,
    photo_url TEXT,
    linked_person_id TEXT,
    synced_at TEXT,
    -- A contact is known by its resource name within its account; the index of this pair also
    -- serves the look-ups of an account's contacts.
    UNIQUE (connection_id, google_resource_name)
);

CREATE INDEX IF NOT EXISTS idx_google_contacts_linked_person_id ON google_contacts (linked_person_id);
