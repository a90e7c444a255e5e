// Keeping a URL's baseline up to date: its first-seen time, the set of
// parameter keys it has carried, and the reset when its page file changes
// size. Runs on the collection receiver's thread only, like the store.
#pragma once

#include <cstdint>
#include <string>

#include "collection/baseline_keys.h"
#include "collection/collection_db.h"
#include "collection/questionable_item.h"

// A URL's key set stops being saved or announced once it holds more than this.
constexpr size_t kMaxTrackedKeys = 100;

// Inserts every parameter key into the URL's "allkeyvalue" set (slot 11,
// key-set cache). True when a key was new and the set holds at most 100 keys;
// the set is then saved (a failed save does not change the result). Above the
// limit nothing is saved and false is returned; the added keys stay in the
// cached set only.
bool TrackNewKeys(CCollectionDB& db, const BaselineKeys& keys);

// Writes the start time (slot 0) when empty; false only when that write
// fails. With a non-empty urlfilepath and a non-empty page-file mark (slot
// 10), a page file whose size is not 0 and differs from the mark appends an
// item of code 2 to `items` and resets the URL's baseline.
bool UpdateStudyState(CCollectionDB& db, const BaselineKeys& keys, QuestionableItemList& items);

// Deletes the parameter-level records of every key of the three kind lists
// (slots 3, 6, 9, read from the database without caching), the URL records
// of slots 0-10, and slot 11, whose cached key set is cleared when that
// delete succeeds. Cached string values are kept. Results are not reported.
// URL keys left empty in `keys` (BuildReadBaselineKeys) are formed here.
void ResetBaseline(CCollectionDB& db, const BaselineKeys& keys);

// Size of the file at `local_path` (local code page, converted to UTF-8 for
// the file system): the low 32 bits as a signed integer; 0 for a missing
// file, a directory, a path that does not convert, or any error.
int32_t PageFileSize(const std::string& local_path);

// The mark's text as a decimal 32-bit integer: leading white space, an
// optional sign, digits up to the first non-digit; 0 when no number starts
// the text; out-of-range values saturate.
int32_t ParseFileMark(const std::string& text);

// The text of the code-2 item: styled JSON {"type":"baseline_reset",
// "urlpath":urlfilepath,"why":"filesizeChange"}.
std::string BaselineResetText(const std::string& urlfilepath);
