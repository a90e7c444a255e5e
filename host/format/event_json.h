// One recorded row as one JSON line: what `agent-host events --json` prints
// and what the forwarder publishes. docs/EVENTS.md is the layout's reference;
// a change here changes it there.
//
//   {"columns":{...},"gbk":[...],"host_id":"...","raw":{...},"seq":N,
//    "table":"web_events","time":"2026-12-23T20:41:07.123Z"}
//
// Keys in byte order, the bytes jsoncpp's writer would give (no spaces; the
// test holds the line to it). `columns` holds every data column by name:
// integers as numbers, texts as UTF-8 strings, absent texts as null. A text
// that is valid UTF-8 is given as it is; any other text is read as GBK and
// its column named in `gbk`; a byte that starts no GBK character becomes
// U+FFFD, and then the text's exact bytes are also given in `raw`, base64.
// `gbk`, `raw` and `host_id` appear only when not empty. `time` is the
// recording time, UTC, in milliseconds, null for rows of an older host.
//
// Stateless; any thread.
#pragma once

#include <string>

#include "host/recorder/event_reader.h"

namespace host {

// The line of `row`, without the line feed; `host_id` empty: no host_id key.
std::string EventJsonLine(const RecordedRow& row, const std::string& host_id = std::string());

// "2026-12-23T20:41:07.123Z" for milliseconds since the Unix epoch.
std::string Rfc3339Utc(int64_t unix_ms);

}  // namespace host
