// The framework's 32-bit result value and its success bit, for every layer:
// the framework layer itself, the module, the host and the tools.
#pragma once

#include <cstdint>

namespace fwbase {

// Bit 31 set means success; the other bits carry a code.
using ResultCode = uint32_t;

constexpr uint32_t kSuccessFlag = 0x80000000u;
// Success with no code of its own.
constexpr ResultCode kSucceeded = kSuccessFlag;

constexpr ResultCode MakeOk(uint32_t code) { return code | kSuccessFlag; }
constexpr ResultCode MakeErr(uint32_t code) { return code & ~kSuccessFlag; }
constexpr bool IsOk(ResultCode r) { return (r & kSuccessFlag) != 0; }
constexpr bool IsFailed(ResultCode r) { return !IsOk(r); }

}  // namespace fwbase
