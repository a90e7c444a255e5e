/*
 * Turns one nginx access-log line, JSON or combined, into an AccessRequest and, when it names a
 * path, into a collection record. ReadAccessLine picks the reader, which fills the fields and
 * hands back the raw request line; ReadRequestLine then supplies a method or target still missing,
 * and the addresses are worked out from the peer and the forwarded-for text. Only a target
 * starting with '/' counts as a request, and ConvertAccessLine writes a record for those alone.
 */
#include "feeds/web/access_record.h"

#include <cstring>

#include <simdjson.h>

#include "feeds/web/audit_record.h"
#include "feeds/web/json_document.h"
#include "feeds/web/record_text.h"
#include "platform/local_time.h"

namespace webfeed {
namespace {

// Each listed member may be absent or null, but any other value must be a string: a bare number
// for "server_port" rejects the whole line. `fields` may be partly filled when this returns false.
bool ReadJsonLine(std::string_view line, AccessRequest* fields, std::string* request_line,
                  std::string* msec) {
  simdjson::dom::element root;
  simdjson::dom::object object;
  if (!ParseJsonDocument(line, &root) || root.get_object().get(object) != simdjson::SUCCESS) {
    return false;
  }
  const struct {
    const char* name;
    std::string* field;
  } members[] = {
      {"remote_addr", &fields->remote_addr},
      {"x_forwarded_for", &fields->x_forwarded_for},
      {"host", &fields->host},
      {"server_name", &fields->server_name},
      {"server_port", &fields->server_port},
      {"time", msec},
      {"request", request_line},
      {"method", &fields->method},
      {"request_uri", &fields->request_uri},
      {"request_filename", &fields->request_filename},
      {"user_agent", &fields->user_agent},
      {"referer", &fields->referer},
      {"cookie", &fields->cookie},
      {"request_body", &fields->request_body},
  };
  for (const auto& member : members) {
    simdjson::dom::element value;
    if (object.at_key(member.name).get(value) != simdjson::SUCCESS || value.is_null()) continue;
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) return false;
    // Copied, because a simdjson string view points into its parser's buffer and does not outlive
    // the document.
    member.field->assign(text.data(), text.size());
  }
  // A line of nginx's, not just any object.
  return object.at_key("remote_addr").error() == simdjson::SUCCESS || !fields->request_uri.empty();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted field of a combined line at `*pos` ('"' ... '"', nginx's \xHH
// escapes undone); `*pos` ends after the closing quote and one space. "-" is
// nginx's mark of an empty header.
bool ReadQuoted(std::string_view line, size_t* pos, std::string* out) {
  if (*pos >= line.size() || line[*pos] != '"') return false;
  out->clear();
  size_t i = *pos + 1;
  for (; i < line.size() && line[i] != '"'; ++i) {
    int high, low;
    // An escape is undone only when both hex digits are there; otherwise the backslash is kept as
    // an ordinary character. "\x22" becomes a quote (2 * 16 + 2 = 34) without ending the field,
    // since the loop steps past all four characters.
    if (line[i] == '\\' && i + 3 < line.size() && line[i + 1] == 'x' &&
        (high = HexDigit(line[i + 2])) >= 0 && (low = HexDigit(line[i + 3])) >= 0) {
      out->push_back(static_cast<char>(high * 16 + low));
      i += 3;
    } else {
      out->push_back(line[i]);
    }
  }
  // No closing quote was found, as in a line cut short; `*pos` stays where it was.
  if (i >= line.size()) return false;
  *pos = i + 1;
  if (*pos < line.size() && line[*pos] == ' ') ++*pos;
  if (*out == "-") out->clear();
  return true;
}

// A field up to the next space; `*pos` ends after it.
bool ReadWord(std::string_view line, size_t* pos, std::string_view* out) {
  const size_t end = line.find(' ', *pos);
  if (end == std::string_view::npos || end == *pos) return false;
  *out = line.substr(*pos, end - *pos);
  *pos = end + 1;
  return true;
}

// Reads 1 to `digits` decimal digits at `*pos` (exactly `digits` when `exact`).
bool ReadNumber(std::string_view text, size_t* pos, size_t digits, bool exact, int64_t* value) {
  size_t end = *pos;
  int64_t number = 0;
  // Stops after `digits` digits without failing when more follow, so the caller must check what
  // stands at `*pos`.
  while (end < text.size() && end - *pos < digits && text[end] >= '0' && text[end] <= '9') {
    number = number * 10 + (text[end++] - '0');
  }
  if (end == *pos || (exact && end - *pos != digits)) return false;
  *pos = end;
  *value = number;
  return true;
}

// The `count` decimal digits at `at` of `text`; -1 when they are not all
// digits.
int64_t FixedDigits(std::string_view text, size_t at, size_t count) {
  int64_t number = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
    number = number * 10 + (text[i] - '0');
  }
  return number;
}

// $time_local, "23/Dec/2026:20:43:54 +0000", in milliseconds since 1970 UTC.
bool ParseTimeLocal(std::string_view text, int64_t* ms) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (text.size() != 26 || text[2] != '/' || text[6] != '/' || text[11] != ':' || text[14] != ':' ||
      text[17] != ':' || text[20] != ' ' || (text[21] != '+' && text[21] != '-')) {
    return false;
  }
  int64_t month = 0;
  while (month < 12 && text.substr(3, 3) != std::string_view(kMonths + 3 * month, 3)) ++month;
  const int64_t day = FixedDigits(text, 0, 2), year = FixedDigits(text, 7, 4),
                hour = FixedDigits(text, 12, 2), minute = FixedDigits(text, 15, 2),
                second = FixedDigits(text, 18, 2), zone = FixedDigits(text, 22, 4);
  // FixedDigits answers -1 for a non-digit, so the lower bounds also catch malformed numbers;
  // month 12 means no name matched.
  if (month == 12 || day < 1 || day > 31 || year < 0 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60 || zone < 0) {
    return false;
  }
  // The zone is hhmm, not a plain count: "+0130" is read as 130 and becomes (1 * 60 + 30) * 60 =
  // 5400 seconds, subtracted below to reach UTC.
  const int64_t offset = (zone / 100 * 60 + zone % 100) * 60 * (text[21] == '-' ? -1 : 1);
  *ms =
      ((((platform::DaysFromCivil(year, month + 1, day) * 24 + hour) * 60 + minute) * 60 + second) -
       offset) *
      1000;
  return true;
}

// $msec, "1767213834.123", in milliseconds.
bool ParseMsec(std::string_view text, int64_t* ms) {
  size_t pos = 0;
  int64_t seconds = 0, fraction = 0;
  // Twelve digits at most keep the product by 1000 inside 64 bits. A dot and exactly three digits
  // must end the text: in "1767213834.123" pos is 10, and 10 + 4 is the length. `++pos` steps over
  // the dot only after it was checked.
  if (!ReadNumber(text, &pos, 12, false, &seconds) || pos + 4 != text.size() || text[pos] != '.' ||
      !ReadNumber(text, &++pos, 3, true, &fraction)) {
    return false;
  }
  *ms = seconds * 1000 + fraction;
  return true;
}

// Must equal the length ParseTimeLocal demands, since ReadCombinedLine cuts out exactly this many
// bytes for it.
constexpr size_t kTimeLocalBytes = 26;  // "23/Dec/2026:20:43:54 +0000"

bool ReadCombinedLine(std::string_view line, AccessRequest* fields, std::string* request) {
  size_t pos = 0;
  std::string_view address, ignored;
  if (!ReadWord(line, &pos, &address)) return false;
  fields->remote_addr = std::string(address);
  // The first quote opens the request: "... [TIME] \"".
  const size_t quote = line.find('"', pos);
  // The time is found by counting back from the quote, so a user name with spaces before it does
  // not matter: '[' sits 26 + 3 = 29 bytes before the quote. The distance test must stay first, or
  // the unsigned subtractions could wrap.
  if (quote == std::string_view::npos || quote < pos + kTimeLocalBytes + 3 ||
      line.substr(quote - 2, 2) != "] " || line[quote - kTimeLocalBytes - 3] != '[' ||
      !ParseTimeLocal(line.substr(quote - kTimeLocalBytes - 2, kTimeLocalBytes),
                      &fields->time_ms)) {
    return false;
  }
  pos = quote;
  // The two skipped words are the status and the byte count. Text after the user agent is ignored,
  // so a format that appends fields still reads.
  return ReadQuoted(line, &pos, request) && ReadWord(line, &pos, &ignored) &&
         ReadWord(line, &pos, &ignored) && ReadQuoted(line, &pos, &fields->referer) &&
         ReadQuoted(line, &pos, &fields->user_agent);
}

// "METHOD TARGET PROTOCOL": nginx logs what the client sent, which may be
// anything for a request it refused. Fills what is missing of the method
// and the target.
void ReadRequestLine(const std::string& request, AccessRequest* fields) {
  const size_t first = request.find(' ');
  if (first == std::string::npos || first == 0) return;
  const size_t second = request.find(' ', first + 1);
  if (fields->method.empty()) fields->method = request.substr(0, first);
  if (fields->request_uri.empty()) {
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 10 - 3 - 1 = 6
    // characters from index 4. Without a second space, all the remaining text is the target.
    fields->request_uri = request.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }
}

}  // namespace

