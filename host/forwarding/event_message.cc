/*
 * Builds the subject and message id of a forwarded row and turns a received body back into the
 * row's values. Reading goes in stages: a scan bounds the nesting, the JSON parser runs behind it,
 * and the result must be an object; then table and seq are checked and the columns are walked in
 * schema order. On the way, texts regain their recorded bytes from base64 or by conversion to GBK.
 * When reading a body fails, the outputs may already be partly filled.
 */
#include "host/forwarding/event_message.h"

#include <cerrno>
#include <cstdlib>

#include <json/json.h>
#include <openssl/evp.h>

#include <exception>
#include <memory>
#include <set>

#include "host/forwarding/forward_settings.h"
#include "platform/code_page.h"

namespace host {
namespace forwarding {

namespace {

// EVP_DecodeBlock takes groups of four characters and writes three bytes for each, so the buffer
// is sized first and cut afterwards. "TQ==" decodes to 3 bytes, loses one for each '=' and leaves
// "M".
bool Base64Decode(const std::string& text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  bytes->assign(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&(*bytes)[0]),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  size_t size = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  bytes->resize(size);
  return true;
}

}  // namespace

// Counts brackets outside strings and does not check that they match; that is left to the parser.
// With limit 2, {"a":[1]} passes and {"a":[{}]} fails at its third opening bracket.
bool JsonDepthWithin(const std::string& text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and expose brackets inside it to the count.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

bool ParseJsonObject(const std::string& text, Json::Value* root) {
  // A row's body is two levels deep; a message nested deeper is no row, and
  // the parser's own limit ends in an exception rather than an answer.
  if (!JsonDepthWithin(text, kMaxJsonDepth)) return false;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  builder["stackLimit"] = kMaxJsonDepth + 1;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    // The object test matters to the callers: they look members up by name, which jsoncpp does not
    // allow on an array, a string or a number.
    return reader->parse(text.data(), text.data() + text.size(), root, &errors) && root->isObject();
  } catch (const std::exception&) {
    return false;
  }
}

const std::vector<Table>& ForwardedTables() {
  static const std::vector<Table> tables = {Table::kWebEvents,  Table::kLoginEvents,
                                            Table::kWarnings,   Table::kCloudEvents,
                                            Table::kUrlSamples, Table::kIpControls};
  return tables;
}

std::string SubjectOf(const std::string& host_id, Table table) {
  return std::string(kSubjectPrefix) + "." + host_id + "." + SchemaOf(table).name;
}

std::string MessageIdOf(const std::string& host_id, int64_t seq) {
  return host_id + ":" + std::to_string(seq);
}

bool SeqOfMessageId(const std::string& id, int64_t* seq) {
  // The last colon is the one that counts, so a colon in the host part does no harm: "a:b:42"
  // gives 42.
  const size_t colon = id.rfind(':');
  if (colon == std::string::npos || colon + 1 >= id.size()) return false;
  const char* digits = id.c_str() + colon + 1;
  // strtoll would skip blanks and take a sign, so the first character must be a digit. Clearing
  // errno lets the later test see an out-of-range number, and the end test refuses "42x".
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(digits, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *seq = value;
  return true;
}

bool ParseMessageBody(const std::string& body, std::string* host_id, Table* table,
                      std::vector<Value>* values) {
  Json::Value root;
  if (!ParseJsonObject(body, &root) || !root["table"].isString() || !root["seq"].isInt64())
    return false;
  const std::string name = root["table"].asString();
  bool known = false;
  for (Table t : AllTables()) {
    if (name == SchemaOf(t).name) {
      *table = t;
      known = true;
    }
  }
  if (!known) return false;
  *host_id = root["host_id"].isString() ? root["host_id"].asString() : "";
  std::set<std::string> gbk;
  // A body without "gbk" gives a null value here, which has no elements to loop over.
  for (const Json::Value& name : root["gbk"])
    if (name.isString()) gbk.insert(name.asString());
  const Json::Value& columns = root["columns"];
  const Json::Value& raw = root["raw"];
  values->clear();
  values->push_back(Value::Integer(root["seq"].asInt64()));
  for (const char* column : SchemaOf(*table).columns) {
    // A column that is missing, or neither an integer nor a string, becomes Null; the values keep
    // one place per schema column.
    const Json::Value& v = columns.isObject() ? columns[column] : Json::Value();
    if (v.isInt64()) {
      values->push_back(Value::Integer(v.asInt64()));
    } else if (v.isString()) {
      std::string bytes = v.asString();
      std::string original;
      // "raw" wins over "gbk", and bad base64 there fails the whole body. A text named in "gbk"
      // that cannot be converted keeps its UTF-8 bytes.
      if (raw.isObject() && raw[column].isString()) {
        if (!Base64Decode(raw[column].asString(), &original)) return false;
        bytes = original;
      } else if (gbk.count(column) != 0 && platform::Utf8ToGbk(bytes, &original)) {
        bytes = original;
      }
      values->push_back(Value::Text(bytes));
    } else {
      values->push_back(Value::Null());
    }
  }
  return true;
}

}  // namespace forwarding
}  // namespace host
