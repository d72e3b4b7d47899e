-- A range of days on the calendar lists the events that start within it, in start order: the
-- timed ones are a range of this index of their start instants (a bare date, which starts at
-- local midnight, has none here: an index cannot depend on the time zone).
CREATE INDEX IF NOT EXISTS idx_google_calendar_events_timed_start
    ON google_calendar_events (strftime('%Y-%m-%dT%H:%M:%fZ',
                               CASE WHEN length(start_time) != 10 AND start_time GLOB '[0-9]*' THEN start_time END));
