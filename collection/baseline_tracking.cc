#include "collection/baseline_tracking.h"

#include <json/json.h>

#include <boost/filesystem.hpp>
#include <climits>

#include "collection/mem_cached.h"
#include "frame/json_writer.h"
#include "platform/local_time.h"
#include "text/text_helpers.h"

namespace {

const std::string kAllKeysMember = "allkeyvalue";

// Kind lists read by the reset: slot and member name (also the parameter kind).
struct KindList {
  int slot;
  const char* member;
};
constexpr KindList kKindLists[] = {
    {kSlotQuerysDb, "urlquery"},
    {kSlotCookiesDb, "cookie"},
    {kSlotPostsDb, "postdata"},
};

Json::Value JsonText(const std::string& text) {
  return Json::Value(text.data(), text.data() + text.size());
}

}  // namespace

bool TrackNewKeys(CCollectionDB& db, const BaselineKeys& keys) {
  CDBJsonOp_MemCached list(db, db.keyset_cache(), keys.url_keys[kSlotFirstScan], kAllKeysMember);
  bool added = false;
  // Without parameters `size` stays 0 and `added` false, so nothing is saved.
  size_t size = 0;
  for (const ParamBaselineKeys& param : keys.params) {
    if (list.Insert(param.param->key, &size)) added = true;
  }
  // Tested after the whole loop: a record that takes the set from 99 to 101 keys saves neither of
  // its new ones.
  if (size > kMaxTrackedKeys) return false;
  if (added) list.Save();
  return added;
}

bool UpdateStudyState(CCollectionDB& db, const BaselineKeys& keys, QuestionableItemList& items) {
  const int64_t now = platform::NowSeconds();
  {
    CDBNode_MemCached<std::string> start(db, db.value_cache(), keys.url_keys[kSlotStartStudyTime]);
    // Only an empty value is written, so later records keep the first time.
    if (start.Value().empty() && !start.SetValue(std::to_string(now))) return false;
  }
  const std::string& page = keys.request->urlfilepath;
  if (page.empty()) return true;
  CDBNode_MemCached<std::string> mark(db, db.value_cache(), keys.url_keys[kSlotFileMark]);
  const std::string mark_text = mark.Value();
  if (mark_text.empty()) return true;
  const int32_t size = PageFileSize(page);
  // Size 0 stands for a missing or unreadable file and causes no reset. With mark "1024", a file
  // of 2048 bytes resets the baseline, while a deleted one does not.
  if (size != 0 && size != ParseFileMark(mark_text)) {
    items.push_back(QuestionableItem{2, BaselineResetText(page)});
    ResetBaseline(db, keys);
  }
  return true;
}

void ResetBaseline(CCollectionDB& db, const BaselineKeys& keys) {
  const std::string identity = UrlIdentity(*keys.request);
  // The URL keys the caller did not form (BuildReadBaselineKeys) are formed
  // here, the only place that reads them.
  std::string url_keys[kUrlSlotCount];
  for (int slot = 0; slot < kUrlSlotCount; ++slot) {
    url_keys[slot] = keys.url_keys[slot].empty() ? UrlSlotKey(identity, slot) : keys.url_keys[slot];
  }
  for (const KindList& kind : kKindLists) {
    std::map<std::string, bool> listed;
    // The lists must be read before the URL records are deleted below: they hold the names from
    // which the parameter keys are rebuilt. "id" listed under "urlquery" leads to six deletions.
    LoadKeyList(db, url_keys[kind.slot], kind.member, &listed);
    for (const auto& entry : listed) {
      for (int slot = 0; slot < kParamSlotCount; ++slot) {
        db.Delete(ParamSlotKey(identity, kind.member, entry.first, slot));
      }
    }
  }
  // Relies on slots 0 to 10 being consecutive. Slot 11 is left out because its result decides
  // whether the cached set is cleared.
  for (int slot = kSlotStartStudyTime; slot <= kSlotFileMark; ++slot) db.Delete(url_keys[slot]);
  if (db.Delete(url_keys[kSlotFirstScan])) {
    CDBJsonOp_MemCached(db, db.keyset_cache(), url_keys[kSlotFirstScan], kAllKeysMember).Clear();
  }
}

int32_t PageFileSize(const std::string& local_path) {
  const std::string utf8 = LocalToUtf8(local_path);
  if (utf8.empty()) return 0;
  boost::system::error_code error;
  const boost::filesystem::path path(utf8);
  // The overloads taking an error_code report failures through it instead of throwing.
  if (!boost::filesystem::is_regular_file(path, error) || error) return 0;
  const boost::uintmax_t size = boost::filesystem::file_size(path, error);
  if (error) return 0;
  // Sizes from 2 GiB up to just below 4 GiB come out negative: 3 GiB gives -1073741824.
  return static_cast<int32_t>(static_cast<uint32_t>(size & 0xffffffffu));
}

int32_t ParseFileMark(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) {
      // Held at 2147483648, one above INT_MAX, so that "-2147483648" still yields INT_MIN and
      // further digits cannot overflow the long long.
      value = static_cast<long long>(INT_MAX) + 1;  // saturates below
    }
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int32_t>(value);
}

std::string BaselineResetText(const std::string& urlfilepath) {
  Json::Value item(Json::objectValue);
  item["type"] = "baseline_reset";
  item["urlpath"] = JsonText(urlfilepath);
  item["why"] = "filesizeChange";
  return WriteStyledJson(item);
}
