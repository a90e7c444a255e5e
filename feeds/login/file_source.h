// sshd's messages from a log file (syslog's auth.log or sshd's own -E
// file), followed by name across rotation and truncation (FileFollower).
// Lines without a time of their own get the time they were read.
#pragma once

#include <string>

#include "feeds/common/file_follower.h"
#include "feeds/login/login_source.h"

namespace login_feed {

class FileSource : public ILoginSource {
 public:
  // `state`: what State() returned before (may be empty or damaged: then
  // the file is read from its end, or from its start with `from_start`).
  FileSource(const std::string& path, const std::string& state, bool from_start);

  size_t Poll(SshdLogins* logins, std::vector<std::string>* records) override;
  std::string State() const override;
  void Wait(std::chrono::milliseconds longest) override;

  const feeds::FileFollower& follower() const { return follower_; }

 private:
  feeds::FileFollower follower_;
};

}  // namespace login_feed
