-- Contacts of people (e-mail addresses, phone numbers, other), deleted outright.
CREATE TABLE IF NOT EXISTS people_contacts (
    id TEXT PRIMARY KEY,
    person_id TEXT NOT NULL REFERENCES people (id),
    contact_type TEXT NOT NULL CHECK (contact_type IN ('email', 'phone', 'other')),
    contact_label TEXT,
    contact_value TEXT NOT NULL,
    is_primary INTEGER NOT NULL DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_people_contacts_person_id ON people_contacts (person_id);
-- The by-e-mail look-ups compare lower-cased addresses.
CREATE INDEX IF NOT EXISTS idx_people_contacts_email
    ON people_contacts (lower(contact_value)) WHERE contact_type = 'email';

-- People are looked up by exact name when a mention names nobody known.
CREATE INDEX IF NOT EXISTS idx_people_name ON people (name);
