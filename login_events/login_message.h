// The login handlers that only report: the Chinese sentence of a login or of
// an unblocked brute-force attack, the warning window when the administrator
// enabled it, and the event log output. The blocking handler
// (brute_force.h) follows the same pattern and shares the helpers below.
//
// Thread: the login receiver's thread. The framework objects come from the
// context and may each be null: a missing global configuration reads as the
// mask 0, a missing warning window shows nothing, a missing event log output
// skips the write and the handler returns kModuleOk. No lock is held except
// inside LookupIpLocation.
#pragma once

#include <cstdint>
#include <string>

#include "frame/event_context.h"
#include "frame/framework/events.h"
#include "frame/result_code.h"

// Warning-mask bits of the login producers.
constexpr uint64_t kWarnLoginBit = 0x100000u;       // bit 20: system logins
constexpr uint64_t kWarnBruteForceBit = 0x200000u;  // bit 21: every brute-force attack

// Event ids of event class 20.
constexpr int32_t kLoginEventId = 0;
constexpr int32_t kRdpCrackEventId = 0x100005;
constexpr int32_t kSshCrackEventId = 0x100006;

// Sentences are formatted into this many bytes (cut to one less).
constexpr size_t kSentenceBufferSize = 4096;

// A system login: "本地登录…" for an empty address, else "远程登录…" with the
// location. A login of the account "BUILTIN" (ASCII letters in any case) is
// dropped: nothing is described, shown or written. Result: WriteLoginEvent's
// result, or kModuleOk when nothing was written.
ResultCode ReportLogin(rpc::IEventContext& context, LoginEvent& event);

// A brute-force attack whose user name the login monitor did not obtain
// (title "疑似远程桌面暴力破解" whatever the protocol). Without an address the
// event is dropped and kModuleOk returned.
ResultCode ReportSuspectedBruteForce(rpc::IEventContext& context, LoginEvent& event);

// A brute-force attack seen in monitor mode (not blocked). Without an address
// the event is dropped and kModuleOk returned.
ResultCode ReportMonitoredBruteForce(rpc::IEventContext& context, LoginEvent& event);

// Shared by the login handlers.

// True when `user` is "BUILTIN" ignoring the case of ASCII letters only
// (GBK bytes never match a letter).
bool IsBuiltinAccount(const std::string& user);

// printf-style formatting into kSentenceBufferSize bytes; the result is cut to
// kSentenceBufferSize - 1 bytes. The texts go in as arguments, never as the
// format.
std::string FormatLoginSentence(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The global configuration's warning mask, 0 when there is no configuration.
uint64_t QueryWarningMask(rpc::IEventContext& context);

// Shows the window (time, title, message) when `warn` is set and there is a
// warning window, then hands the event to the event log output. Returns the
// output's result, or kModuleOk when there is no output.
ResultCode ShowAndWriteLoginEvent(rpc::IEventContext& context, const LoginEvent& event, bool warn,
                                  const std::string& title);
