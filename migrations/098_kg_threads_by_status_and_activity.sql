-- The thread list reads the threads of one status newest activity first and stops at its page: this
-- index hands over exactly those rows in that order, so no other status is read and nothing is sorted.
CREATE INDEX IF NOT EXISTS idx_kg_threads_status_last_activity ON kg_threads (status, last_activity_at DESC);
