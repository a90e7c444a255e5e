/*
 * Looks up members of a parsed JSON root and applies the text rules to them, with FindMember as
 * the shared lookup that gives null for a missing member.
 */
#include "collection/record_member_text.h"

#include <cstring>

namespace {

const Json::Value* FindMember(const Json::Value& root, const char* name) {
  // JsonCpp's find accepts only an object or null, so this test must come first; through it
  // HasNonNullMember gives false for an array root.
  if (!root.isObject()) return nullptr;
  return root.find(name, name + std::strlen(name));
}

}  // namespace

bool ReadMemberText(const Json::Value& root, const char* name, std::string* text) {
  text->clear();
  if (root.isNull()) return true;
  if (!root.isObject()) return false;
  const Json::Value* member = FindMember(root, name);
  if (member == nullptr || member->isNull()) return true;
  if (member->isBool()) {
    *text = member->asBool() ? "true" : "false";
    return true;
  }
  if (!member->isString()) return false;
  const char* begin = nullptr;
  const char* end = nullptr;
  if (member->getString(&begin, &end)) text->assign(begin, end);
  return true;
}

bool HasNonNullMember(const Json::Value& root, const char* name) {
  const Json::Value* member = FindMember(root, name);
  return member != nullptr && !member->isNull();
}
