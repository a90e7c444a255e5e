#include "feeds/web/json_document.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace webfeed {
namespace {

struct Reader {
  simdjson::dom::parser parser;
  std::string padded;  // the text and simdjson's padding, reused
};

Reader& ThreadReader() {
  thread_local Reader reader;
  return reader;
}

simdjson::error_code ParsePadded(Reader& reader, std::string_view text,
                                 simdjson::dom::element* root) {
  reader.padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(&reader.padded[0], text.data(), text.size());
  return reader.parser.parse(reader.padded.data(), text.size(), false).get(*root);
}

// `text` with every invalid UTF-8 sequence (overlong forms, surrogates,
// values above U+10FFFF, cut-off sequences) replaced by U+FFFD; a sequence
// ends at the byte that broke it. U+FFFD is not in GBK, so it becomes "?"
// in the records, and unlike a "?" written here it cannot be taken for the
// query's separator.
std::string RepairedUtf8(std::string_view text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    size_t length = 0;
    uint32_t code = 0, least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07, least = 0x10000;
    }
    size_t j = i + 1;
    bool good = length != 0;
    for (; good && j < i + length; ++j) {
      if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) {
        good = false;
        break;
      }
      code = (code << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
    }
    good = good && code >= least && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (good) {
      out.append(text.data() + i, length);
      i += length;
    } else {
      out.append(kReplacement, 3);
      i = std::max(j, i + 1);
    }
  }
  return out;
}

}  // namespace

bool ParseJsonDocument(std::string_view text, simdjson::dom::element* root) {
  Reader& reader = ThreadReader();
  const simdjson::error_code error = ParsePadded(reader, text, root);
  if (error != simdjson::UTF8_ERROR) return error == simdjson::SUCCESS;
  // JSON's own characters are ASCII and stay as they are.
  return ParsePadded(reader, RepairedUtf8(text), root) == simdjson::SUCCESS;
}

std::string_view StringMember(JsonValue object, std::string_view name) {
  std::string_view text;
  if (object.at_key(name).get_string().get(text) != simdjson::SUCCESS) return std::string_view();
  return text;
}

std::string_view StringMemberAnyCase(JsonValue object, std::string_view name) {
  std::string_view text;
  if (object.at_key_case_insensitive(name).get_string().get(text) != simdjson::SUCCESS) {
    return std::string_view();
  }
  return text;
}

bool NumberValue(JsonValue value, long* number) {
  int64_t whole = 0;
  if (value.get_int64().get(whole) == simdjson::SUCCESS) {
    *number = static_cast<long>(whole);
    return true;
  }
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS || text.empty() || text.size() > 18) {
    return false;
  }
  long parsed = 0;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    parsed = parsed * 10 + (text[i] - '0');
  }
  *number = text[0] == '-' ? -parsed : parsed;
  return true;
}

}  // namespace webfeed
