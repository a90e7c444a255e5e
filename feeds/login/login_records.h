// The login records the feed writes into "LoginLogQueue": JSON texts in the
// local code page (GBK), members as the module's login processing reads
// them:
//   a login:   "eventId" 0, "ip", "localTimestamp", "login" {"loginUser"},
//              "result" 1 (succeeded) or 2 (failed, then "operationExtra",
//              the reason the module shows as the login result);
//   an attack: "eventId" 0x100006 (SSH brute force), "ip", "localTimestamp",
//              "result" 0 (to be blocked) or 1 (monitor mode only), and
//              "special_crack" when the failures named no user.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace login_feed {

constexpr int kLoginEventId = 0;
constexpr int kSshBruteForceEventId = 0x100006;
constexpr int kLoginSucceeded = 1;
constexpr int kLoginFailed = 2;
constexpr int kAttackBlock = 0;
constexpr int kAttackMonitor = 1;

// Why a login failed, as the administrator reads it.
enum class FailureReason {
  kWrongPassword,
  kUnknownUser,
  kKeyRejected,
  kAuthFailed,
  kTooManyAttempts
};
// The reason's text in UTF-8 ("密码错误", ...).
const char* FailureReasonText(FailureReason reason);

// `address` and `user` as sshd logged them (ASCII, or UTF-8: converted to
// GBK, "?" for what GBK lacks); `time` in seconds since 1970 (cut to 32 bits
// unsigned as the record holds it).
std::string SuccessRecord(std::string_view address, std::string_view user, int64_t time);
std::string FailureRecord(std::string_view address, std::string_view user, int64_t time,
                          FailureReason reason);
std::string AttackRecord(std::string_view address, int64_t time, bool monitor, bool without_user);

}  // namespace login_feed