bool ParseAccessFormat(const std::string& text, AccessFormat* format) {
  if (text == "json") {
    *format = AccessFormat::kJson;
  } else if (text == "combined") {
    *format = AccessFormat::kCombined;
  } else {
    return false;
  }
  return true;
}

AccessRead ReadAccessLine(std::string_view line, AccessFormat format,
                          const AddressPrefixes& trusted, AccessRequest* request) {
  *request = AccessRequest();
  std::string request_line, msec;
  if (format == AccessFormat::kJson) {
    if (!ReadJsonLine(line, request, &request_line, &msec)) return AccessRead::kBad;
    // A JSON line with a missing or malformed time is still used, with -1 as its time, whereas a
    // combined line with a bad time is refused.
    if (!ParseMsec(msec, &request->time_ms)) request->time_ms = -1;
  } else if (!ReadCombinedLine(line, request, &request_line)) {
    return AccessRead::kBad;
  }
  // Must run before the target test below, since a combined line carries its target only in the
  // request line.
  ReadRequestLine(request_line, request);
  request->addresses = AddressesOf(request->remote_addr, request->x_forwarded_for, trusted);
  // A target such as "*" or "host:443" gives kNoTarget; the request is filled in all the same.
  return !request->request_uri.empty() && request->request_uri[0] == '/' ? AccessRead::kRequest
                                                                         : AccessRead::kNoTarget;
}

