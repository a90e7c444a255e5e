/*
 * Converts one nginx access-log line, in JSON or combined format, into a collection record. A
 * reader for each format fills the same set of text fields, and a single writer then turns them
 * into the record, so both formats yield the same members in the same order. Fields the format
 * lacks stay empty. Nothing is kept between lines, and the output string is assigned only after
 * the whole line has been read.
 */
#include "feeds/web/access_record.h"

#include <cstring>

#include <simdjson.h>

#include "feeds/web/audit_record.h"
#include "feeds/web/json_document.h"
#include "feeds/web/record_text.h"

namespace webfeed {
namespace {

// The request's texts as both formats give them, in UTF-8 (or raw bytes).
struct AccessFields {
  std::string remote_addr, x_forwarded_for, host, server_port, method, request_uri,
      request_filename, user_agent, referer, cookie, request_body;
};

// A missing or null member leaves its field empty, while a member of another type rejects the
// line. Only the request target is required.
bool ReadJsonLine(const std::string& line, AccessFields* fields) {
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
      {"server_port", &fields->server_port},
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
    // The text is a view into the parsed document, so it is copied to let the fields outlive it.
    member.field->assign(text.data(), text.size());
  }
  return !fields->request_uri.empty();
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
bool ReadQuoted(const std::string& line, size_t* pos, std::string* out) {
  // A failure leaves `*pos` where it was, but `*out` may already hold part of the text.
  if (*pos >= line.size() || line[*pos] != '"') return false;
  out->clear();
  size_t i = *pos + 1;
  for (; i < line.size() && line[i] != '"'; ++i) {
    int high, low;
    // The escape \x22 becomes 2 * 16 + 2 = 34, a double quote, which is why only a bare quote ends
    // the field. A backslash without "x" and two hex digits after it is kept as it stands.
    if (line[i] == '\\' && i + 3 < line.size() && line[i + 1] == 'x' &&
        (high = HexDigit(line[i + 2])) >= 0 && (low = HexDigit(line[i + 3])) >= 0) {
      out->push_back(static_cast<char>(high * 16 + low));
      i += 3;
    } else {
      out->push_back(line[i]);
    }
  }
  // The line ended before the closing quote.
  if (i >= line.size()) return false;
  *pos = i + 1;
  // The space is optional because the last quoted field may end the line.
  if (*pos < line.size() && line[*pos] == ' ') ++*pos;
  if (*out == "-") out->clear();
  return true;
}

// A field up to the next space; `*pos` ends after it.
bool ReadWord(const std::string& line, size_t* pos, std::string* out) {
  // The space is required, so this cannot read the last field of a line; two spaces in a row make
  // an empty word and fail.
  const size_t end = line.find(' ', *pos);
  if (end == std::string::npos || end == *pos) return false;
  *out = line.substr(*pos, end - *pos);
  *pos = end + 1;
  return true;
}

bool ReadCombinedLine(const std::string& line, AccessFields* fields) {
  size_t pos = 0;
  std::string ignored, request;
  if (!ReadWord(line, &pos, &fields->remote_addr) || !ReadWord(line, &pos, &ignored) ||
      !ReadWord(line, &pos, &ignored)) {  // "-" and $remote_user
    return false;
  }
  // The bracketed time holds a space before its zone, so it is skipped up to "] " and not read as
  // a word. The time itself is not used.
  const size_t time_end = line.find("] ", pos);
  if (pos >= line.size() || line[pos] != '[' || time_end == std::string::npos) return false;
  pos = time_end + 2;
  // The two words skipped here are the status and the body size. Text after the user agent is
  // ignored.
  if (!ReadQuoted(line, &pos, &request) || !ReadWord(line, &pos, &ignored) ||
      !ReadWord(line, &pos, &ignored) || !ReadQuoted(line, &pos, &fields->referer) ||
      !ReadQuoted(line, &pos, &fields->user_agent)) {
    return false;
  }
  // "METHOD TARGET PROTOCOL"; nginx logs what the client sent, which may be
  // anything for a request it refused.
  const size_t first = request.find(' ');
  if (first == std::string::npos || first == 0) return false;
  // Without a second space there is no protocol, and the target runs to the end: "GET /a" gives
  // "/a".
  const size_t second = request.find(' ', first + 1);
  fields->method = request.substr(0, first);
  fields->request_uri = request.substr(
      first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  // Only a target that is a path is accepted, so "*" or a full URL is refused here; the JSON
  // reader asks only that it not be empty.
  return !fields->request_uri.empty() && fields->request_uri[0] == '/';
}

}  // namespace

// Names match exactly, and an unknown one leaves `*format` unchanged.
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

bool ConvertAccessLine(const std::string& line, AccessFormat format, std::string* record) {
  AccessFields fields;
  const bool read =
      format == AccessFormat::kJson ? ReadJsonLine(line, &fields) : ReadCombinedLine(line, &fields);
  if (!read) return false;
  const ClientAddresses addresses = AddressesOf(fields.remote_addr, fields.x_forwarded_for);
  const size_t question = fields.request_uri.find('?');
  // The substr is taken on a string_view because std::string::substr would return a temporary and
  // leave `query` dangling. "/a?x=1?y" splits into "/a" and "x=1?y"; with no question mark the
  // query is empty.
  const std::string_view query = question == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(fields.request_uri).substr(question + 1);

  RecordWriter out;
  out.Text("user", "", kMaxTextBytes);
  out.Text("process", "nginx", kMaxTextBytes);
  // The chosen client goes into "ip", while "peerip" keeps the connected address as logged, even
  // when the two are equal.
  out.Text("ip", addresses.client, kMaxTextBytes);
  out.Text("peerip", fields.remote_addr, kMaxTextBytes);
  out.Text("urlfilepath", fields.request_filename, kMaxTextBytes);
  out.Text("hostname", fields.host, kMaxTextBytes);
  // When there is no question mark, `question` is npos and substr keeps the whole target.
  out.Text("url", std::string_view(fields.request_uri).substr(0, question), kMaxTextBytes);
  out.Text("method", fields.method, kMaxTextBytes);
  out.Text("port", fields.server_port, kMaxTextBytes);
  out.Text("useragent", fields.user_agent, kMaxTextBytes);
  out.Text("referer", fields.referer, kMaxTextBytes);
  out.Text("xforwarded", fields.x_forwarded_for, kMaxTextBytes);
  // These three carry request parameters and get the larger limit.
  out.Text("query", query, kMaxParamTextBytes);
  out.Text("postdata", fields.request_body, kMaxParamTextBytes);
  out.Text("cookie", fields.cookie, kMaxParamTextBytes);
  *record = out.Finish();
  return true;
}

}  // namespace webfeed
