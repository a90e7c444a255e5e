// login-feed's reading of log lines: any bytes as one line of sshd's log
// (syslog prefix or none) through the whole step, records included, with a
// small tracker so that its bound is reached, in aggressive mode (every
// rule on); and the message parser alone, whose views must lie inside the
// text and whose addresses read back as themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "feeds/login/sshd_logins.h"
#include "feeds/login/sshd_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static login_feed::SshdLogins* logins = [] {
    login_feed::LoginSettings settings;
    settings.tracker.max_retry = 2;
    settings.tracker.max_tracked = 64;
    settings.tracker.slow_retry = 3;
    settings.tracker.enumeration_users = 2;
    settings.mode = login_feed::DetectionMode::kAggressive;
    return new login_feed::SshdLogins(settings);
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> records;
  logins->AddLine(text, 1798028462, &records);

  login_feed::SshdMessage message;
  if (login_feed::ParseSshdMessage(text, &message)) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    for (std::string_view part : {message.user, message.method}) {
      if (!part.empty() && (part.data() < begin || part.data() + part.size() > end))
        __builtin_trap();
    }
    // Every shape that can count or record a login names a peer, and a
    // peer is an address in normal form.
    const login_feed::LineRole role = login_feed::Shape(message.shape).role;
    if (role != login_feed::LineRole::kScanMark && role != login_feed::LineRole::kRecorded &&
        !message.has_address)
      __builtin_trap();
    if (message.has_address) {
      login_feed::PeerAddress again;
      if (!login_feed::ParsePeerAddress(message.address.Text(), &again) ||
          again.Text() != message.address.Text())
        __builtin_trap();
    }
  }
  return 0;
}
