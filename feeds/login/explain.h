// login-feed --explain FILE: how the feed reads a log, for an administrator
// checking a log or a mode before trusting it. Every line goes through
// SshdLogins as the feed would read it (with `settings`, its mode and
// thresholds), nothing is written to a queue, and on stdout come:
//   the unknown sshd lines first (what the feed cannot read),
//   then each line: its number, verdict, class, the mode from which the
//   class counts, why it was not counted, and the line,
//   then the totals (by verdict and by class, and the attacks).
// With `json`, the same as one JSON document. Returns the exit status: 0, or
// 1 when the file cannot be read (said on stderr).
#pragma once

#include <string>

#include "feeds/login/sshd_logins.h"

namespace login_feed {

int Explain(const std::string& path, const LoginSettings& settings, bool json);

}  // namespace login_feed
