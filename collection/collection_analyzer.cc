#include "collection/collection_analyzer.h"

#include "collection/collection_analysis.h"
#include "frame/config_values.h"

struct CCollectionAnalyzer::State {
  CCollectionAnalysis analysis;
};

CCollectionAnalyzer& CCollectionAnalyzer::Instance() {
  // Destroyed when the module is unloaded; its engine releases both caches.
  static CCollectionAnalyzer instance;
  return instance;
}

CCollectionAnalyzer::CCollectionAnalyzer() : state_(new State) {}

CCollectionAnalyzer::~CCollectionAnalyzer() { delete state_; }

bool CCollectionAnalyzer::InitAnalyzer(const std::string& install_path,
                                       fwbase::ICloudCenter* output) {
  try {
    return state_->analysis.InitAnalyzer(install_path, output, &CRunLogFile::Instance());
  } catch (...) {
    return false;
  }
}

bool CCollectionAnalyzer::ProcessRecord(const std::string& text, QuestionableItemList& items) {
  return state_->analysis.ProcessRecord(text, items);
}
