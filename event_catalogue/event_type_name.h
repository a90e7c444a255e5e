// The event type catalogue: event class and type -> English key or Chinese
// display name (GBK). Constant tables; any thread.
#pragma once

#include <cstdint>
#include <string>

constexpr int32_t kEventClassLogin = 20;
constexpr int32_t kEventClassWeb = 30;

// The display name (`display` true) or the English key; "未定义此类型" (GBK)
// for a pair without a name, in both modes.
std::string EventTypeName(int32_t eventClass, int32_t eventType, bool display);
