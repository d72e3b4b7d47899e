-- What the pull had to decide on its own instead of simply applying a change, counted per kind
-- since the first time that kind happened (a tag it created or brought back, two tags it merged,
-- a tag link it dropped, a tag it found by name alone, an item it skipped), for the status route.
CREATE TABLE IF NOT EXISTS sync_pull_events (
    kind TEXT PRIMARY KEY,
    count INTEGER NOT NULL DEFAULT 0,
    since TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
) WITHOUT ROWID;
