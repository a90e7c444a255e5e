// A finding of the collection analysis, gathered per record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct QuestionableItem {
  int32_t code = 0;  // 0: high-risk finding (+100); 2: baseline reset (no score)
  std::string text;
};

using QuestionableItemList = std::vector<QuestionableItem>;
