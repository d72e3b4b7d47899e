-- People and their full-text index; the declared rowid keeps people_fts keys stable.
CREATE TABLE IF NOT EXISTS people (
    rowid INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    nickname TEXT,
    company TEXT,
    role TEXT,
    relationship_type TEXT,
    how_we_met TEXT,
    linkedin_url TEXT,
    twitter_handle TEXT,
    github_handle TEXT,
    website_url TEXT,
    notes TEXT,
    birthday TEXT,
    photo_url TEXT,
    linked_google_contact_id TEXT,
    last_interaction_at TEXT,
    last_interaction_type TEXT,
    last_contacted_at TEXT,
    is_archived INTEGER NOT NULL DEFAULT 0,
    is_self INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    deleted_at TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

-- The full-text count check counts live people through this index instead of the whole table.
CREATE INDEX IF NOT EXISTS idx_people_is_deleted ON people (is_deleted);

-- Column order is part of the format: keyword search weights the columns by position.
CREATE VIRTUAL TABLE IF NOT EXISTS people_fts USING fts5 (
    name, nickname, company, role, notes,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '2 3'
);
