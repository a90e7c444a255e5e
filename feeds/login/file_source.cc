/*
 * Hands each line the follower yields to SshdLogins, with one clock reading for the whole Poll,
 * and turns the follower's position into text that a later constructor can take back.
 */
#include "feeds/login/file_source.h"

#include <thread>

#include "platform/local_time.h"

namespace login_feed {

namespace {

feeds::FileFollower::Options FollowerOptions(bool from_start) {
  feeds::FileFollower::Options options;
  options.start_at_end = !from_start;
  return options;
}

}  // namespace

FileSource::FileSource(const std::string& path, const std::string& state, bool from_start)
    : follower_(path, FollowerOptions(from_start)) {
  feeds::FilePosition position;
  if (feeds::ParsePosition(state, &position)) follower_.Restore(position);
}

size_t FileSource::Poll(SshdLogins* logins, std::vector<std::string>* records) {
  const int64_t now = platform::NowSeconds();
  return follower_.Poll([&](std::string_view line) { logins->AddLine(line, now, records); });
}

std::string FileSource::State() const {
  feeds::FilePosition position = follower_.position();
  // An inode of 0 gives an empty state, which the feed's SaveState does not write, so a position
  // saved earlier stays.
  return position.inode == 0 ? std::string() : feeds::FormatPosition(position);
}

void FileSource::Wait(std::chrono::milliseconds longest) { follower_.Wait(longest); }

}  // namespace login_feed
