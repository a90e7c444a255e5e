// Result codes and run-log reporting.
#pragma once

#include <cstdint>

#include "frame/framework/fwbase.h"

using fwbase::ResultCode;

constexpr uint32_t kSuccessFlag = 0x80000000u;
constexpr ResultCode MakeOk(uint32_t code) { return code | kSuccessFlag; }
constexpr ResultCode MakeErr(uint32_t code) { return code & ~kSuccessFlag; }
constexpr bool IsOk(ResultCode r) { return (r & kSuccessFlag) != 0; }
constexpr bool IsFailed(ResultCode r) { return !IsOk(r); }

// The module's own code (always returned with the success flag).
constexpr ResultCode kModuleOk = 0x98280000u;
// RPC interface codes.
constexpr ResultCode kIfaceOk = 0x840C0000u;
constexpr ResultCode kIfaceNoMethod = 0x040C0001u;
constexpr ResultCode kIfaceNoParam = 0x040C0005u;
constexpr ResultCode kIfaceNoCall = 0x040C0008u;
constexpr ResultCode kIfaceNoReply = 0x040C0009u;
constexpr ResultCode kIfaceUnpackFailed = 0x040C000Au;
constexpr ResultCode kIfaceSerializeMismatch = 0x040C000Bu;
constexpr ResultCode kIfaceReplyTooLong = 0x840C000Cu;

// The only level the module reports at.
constexpr uint32_t kRunLogError = 8;

// A new text of at most 1023 characters (caller frees with delete[]), or null
// when the 1024 bytes cannot be allocated.
char* FormatLogText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes one report to the framework's run log when `level` is enabled in
// fwbase::IRunLog::ms_type_sign (nothing is formatted otherwise). `object` is
// the object the reporting operation runs on (null where there is none).
// Holds no lock; runs on any thread; never fails the caller.
void ReportToRunLog(uint32_t level, const void* object, const char* function, const char* source,
                    int line, const char* format, ...) __attribute__((format(printf, 6, 7)));
