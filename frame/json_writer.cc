// JSON writing with jsoncpp's FastWriter and StyledWriter layouts, copying the
// bytes of every string as they are.
//
// jsoncpp's own writers decode string bytes as UTF-8 and escape every byte
// above 0x7F, which turns the module's GBK texts into escapes of unrelated code
// points. The layouts themselves are small, so they are written here over
// Json::Value; numbers, booleans and null still go through jsoncpp's own
// valueToString so that they read exactly as jsoncpp writes them.
#include "frame/json_writer.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Whether any byte of `word` is below 0x20, '"' or '\\' (the bytes that are
// escaped): the "has a byte less than" and "has a zero byte" tests on words.
bool AnyEscaped(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const uint64_t quote = word ^ (kOnes * '"'), backslash = word ^ (kOnes * '\\');
  return (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
          ((backslash - kOnes) & ~backslash)) &
         kHigh;
}

// A quoted JSON string of [begin, end): '"' and '\\' escaped, the control
// bytes below 0x20 as short escapes or \u00xx (lower-case hex, as jsoncpp
// writes them), every other byte copied.
void AppendQuoted(const char* begin, const char* end, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  // Runs of bytes that need no escape are appended whole.
  const char* run = begin;
  for (const char* p = begin; p != end; ++p) {
    // Eight bytes at a time while none of them needs an escape.
    uint64_t word;
    while (end - p >= 8 && (std::memcpy(&word, p, 8), !AnyEscaped(word))) p += 8;
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(run, static_cast<size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0x0f]);
        break;
    }
  }
  out->append(run, static_cast<size_t>(end - run));
  out->push_back('"');
}

std::string Quoted(const char* begin, const char* end) {
  std::string out;
  out.reserve(static_cast<size_t>(end - begin) + 2);
  AppendQuoted(begin, end, &out);
  return out;
}

std::string QuotedString(const Json::Value& value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  // A string value without storage is the empty text.
  if (!value.getString(&begin, &end)) return "\"\"";
  return Quoted(begin, end);
}

// The text of a scalar (null, number, boolean, string) as jsoncpp writes it.
std::string ScalarText(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return "null";
    case Json::intValue:
      return Json::valueToString(value.asLargestInt());
    case Json::uintValue:
      return Json::valueToString(value.asLargestUInt());
    case Json::realValue:
      return Json::valueToString(value.asDouble());
    case Json::booleanValue:
      return Json::valueToString(value.asBool());
    case Json::stringValue:
      return QuotedString(value);
    default:
      return std::string();
  }
}

void WriteFast(const Json::Value& value, std::string* out) {
  switch (value.type()) {
    case Json::arrayValue: {
      out->push_back('[');
      const Json::ArrayIndex size = value.size();
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0) out->push_back(',');
        WriteFast(value[i], out);
      }
      out->push_back(']');
      break;
    }
    case Json::objectValue: {
      // The member map is ordered by name bytes, which is FastWriter's order.
      out->push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        // The name's bytes in place (what it.name() would copy out).
        const char* name_end = nullptr;
        const char* name = it.memberName(&name_end);
        if (name == nullptr) name = name_end = "";
        AppendQuoted(name, name_end, out);
        out->push_back(':');
        WriteFast(*it, out);
      }
      out->push_back('}');
      break;
    }
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // A string value without storage is the empty text.
      if (!value.getString(&begin, &end)) begin = end = "";
      AppendQuoted(begin, end, out);
      break;
    }
    default:
      out->append(ScalarText(value));
      break;
  }
}

// StyledWriter's layout: an object or a long array opens at the current
// position and puts each child on a line of its own, indented by three more
// spaces; an array of scalars whose one-line form stays below the right margin
// is written as "[ a, b ]".
class StyledLayout {
 public:
  std::string Write(const Json::Value& root) {
    WriteValue(root);
    document_.push_back('\n');
    return std::move(document_);
  }

 private:
  static constexpr Json::ArrayIndex kRightMargin = 74;
  static constexpr size_t kIndentSize = 3;

