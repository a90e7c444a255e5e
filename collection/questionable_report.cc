#include "collection/questionable_report.h"

#include <json/json.h>

#include "collection/record_member_text.h"
#include "event_catalogue/event_type_name.h"
#include "frame/json_reader.h"
#include "frame/json_writer.h"
#include "platform/local_time.h"

namespace {

// Adds key=value& for every parameter of the kinds, in list order, and drops
// the final "&".
void AppendPair(std::string& out, const RequestParam& param) {
  // Even an empty key and value leave "=&", so any text built by these calls ends with the "&"
  // that BuildCollectionEvent removes.
  out.append(param.key).append(1, '=').append(param.value).append(1, '&');
}

int64_t ItemEffect(int32_t code) { return code == 0 ? 100 : 0; }

}  // namespace

void AddQuestionableItem(QuestionableItemList* bound, int32_t code, const std::string& text) {
  if (bound == nullptr) return;
  bound->push_back(QuestionableItem{code, text});
}

bool BuildQuestionableReport(const QuestionableItemList* bound, std::string* report) {
  if (bound == nullptr) return false;
  int64_t value = 0;
  int64_t last_listed = 0;
  int64_t listed_count = 0;
  std::string listed;
  for (const QuestionableItem& item : *bound) {
    value += ItemEffect(item.code);
    // Compares the running total with the total at the last listed item, which skips items of no
    // effect. Codes 0, 2, 0 give totals 100, 100, 200: the first and third texts are listed, with
    // a count of 2 and a value of 200.
    if (value != last_listed) {
      ++listed_count;
      listed.append(item.text).append(1, ',');
      last_listed = value;
    }
  }
  // Must come before pop_back, which is undefined on an empty string; a list holding only code 2
  // items ends here.
  if (listed.empty()) return false;
  listed.pop_back();
  if (value < kReportThreshold) return false;
  std::string text = "{\n \"Array\" : [";
  text.append(listed);
  text.append("],\n\"ArrayCount\" : ").append(std::to_string(listed_count));
  text.append(",\n\"QuestionableValue\" : ").append(std::to_string(value));
  text.append("\n}");
  report->swap(text);
  return true;
}

std::string BuildCollectionEvent(const CollectionRequest& request, const std::string& extra,
                                 uint32_t localTimestamp) {
  // The FastWriter layout of the event, written directly: members in
  // ascending byte order at every level, "cookie" and "queryString" only when
  // not empty, a line feed at the end.
  std::string query;
  std::string cookie;
  for (const RequestParam& param : request.params) {
    // Query and body parameters share one string in list order, and other kinds are left out: a=1
    // (urlquery), s=9 (cookie), b=2 (postdata) give "a=1&b=2" and "s=9".
    if (param.kind == "urlquery" || param.kind == "postdata") {
      AppendPair(query, param);
    } else if (param.kind == "cookie") {
      AppendPair(cookie, param);
    }
  }
  if (!query.empty()) query.pop_back();
  if (!cookie.empty()) cookie.pop_back();

  std::string out;
  out.reserve(512 + extra.size() + query.size() + cookie.size() + request.url.size() +
              request.useragent.size() + request.referer.size());
  // `name` is written raw and carries the punctuation around the member name; only `text` goes
  // through AppendJsonString, so the literals below must keep commas and braces balanced.
  const auto member = [&out](const char* name, const std::string& text) {
    out.append(name);
    AppendJsonString(text, &out);
  };
  out.append("{\"eventId\":0,\"http\":{");
  // "cookie" sorts first in "http" and may be absent, so it brings its own trailing comma; "host"
  // then starts without one and the later members lead with theirs.
  if (!cookie.empty()) {
    member("\"cookie\":", cookie);
    out.push_back(',');
  }
  member("\"host\":", request.hostname);
  member(",\"method\":", request.method);
  member(",\"proxy_ip\":", request.peerip);
  if (!query.empty()) member(",\"queryString\":", query);
  member(",\"referer\":", request.referer);
  member(",\"url\":", request.url);
  member(",\"userAgent\":", request.useragent);
  member(",\"x_forwarded\":", request.xforwarded);
  member("},\"ip\":", request.ip);
  out.append(",\"localTimestamp\":").append(std::to_string(localTimestamp));
  member(",\"operation\":", EventTypeName(kEventClassWeb, 25, false));
  member(",\"operationExtra\":", extra);
  out.append(",\"result\":1");
  member(",\"subject\":{\"process\":", request.process);
  out.append(",\"type\":\"web\"");
  member(",\"user\":", request.user);
  member(",\"webPagePhysicalPath\":", request.urlfilepath);
  out.append("}}\n");
  return out;
}

bool SendCollectionEvent(fwbase::ICloudCenter* output, const CollectionRequest& request,
                         const std::string& extra) {
  const uint32_t now = static_cast<uint32_t>(platform::NowSeconds());
  const std::string text = BuildCollectionEvent(request, extra, now);
  if (output == nullptr) return false;
  return output->SendEventText(text);
}

namespace {

// The sample's address (hostname, ":" + port when the host has no ":", url,
// "?" + query when present) and the call; false with no output object.
bool SendUrlSample(fwbase::ICloudCenter* output, const std::string& hostname,
                   const std::string& port, const std::string& url, const std::string* query,
                   const std::string& method, const std::string& body) {
  if (output == nullptr) return false;
  std::string address = hostname;
  if (address.find(':') == std::string::npos) address.append(1, ':').append(port);
  address.append(url);
  // The pointer tells an absent query from an empty one: host "a.b", port "80" and url "/x" give
  // "a.b:80/x" for null but "a.b:80/x?" for an empty query.
  if (query != nullptr) address.append(1, '?').append(*query);
  return output->SendUrlSample(address, method, body);
}

}  // namespace

bool NotifyNewKeys(fwbase::ICloudCenter* output, const std::string& recordText) {
  Json::Value root;
  if (!ParseJsonLenient(recordText.data(), recordText.data() + recordText.size(), &root)) {
    return false;
  }
  std::string hostname;
  std::string port;
  std::string url;
  std::string query;
  if (!ReadMemberText(root, "hostname", &hostname)) return false;
  // The port is read only when SendUrlSample will use it, so a port that is not text, such as a
  // JSON number, fails the record only if the host has no ":".
  if (hostname.find(':') == std::string::npos && !ReadMemberText(root, "port", &port)) {
    return false;
  }
  if (!ReadMemberText(root, "url", &url)) return false;
  const bool has_query = HasNonNullMember(root, "query");
  if (has_query && !ReadMemberText(root, "query", &query)) return false;
  std::string body;
  if (HasNonNullMember(root, "postdata") && !ReadMemberText(root, "postdata", &body)) {
    return false;
  }
  std::string method;
  if (!ReadMemberText(root, "method", &method)) return false;
  return SendUrlSample(output, hostname, port, url, has_query ? &query : nullptr, method, body);
}

bool NotifyNewKeys(fwbase::ICloudCenter* output, const CollectionRequest& request) {
  return SendUrlSample(output, request.hostname, request.port, request.url,
                       request.has_query ? &request.query : nullptr, request.method,
                       request.postdata);
}
