// The one process-wide analyser of collection records.
#pragma once

#include <string>

#include "collection/questionable_item.h"
#include "frame/framework/objects.h"

class CCollectionAnalyzer {
 public:
  // Created on first use, destroyed at unload (its caches are released then).
  static CCollectionAnalyzer& Instance();

  // Database paths, output object (borrowed, may be null), dump settings, then
  // the database open; returns whether the database opened. Runs on the thread
  // that starts the collection receiver, before its task runs.
  bool InitAnalyzer(const std::string& install_path, fwbase::ICloudCenter* output);

  // The whole analysis of one record; true when it parsed. Runs on the
  // collection receiver's thread only. `items` is empty on entry.
  bool ProcessRecord(const std::string& text, QuestionableItemList& items);

  // The implementation is collection/collection_analyzer.cc.
  ~CCollectionAnalyzer();

 private:
  CCollectionAnalyzer();
  struct State;
  State* state_;
};
