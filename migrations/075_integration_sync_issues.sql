-- Problems of integration accounts that the user should see (expired or revoked authorisation,
-- missing permissions, rate limits, other sync failures), with their fixed wording.
CREATE TABLE IF NOT EXISTS integration_sync_issues (
    id TEXT PRIMARY KEY,
    integration_id TEXT NOT NULL,
    connection_id TEXT,
    issue_type TEXT NOT NULL,
    severity TEXT NOT NULL,
    title TEXT NOT NULL,
    message TEXT NOT NULL,
    action_label TEXT,
    action_url TEXT,
    error_details TEXT,
    detected_at TEXT NOT NULL,
    dismissed_at TEXT,
    resolved_at TEXT
);

-- At most one open issue per (integration, type, connection); a null connection matches only a
-- null one. Two failing passes at once therefore make one issue.
CREATE UNIQUE INDEX IF NOT EXISTS idx_integration_sync_issues_open
    ON integration_sync_issues (integration_id, issue_type, IFNULL(connection_id, ''))
    WHERE dismissed_at IS NULL AND resolved_at IS NULL;

CREATE INDEX IF NOT EXISTS idx_integration_sync_issues_connection
    ON integration_sync_issues (connection_id);
