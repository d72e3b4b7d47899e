-- The instants of stored times are read in SQL by the program's own reader (stored_instant), so
-- that SQL and the program agree on every stored text; the indexes on those instants are built
-- again on that expression, which the polls and calendar queries now repeat.
DROP INDEX IF EXISTS idx_notes_kg_poll;
DROP INDEX IF EXISTS idx_reads_kg_poll;
DROP INDEX IF EXISTS idx_finds_kg_poll;
DROP INDEX IF EXISTS idx_tasks_kg_poll;
DROP INDEX IF EXISTS idx_google_calendar_events_kg_poll;
DROP INDEX IF EXISTS idx_ai_suggestions_kg_poll;
DROP INDEX IF EXISTS idx_entity_tags_kg_poll;
DROP INDEX IF EXISTS idx_google_calendar_events_start_instant;
DROP INDEX IF EXISTS idx_google_calendar_events_timed_start;

CREATE INDEX IF NOT EXISTS idx_notes_kg_poll ON notes (stored_instant(updated_at, 'utc'), id);
CREATE INDEX IF NOT EXISTS idx_reads_kg_poll ON reads (stored_instant(updated_at, 'utc'), id);
CREATE INDEX IF NOT EXISTS idx_finds_kg_poll ON finds (stored_instant(updated_at, 'utc'), id);
CREATE INDEX IF NOT EXISTS idx_tasks_kg_poll ON tasks (stored_instant(updated_at, 'utc'), id);
CREATE INDEX IF NOT EXISTS idx_google_calendar_events_kg_poll
    ON google_calendar_events (stored_instant(updated_at, 'utc'), id);
CREATE INDEX IF NOT EXISTS idx_ai_suggestions_kg_poll
    ON ai_suggestions (stored_instant(created_at, 'utc'), entity_type, entity_id)
    WHERE suggestion_type IN ('tags', 'summary');
CREATE INDEX IF NOT EXISTS idx_entity_tags_kg_poll
    ON entity_tags (stored_instant(created_at, 'utc'), entity_type, entity_id);
-- The timed starts of events: whole-day events (a bare date, local midnight) have no instant here,
-- since an index cannot depend on the time zone.
CREATE INDEX IF NOT EXISTS idx_google_calendar_events_start_instant
    ON google_calendar_events (stored_instant(CASE WHEN is_all_day = 0 AND start_time GLOB '[0-9]*T*' THEN start_time END,
                                              'utc'));
CREATE INDEX IF NOT EXISTS idx_google_calendar_events_timed_start
    ON google_calendar_events (stored_instant(CASE WHEN length(start_time) != 10 AND start_time GLOB '[0-9]*'
                                              THEN start_time END, 'utc'));
