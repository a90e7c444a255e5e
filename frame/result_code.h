// Result codes and run-log reporting.
#pragma once

#include <cstdint>

#include "frame/framework/fwbase.h"

// The success bit and its helpers live in the framework layer
// (frame/framework/result.h) so that every layer shares them.
using fwbase::IsFailed;
using fwbase::IsOk;
using fwbase::kSuccessFlag;
using fwbase::MakeErr;
using fwbase::MakeOk;
using fwbase::ResultCode;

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
// fwbase::IRunLog::ms_type_sign (nothing is formatted otherwise): the message,
// and the location "this(0x<object>) <function> <source>(<line>) CT:<date>
// <time>", where date and time are the compilation date and time of the
// reporting source file (the forms of __DATE__ and __TIME__). A location that
// cannot be formatted is passed on as null. `object` is the object the
// reporting operation runs on (null where there is none).
// Holds no lock; runs on any thread; never fails the caller.
//
// ReportToRunLogBuilt takes the date and time explicitly. A call written as
// ReportToRunLog(level, object, ...) goes through the macro below, which
// passes the caller's own __DATE__ and __TIME__; the function itself (for
// example taken by address) reports the date and time of this library.
void ReportToRunLogBuilt(const char* build_date, const char* build_time, uint32_t level,
                         const void* object, const char* function, const char* source, int line,
                         const char* format, ...) __attribute__((format(printf, 8, 9)));
void ReportToRunLog(uint32_t level, const void* object, const char* function, const char* source,
                    int line, const char* format, ...) __attribute__((format(printf, 6, 7)));
#define ReportToRunLog(...) ReportToRunLogBuilt(__DATE__, __TIME__, __VA_ARGS__)

// The allocator of FormatLogText's 1024-byte blocks: it must return memory
// that delete[] frees, or null. For the tests, which make one allocation fail;
// null restores the default (new (std::nothrow) char[]). Returns the previous
// one. Not thread-safe: set it while nothing reports.
using LogTextAllocator = char* (*)(size_t size);
LogTextAllocator SetLogTextAllocatorForTesting(LogTextAllocator allocator);
