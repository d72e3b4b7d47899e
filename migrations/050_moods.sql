-- Dated mood entries; they stay on this device and are deleted outright.
CREATE TABLE IF NOT EXISTS moods (
    id TEXT PRIMARY KEY,
    mood TEXT NOT NULL,
    intensity INTEGER CHECK (intensity IS NULL OR intensity BETWEEN 1 AND 5),
    date TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    note_id TEXT,
    trigger TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

-- Listing by day (and /today) filters on date and orders by the timestamp text.
CREATE INDEX IF NOT EXISTS idx_moods_date_timestamp ON moods (date, timestamp);
CREATE INDEX IF NOT EXISTS idx_moods_timestamp ON moods (timestamp);
