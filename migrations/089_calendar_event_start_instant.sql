-- The events that start around a moment (the Granola import's calendar cross-reference) are found
-- by the UTC instant of their start: stored starts carry each their own offset, so the text
-- itself does not sort by time. Whole-day events (a bare date) have no instant here.
CREATE INDEX IF NOT EXISTS idx_google_calendar_events_start_instant
    ON google_calendar_events (strftime('%Y-%m-%dT%H:%M:%fZ',
                               CASE WHEN is_all_day = 0 AND start_time GLOB '[0-9]*T*' THEN start_time END));
