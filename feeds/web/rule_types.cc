/*
 * Maps a rule to its web type by table lookup: the family number decides first, and the tags count
 * only when no family range holds the rule.
 */
#include "feeds/web/rule_types.h"

namespace webfeed {
namespace {

struct FamilyType {
  // Both ends are inclusive, so {931, 934, 6} covers four families.
  long first, last;  // family numbers: rule id / 1000
  int type;
};

// Core Rule Set families (rule id / 1000); -1: scoring only.
constexpr FamilyType kFamilies[] = {
    {200, 200, 11},                  // request body checks of ModSecurity's recommended settings
    {901, 901, -1}, {905, 905, -1},  // initialisation, common exceptions
    {910, 910, 26}, {911, 911, 11}, {912, 912, 0},  {913, 913, 26}, {920, 922, 11},
    {930, 930, 10}, {931, 934, 6},  {941, 941, 9},  {942, 942, 8},  {943, 944, 6},
    {949, 949, -1}, {950, 954, 12}, {959, 959, -1}, {980, 980, -1},
};

struct TagType {
  const char* tag;
  int type;
};

constexpr TagType kTags[] = {
    {"attack-reputation-scanner", 26},
    {"attack-reputation-crawler", 26},
    {"attack-reputation-scripting", 26},
    {"attack-reputation-ip", 26},
    {"attack-protocol", 11},
    {"attack-multipart-header", 11},
    {"attack-dos", 0},
    {"attack-lfi", 10},
    {"attack-rfi", 6},
    {"attack-rce", 6},
    {"attack-injection-php", 6},
    {"attack-injection-nodejs", 6},
    {"attack-fixation", 6},
    {"attack-xss", 9},
    {"attack-sqli", 8},
    {"attack-disclosure", 12},
};

}  // namespace

int WebTypeOfRule(long rule_id, const std::vector<std::string_view>& tags) {
  // Integer division drops the last three digits: 942100 gives 942, hence type 8.
  const long family = rule_id / 1000;
  for (const FamilyType& f : kFamilies) {
    if (family >= f.first && family <= f.last) return f.type;
  }
  // Tags must match exactly, and the rule's own tag order decides: "attack-xss" before
  // "attack-sqli" gives 9. A scoring rule has already returned -1, whatever its tags.
  for (std::string_view tag : tags) {
    for (const TagType& t : kTags) {
      if (tag == t.tag) return t.type;
    }
  }
  return kHttpKeyType;
}

}  // namespace webfeed
