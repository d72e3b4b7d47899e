-- Device sync's bookkeeping.

-- The persistent push queue: one row per item, written in the same transaction as the change
-- it announces, so that no committed change can miss it. change_seq counts the changes handed in
-- for the row; a push marks the row pushed only while change_seq still holds the value it sent,
-- so an edit made while its previous version was in flight stays waiting.
CREATE TABLE IF NOT EXISTS sync_push_queue (
    content_id TEXT PRIMARY KEY,
    content_type TEXT NOT NULL,
    operation TEXT NOT NULL,
    queued_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    pushed_at TEXT,
    change_seq INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;

-- Start-up reloads the waiting rows oldest first.
CREATE INDEX IF NOT EXISTS idx_sync_push_queue_unpushed ON sync_push_queue (queued_at) WHERE pushed_at IS NULL;

-- The cloud service's time of the newest version of each item this device holds, and the SHA-256
-- of that version's blob encoding (which decides between two versions of one instant).
CREATE TABLE IF NOT EXISTS sync_metadata (
    content_id TEXT PRIMARY KEY,
    content_type TEXT NOT NULL,
    last_synced_at TEXT NOT NULL,
    last_pushed_at TEXT,
    pending_push INTEGER NOT NULL DEFAULT 0,
    blob_hash TEXT
) WITHOUT ROWID;

-- sync_enabled, last_push_at, last_pull_at, and the device's standing with the cloud service.
CREATE TABLE IF NOT EXISTS sync_state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
) WITHOUT ROWID;

-- Items removed by a pulled delete, kept 30 days so that an older upsert still in flight cannot
-- bring them back.
CREATE TABLE IF NOT EXISTS deleted_items_log (
    content_id TEXT PRIMARY KEY,
    content_type TEXT NOT NULL,
    deleted_at TEXT NOT NULL,
    expires_at TEXT NOT NULL
) WITHOUT ROWID;

-- Pulled items of a blob version newer than this program reads; kept for a later version.
CREATE TABLE IF NOT EXISTS pending_upgrades (
    id TEXT PRIMARY KEY,
    content_id TEXT NOT NULL,
    content_type TEXT NOT NULL,
    operation TEXT NOT NULL,
    blob TEXT NOT NULL,
    blob_version INTEGER NOT NULL,
    server_timestamp TEXT NOT NULL,
    received_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Pulled items that can never apply here (a wrong kind, a uniqueness clash): confirmed so that
-- they are not delivered again, and kept with their blob and the error.
CREATE TABLE IF NOT EXISTS sync_failed_items (
    id TEXT PRIMARY KEY,
    content_id TEXT NOT NULL,
    content_type TEXT NOT NULL,
    operation TEXT NOT NULL,
    blob TEXT,
    server_timestamp TEXT NOT NULL,
    error TEXT NOT NULL,
    failed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
