// The analysis of collection records: parse, optional dump, high-risk
// checks, baseline tracking, new-key notification and the collection event.
// Instance() is the module's one analyser; tests make their own.
//
// Thread safety: none. InitAnalyzer runs before the collection receiver's
// task starts; ProcessRecord runs on that receiver's thread only, one record
// at a time.
#pragma once

#include <string>

#include "collection/collection_db.h"
#include "collection/dump.h"
#include "collection/questionable_item.h"
#include "frame/config_values.h"
#include "frame/framework/objects.h"

class CCollectionAnalyzer {
 public:
  // The module's analyser: created on first use, destroyed at unload (its
  // database engine releases both caches then).
  static CCollectionAnalyzer& Instance();

  CCollectionAnalyzer() = default;
  // One owner of the database and its caches: not copyable, not movable.
  CCollectionAnalyzer(const CCollectionAnalyzer&) = delete;
  CCollectionAnalyzer& operator=(const CCollectionAnalyzer&) = delete;

  // Clears the dump flags, sets the database paths from `install_path`, keeps
  // `output` (borrowed; may be null; must outlive every later call), reads the
  // dump settings from install_path + "/config/other/dump.xml" (reporting to
  // `log` when not null) and opens the database last. Returns whether the
  // database is open; processing runs either way. False, too, when a step
  // throws (exhausted memory).
  bool InitAnalyzer(const std::string& install_path, fwbase::ICloudCenter* output,
                    CRunLogFile* log);
  // The same, reporting to the module's run log (CRunLogFile::Instance()).
  bool InitAnalyzer(const std::string& install_path, fwbase::ICloudCenter* output);

  // The whole analysis of one record; `items` (empty on entry) receives the
  // record's findings. True when the record parsed. Never throws: a failure
  // inside a step ends the record.
  bool ProcessRecord(const std::string& text, QuestionableItemList& items);

  const DumpSettings& settings() const { return settings_; }
  CCollectionDB& db() { return db_; }

 private:
  bool Analyse(const std::string& text, QuestionableItemList& items, bool* parsed);

  CCollectionDB db_;
  DumpSettings settings_;
  fwbase::ICloudCenter* output_ = nullptr;
};
