#include "collection/collection_analyzer.h"

#include "collection/baseline_keys.h"
#include "collection/baseline_tracking.h"
#include "collection/collection_request.h"
#include "collection/high_risk.h"
#include "collection/questionable_report.h"
#include "platform/registry.h"

CCollectionAnalyzer& CCollectionAnalyzer::Instance() {
  static CCollectionAnalyzer instance;
  return instance;
}

bool CCollectionAnalyzer::InitAnalyzer(const std::string& install_path,
                                       fwbase::ICloudCenter* output, CRunLogFile* log) {
  try {
    settings_.dump_data_collection = false;
    settings_.dump_filter = false;
    settings_.post_to_cloud = false;
    db_.SetPaths(install_path);
    db_.SetRunLog(log);
    db_.SetMemoryBudget(size_t{platform::BaselineCacheMegabytes(
                            static_cast<unsigned>(CCollectionDB::kDefaultMemoryBudget >> 20))}
                        << 20);
    output_ = output;
    ReadDumpSettings(DumpSettingsPath(install_path), &settings_, log);
    return db_.Open();
  } catch (...) {
    return false;
  }
}

bool CCollectionAnalyzer::InitAnalyzer(const std::string& install_path,
                                       fwbase::ICloudCenter* output) {
  return InitAnalyzer(install_path, output, &CRunLogFile::Instance());
}

bool CCollectionAnalyzer::ProcessRecord(const std::string& text, QuestionableItemList& items) {
  bool parsed = false;
  try {
    Analyse(text, items, &parsed);
  } catch (...) {
    // Allocation failure or a library exception: the record ends here.
  }
  try {
    db_.TrimCaches();
  } catch (...) {
    // Allocation failure while keeping an evicted entry: it stays cached.
  }
  return parsed;
}

bool CCollectionAnalyzer::Analyse(const std::string& text, QuestionableItemList& items,
                                  bool* parsed) {
  CollectionRequest request;
  BaselineKeys keys;
  if (!ParseRecord(text, request)) return false;
  *parsed = true;

  if (settings_.dump_data_collection || settings_.post_to_cloud) {
    WriteDump(settings_, output_, text, request, settings_.dump_data_collection,
              settings_.post_to_cloud);
    // Posting to the cloud replaces the analysis; dumping alone lets it continue.
    if (settings_.post_to_cloud) return true;
  }

  std::string findings;
  // A high-risk request skips the baseline steps, so its parameter keys are not learnt.
  if (CheckHighRisk(request, findings)) {
    AddQuestionableItem(&items, 0, findings);
  } else {
    BuildReadBaselineKeys(request, keys);
    if (TrackNewKeys(db_, keys)) NotifyNewKeys(output_, request);
    // If the start time cannot be stored, the record ends without an event.
    if (!UpdateStudyState(db_, keys, items)) return true;
  }

  std::string report;
  if (BuildQuestionableReport(&items, &report)) SendCollectionEvent(output_, request, report);
  return true;
}