std::string CollectionRecordOf(const AccessRequest& request, std::string_view hostname) {
  const size_t question = request.request_uri.find('?');
  // "/a?b=1" splits into url "/a" and query "b=1". With no '?', `question` is npos and the url's
  // substr(0, npos) below yields the whole target.
  const std::string_view query = question == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(request.request_uri).substr(question + 1);
  RecordWriter out;
  out.Text("user", "", kMaxTextBytes);
  out.Text("process", "nginx", kMaxTextBytes);
  out.Text("ip", request.addresses.client, kMaxTextBytes);
  out.Text("peerip", request.remote_addr, kMaxTextBytes);
  out.Text("urlfilepath", request.request_filename, kMaxTextBytes);
  out.Text("hostname", hostname, kMaxTextBytes);
  out.Text("url", std::string_view(request.request_uri).substr(0, question), kMaxTextBytes);
  out.Text("method", request.method, kMaxTextBytes);
  out.Text("port", request.server_port, kMaxTextBytes);
  out.Text("useragent", request.user_agent, kMaxTextBytes);
  out.Text("referer", request.referer, kMaxTextBytes);
  out.Text("xforwarded", request.x_forwarded_for, kMaxTextBytes);
  out.Text("query", query, kMaxParamTextBytes);
  out.Text("postdata", request.request_body, kMaxParamTextBytes);
  out.Text("cookie", request.cookie, kMaxParamTextBytes);
  return out.Finish();
}

bool ConvertAccessLine(const std::string& line, AccessFormat format, std::string* record,
                       const AddressPrefixes& trusted) {
  AccessRequest request;
  // Unreadable lines and those without a path both end here, with `*record` untouched.
  if (ReadAccessLine(line, format, trusted, &request) != AccessRead::kRequest) return false;
  *record = CollectionRecordOf(request, request.host);
  return true;
}

}  // namespace webfeed
