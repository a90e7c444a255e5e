// JSON writing shared by every subsystem. The module's texts are GBK byte
// strings: jsoncpp's own writers would escape every byte above 0x7F, so these
// produce jsoncpp's FastWriter and StyledWriter layouts with the bytes of every
// string copied unchanged (only '"', '\\' and control bytes are escaped).
//
// Reading is frame/json_reader.h's.
#pragma once

#include <string>
#include <string_view>

#include <json/json.h>

// `text` as a quoted JSON string, its bytes copied as the writers below copy
// them, appended to `*out`.
void AppendJsonString(std::string_view text, std::string* out);

// FastWriter layout: one line, no spaces, members in ascending byte order, a
// line feed at the end.
std::string WriteFastJson(const Json::Value& value);

// Appends [begin, end) as a quoted JSON string as both layouts write it: '"'
// and '\\' escaped, control bytes as jsoncpp escapes them, every other byte
// unchanged. For texts of a fixed layout written without a Json::Value.
void AppendJsonString(const char* begin, const char* end, std::string* out);
inline void AppendJsonString(const std::string& text, std::string* out) {
  AppendJsonString(text.data(), text.data() + text.size(), out);
}

// StyledWriter layout: three-space indentation, `"name" : value`, members in
// ascending order, a line feed at the end.
std::string WriteStyledJson(const Json::Value& value);
