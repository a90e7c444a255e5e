// The whole analysis of collection records (CCollectionAnalyzer::
// ProcessRecord) over arbitrary record bytes: parse, dump, high-risk checks, the LevelDB baselines
// with their caches, new-key samples and the collection event, against a recording cloud centre.
// Dumping is on for records whose URL contains "dump" (method filter "GETPOST"), so the dump writer
// runs too.
//
// The baseline caches hold URLs up to their budget (64 MiB) and the store
// grows on disk, so the analysis, its database and dump files are made anew
// every kRecordsPerAnalysis inputs; memory and disk then stay small over a
// long run.
//
// Properties: ProcessRecord reports a parse exactly when ParseRecord accepts
// the text; every collection event sent to the cloud centre is a JSON
// object.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "collection/collection_analyzer.h"
#include "collection/collection_request.h"
#include "frame/config_values.h"
#include "frame/framework/counted_object.h"
#include "fuzz/fuzz_env.h"

namespace {

// Records what one record sent; cleared before each input (the shared fake
// keeps everything, which a long run cannot afford).
class RecordCloud : public fwbase::CountedObject<fwbase::ICloudCenter> {
 public:
  bool SendEventText(const std::string& text) override {
    texts.push_back(text);
    return true;
  }
  bool SendUrlSample(const std::string&, const std::string&, const std::string&) override {
    ++samples;
    return true;
  }
  std::vector<std::string> texts;
  int samples = 0;
};

constexpr int kRecordsPerAnalysis = 4096;

const char kDumpXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<halvex_config>\n"
    "  <post_to_cloud bool=\"0\"/>\n"
    "  <dump_data_collection bool=\"1\" logpath=\"%s/\"/>\n"
    "  <dump_filter bool=\"1\" method=\"GETPOST\" url=\"*dump*,/d?mp\"/>\n"
    "</halvex_config>\n";

struct World {
  std::string install_path;
  std::string dump_dir;
  CRunLogFile log;
  RecordCloud cloud;
  std::unique_ptr<CCollectionAnalyzer> analysis;
  int records = 0;

  void Renew() {
    analysis.reset();
    fuzz::RemoveTree(install_path + "/data");
    fuzz::RemoveTree(dump_dir);
    fuzz::RemoveTree(install_path + "/dump");
    analysis = std::make_unique<CCollectionAnalyzer>();
    (void)analysis->InitAnalyzer(install_path, &cloud, &log);
    records = 0;
  }
};

World* g_world = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = fuzz::TempRoot();
  setenv("TZ", "CST-8", 1);
  g_world = new World;
  g_world->install_path = root + "/agent";
  g_world->dump_dir = root + "/dumps";
  char xml[1024];
  std::snprintf(xml, sizeof xml, kDumpXml, g_world->dump_dir.c_str());
  fuzz::WriteFile(DumpSettingsPath(g_world->install_path), reinterpret_cast<const uint8_t*>(xml),
                  std::strlen(xml));
  g_world->log.Open(root + "/dccdbrun2.log");
  g_world->Renew();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = *g_world;
  if (world.records++ >= kRecordsPerAnalysis) world.Renew();

  const std::string text(reinterpret_cast<const char*>(data), size);
  world.cloud.texts.clear();
  world.cloud.samples = 0;
  QuestionableItemList items;
  const bool parsed = world.analysis->ProcessRecord(text, items);

  CollectionRequest request;
  fuzz::Require(parsed == ParseRecord(text, request), "ProcessRecord and ParseRecord disagree");
  fuzz::Require(parsed || (world.cloud.texts.empty() && world.cloud.samples == 0),
                "an invalid record reached the cloud centre");
  for (const std::string& sent : world.cloud.texts) {
    Json::Value root;
    Json::Reader reader;
    fuzz::Require(reader.parse(sent, root, false) && root.isObject(),
                  "collection event is not a JSON object");
  }
  return 0;
}
