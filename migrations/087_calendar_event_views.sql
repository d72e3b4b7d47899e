-- The calendar screens read events by their stored local start: the events of a day, of a range
-- and the next ones are ranges of this index, and the end beside the start lets the day's
-- spanning events and the upcoming ones be told apart without reading the rows.
CREATE INDEX IF NOT EXISTS idx_google_calendar_events_start ON google_calendar_events (start_time, end_time);
