// Test environment of the collection analysis: temporary installation
// directories, file helpers, request builders and a raw view of a LevelDB
// store. Shared by the baseline, collection_report, dump and collection_flow
// test programs (header only).
#pragma once

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "collection/collection_request.h"

#include "tests/support/temp_tree.h"

namespace coll_test {

namespace fs = boost::filesystem;

using TempDir = testing_support::TempTree;
using testing_support::ReadFile;
using testing_support::WriteFile;

// The process-wide install path (HALVEX_APPPATH) is read once and kept, so
// every test program sets it before anything reads it; tests hand their own
// installation directories to the code under test.
inline const std::string& ProcessAppPath() {
  static TempDir* const dir = [] {
    auto* d = new TempDir;  // kept for the whole run
    fs::create_directories(d->path() + "/runlog");
    setenv("HALVEX_APPPATH", d->path().c_str(), 1);
    return d;
  }();
  return dir->path();
}

// An installation directory below `root` with the folders the module expects.
inline std::string MakeInstallDir(const std::string& root) {
  fs::create_directories(root + "/data/collection2");
  fs::create_directories(root + "/config/other");
  fs::create_directories(root + "/runlog");
  return root;
}

inline bool Exists(const std::string& path) {
  boost::system::error_code ignored;
  return fs::exists(path, ignored);
}

inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

inline RequestParam Param(const std::string& kind, const std::string& key,
                          const std::string& value = "1") {
  return RequestParam{kind, key, value};
}

inline CollectionRequest MakeRequest(const std::string& host, const std::string& port,
                                     const std::string& url,
                                     std::vector<RequestParam> params = {}) {
  CollectionRequest request;
  request.hostname = host;
  request.port = port;
  request.url = url;
  request.params = std::move(params);
  return request;
}

// Every record of the LevelDB store at `db_path`, opened read-only-in-effect
// by this process (the engine under test must have closed it first).
inline std::map<std::string, std::string> StoreContents(const std::string& db_path) {
  std::map<std::string, std::string> records;
  leveldb::Options options;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(options, db_path, &raw).ok()) return records;
  std::unique_ptr<leveldb::DB> db(raw);
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next())
    records[it->key().ToString()] = it->value().ToString();
  return records;
}

}  // namespace coll_test
