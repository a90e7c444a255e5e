#include "filter_log/filter_log.h"

#include "collection/collection_analyzer.h"
#include "collection/questionable_item.h"
#include "frame/config_values.h"
#include "login_events/login_record.h"
#include "web_events/web_record.h"

namespace rpc {

namespace {

constexpr char kInitFunction[] = "rpc::IApplicationFilterLog::init";
constexpr char kSource[] = "filter_log";

// 获得全局消息池对象失败,对象名[%s], rt[0x%x]
constexpr char kLogOutFailed[] =
    "\xbb\xf1\xb5\xc3\xc8\xab\xbe\xd6\xcf\xfb\xcf\xa2\xb3\xd8\xb6\xd4\xcf\xf3\xca\xa7\xb0\xdc,"
    "\xb6\xd4\xcf\xf3\xc3\xfb[%s], rt[0x%x]";
// 从全局环境中取得发送报警窗口对象失败
constexpr char kWarningWindowFailed[] =
    "\xb4\xd3\xc8\xab\xbe\xd6\xbb\xb7\xbe\xb3\xd6\xd0\xc8\xa1\xb5\xc3\xb7\xa2\xcb\xcd\xb1\xa8"
    "\xbe\xaf\xb4\xb0\xbf\xda\xb6\xd4\xcf\xf3\xca\xa7\xb0\xdc";
// 从全局环境中取得Halvex全局配置文件设置对象失败
constexpr char kGlobalConfigFailed[] =
    "\xb4\xd3\xc8\xab\xbe\xd6\xbb\xb7\xbe\xb3\xd6\xd0\xc8\xa1\xb5\xc3"
    "Halvex"
    "\xc8\xab\xbe\xd6\xc5\xe4\xd6\xc3\xce\xc4\xbc\xfe\xc9\xe8\xd6\xc3\xb6\xd4\xcf\xf3\xca\xa7"
    "\xb0\xdc";

// Relative to the agent process's working directory.
constexpr char kAreaIndexFile[] = "./config/other/hxarea2.dat";
constexpr char kIpLocationFile[] = "./config/other/hxip.dat";
constexpr char kStatisticalFile[] = "./config/other/statistical.xml";
constexpr char kPackageNumPath[] = "//config/packageNum";
// A package number containing this text allows blocking the loopback address.
constexpr char kLoopbackPackage[] = "105";

}  // namespace

bool IApplicationFilterLog::CollectionAnalyzerProcessor::Init(const std::string& install_path,
                                                              fwbase::ICloudCenter* cloud) {
  return CCollectionAnalyzer::Instance().InitAnalyzer(install_path, cloud);
}

void IApplicationFilterLog::CollectionAnalyzerProcessor::Process(const std::string& text) {
  QuestionableItemList items;
  CCollectionAnalyzer::Instance().ProcessRecord(text, items);
}

IApplicationFilterLog::IApplicationFilterLog(const ReceiverQueues& queues)
    : web_receiver_(queues.web),
      login_receiver_(queues.login),
      collection_receiver_(queues.collection) {
  web_receiver_.set_processor([](IEventContext& owner, fwbase::ICloudCenter* cloud,
                                 const char* bytes,
                                 size_t length) { ProcessWebRecord(owner, cloud, bytes, length); });
  login_receiver_.set_processor(
      [](IEventContext& owner, fwbase::ICloudCenter* cloud, const char* bytes, size_t length) {
        ProcessLoginRecord(owner, cloud, bytes, length);
      });
  collection_receiver_.set_processor(&collection_processor_);
}

IApplicationFilterLog::~IApplicationFilterLog() { StopReceivers(); }

ResultCode IApplicationFilterLog::init(void* /*context*/) {
  if (started_) fini();
  started_ = true;
  ResultCode result = kModuleOk;
  log_out_.reset();

  // Their results are not used: a missing table only leaves locations empty.
  LoadAreaIndexDb(kAreaIndexFile);
  LoadIpLocationDb(kIpLocationFile, &IpLocationDb);

  ResultCode rc = fwbase::LookupObject(fwbase::kObjLogOut, &log_out_);
  if (IsFailed(rc)) {
    ReportToRunLog(kRunLogError, this, kInitFunction, kSource, 86, kLogOutFailed,
                   fwbase::kObjLogOut, rc);
    result = rc;
  } else {
    rc = fwbase::LookupObject(fwbase::kObjWarningWindow, &warning_window_);
    if (IsFailed(rc)) {
      ReportToRunLog(kRunLogError, this, kInitFunction, kSource, 93, kWarningWindowFailed);
      result = rc;
    } else {
      rc = fwbase::LookupObject(fwbase::kObjGlobalConfig, &global_config_);
      if (IsFailed(rc)) {
        ReportToRunLog(kRunLogError, this, kInitFunction, kSource, 100, kGlobalConfigFailed);
        return rc;
      }
      result = rc;
    }
  }

  std::string package;
  loopbackBlocking = ReadXmlText(kStatisticalFile, kPackageNumPath, &package) &&
                     package.find(kLoopbackPackage) != std::string::npos;

  // Their results are not used: a receiver that did not start stays idle.
  web_receiver_.open(this);
  login_receiver_.open(this);
  collection_receiver_.open();
  return result;
}

void IApplicationFilterLog::fini() {
  StopReceivers();
  ReleaseReferences();
  started_ = false;
}

void IApplicationFilterLog::StopReceivers() {
  web_receiver_.stop();
  login_receiver_.stop();
  collection_receiver_.stop();
}

void IApplicationFilterLog::ReleaseReferences() {
  log_out_.reset();
  warning_window_.reset();
  global_config_.reset();
}

ResultCode IApplicationFilterLog::send_login_log(void* /*context*/,
                                                 const LoginLogRecord& /*record*/) {
  return kModuleOk;
}

ResultCode IApplicationFilterLog::send_web_log(void* /*context*/, const WebLogRecord& /*record*/) {
  return kModuleOk;
}

ResultCode IApplicationFilterLog::send_web_logs(void* /*context*/,
                                                const WebLogRecordList& /*records*/) {
  return kModuleOk;
}

std::string IApplicationFilterLog::LookupIpLocation(const std::string& address) {
  return ::LookupIpLocation(IpLocationDb, ProcessAreaIndexDb(), ip_lookup_lock_, address);
}

}  // namespace rpc