  void PushValue(const std::string& text) {
    if (collectChildren_) {
      childValues_.push_back(text);
    } else {
      document_ += text;
    }
  }

  // Starts a new line at the current indentation unless the document already
  // stands right after an indentation.
  void WriteIndent() {
    if (!document_.empty()) {
      const char last = document_.back();
      if (last == ' ') return;
      if (last != '\n') document_.push_back('\n');
    }
    document_ += indent_;
  }

  void WriteWithIndent(const std::string& text) {
    WriteIndent();
    document_ += text;
  }

  void WriteValue(const Json::Value& value) {
    switch (value.type()) {
      case Json::arrayValue:
        WriteArray(value);
        break;
      case Json::objectValue: {
        if (value.empty()) {
          PushValue("{}");
          break;
        }
        WriteWithIndent("{");
        indent_.append(kIndentSize, ' ');
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
          if (!first) document_.push_back(',');
          first = false;
          const std::string name = it.name();
          WriteWithIndent(Quoted(name.data(), name.data() + name.size()));
          document_ += " : ";
          WriteValue(*it);
        }
        indent_.resize(indent_.size() - kIndentSize);
        WriteWithIndent("}");
        break;
      }
      default:
        PushValue(ScalarText(value));
        break;
    }
  }

  void WriteArray(const Json::Value& value) {
    const Json::ArrayIndex size = value.size();
    if (size == 0) {
      PushValue("[]");
      return;
    }
    if (!IsMultilineArray(value)) {
      document_ += "[ ";
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0) document_ += ", ";
        document_ += childValues_[i];
      }
      document_ += " ]";
      return;
    }
    WriteWithIndent("[");
    indent_.append(kIndentSize, ' ');
    // Children already rendered by IsMultilineArray (all scalars) are reused;
    // otherwise each child is written in place. Taken by value: writing a
    // child may refill childValues_.
    const std::vector<std::string> rendered = std::move(childValues_);
    childValues_.clear();
    for (Json::ArrayIndex i = 0; i < size; ++i) {
      if (i > 0) document_.push_back(',');
      if (!rendered.empty()) {
        WriteWithIndent(rendered[i]);
      } else {
        WriteIndent();
        WriteValue(value[i]);
      }
    }
    indent_.resize(indent_.size() - kIndentSize);
    WriteWithIndent("]");
  }

  // Multi-line when the array is long, holds a non-empty array or object, or
  // its one-line form would reach the right margin. Leaves the rendered
  // children in childValues_ when it got as far as rendering them.
  bool IsMultilineArray(const Json::Value& value) {
    const Json::ArrayIndex size = value.size();
    bool multiline = size * 3 >= kRightMargin;
    childValues_.clear();
    for (Json::ArrayIndex i = 0; i < size && !multiline; ++i) {
      const Json::Value& child = value[i];
      multiline = (child.isArray() || child.isObject()) && !child.empty();
    }
    if (!multiline) {
      childValues_.reserve(size);
      collectChildren_ = true;
      Json::ArrayIndex lineLength = 4 + (size - 1) * 2;  // "[ " + ", " * (n-1) + " ]"
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        WriteValue(value[i]);
        lineLength += static_cast<Json::ArrayIndex>(childValues_[i].length());
      }
      collectChildren_ = false;
      multiline = lineLength >= kRightMargin;
    }
    return multiline;
  }

  std::string document_;
  std::string indent_;
  std::vector<std::string> childValues_;
  bool collectChildren_ = false;
};

}  // namespace

void AppendJsonString(std::string_view text, std::string* out) {
  AppendQuoted(text.data(), text.data() + text.size(), out);
}

std::string WriteFastJson(const Json::Value& value) {
  std::string out;
  out.reserve(256);
  WriteFast(value, &out);
  out.push_back('\n');
  return out;
}

std::string WriteStyledJson(const Json::Value& value) { return StyledLayout().Write(value); }

void AppendJsonString(const char* begin, const char* end, std::string* out) {
  AppendQuoted(begin, end, out);
}
