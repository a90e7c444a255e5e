/*
 * Pumps one log through a converter into a sink, a batch at a time. A caller uses Restore before
 * the first Step; each Step polls the follower, which passes its lines to Handle, then brings the
 * follower's running totals into this object's counters and saves the position. Handle sets
 * `*stopped` to tell both the rest of the batch and Step that the sink has given up.
 */
#include "feeds/web/log_source.h"

#include <utility>

namespace webfeed {
namespace {

feeds::FileFollower::Options FollowerOptions(const LogSource::Settings& settings) {
  feeds::FileFollower::Options options;
  options.max_line_bytes = settings.max_line_bytes;
  options.max_batch_bytes = settings.max_batch_bytes;
  options.start_at_end = settings.start_at_end;
  return options;
}

}  // namespace

LogSource::LogSource(Settings settings, Converter converter, feeds::RecordSink* sink,
                     feeds::StateDirectory* state, feeds::Reporter reporter)
    : settings_(std::move(settings)),
      converter_(std::move(converter)),
      sink_(sink),
      state_(state),
      reporter_(std::move(reporter)),
      follower_(settings_.path, FollowerOptions(settings_)),
      state_name_(feeds::StateDirectory::NameForPath(settings_.path)) {
  // Handle takes a remainder by this value, so 0 would divide by zero; it is read as 1, which
  // writes all records.
  if (settings_.sample == 0) settings_.sample = 1;
}

void LogSource::Restore() {
  std::string text;
  feeds::FilePosition position;
  if (!state_->Load(state_name_, &text)) return;
  if (feeds::ParsePosition(text, &position)) {
    follower_.Restore(position);
  } else {
    reporter_("position", "the saved position of the " + settings_.label + " " + settings_.path +
                              " is damaged; reading the file anew");
  }
}

size_t LogSource::Step(bool* stopped) {
  *stopped = false;
  const size_t lines = follower_.Poll([&](std::string_view line) { Handle(line, stopped); });
  const uint64_t overlong = follower_.counters().overlong_lines;
  // The follower's count is a running total, so only its growth is added: a total of 5 with 3
  // already seen adds 2 to both counters.
  if (overlong != overlong_seen_) {
    counters_.bad += overlong - overlong_seen_;
    counters_.overlong += overlong - overlong_seen_;
    overlong_seen_ = overlong;
    reporter_("overlong", "skipped a line longer than " + std::to_string(settings_.max_line_bytes) +
                              " bytes in the " + settings_.label + " (" +
                              std::to_string(counters_.bad) + " bad lines so far)");
  }
  const uint64_t bytes = follower_.counters().bytes_read;
  const bool read = bytes != bytes_seen_;
  bytes_seen_ = bytes;
  // An idle Step leaves the saved position alone, since it has not moved.
  if (read && !*stopped) SavePosition();
  return lines > 0 || !read ? lines : 1;
}

void LogSource::Handle(std::string_view line, bool* stopped) {
  // The follower may go on handing out the batch after a stop; those lines are dropped uncounted.
  if (*stopped) return;
  ++counters_.lines;
  std::string record;
  switch (converter_(std::string(line), &record)) {
    case Conversion::kNone:
      return;
    case Conversion::kBad:
      ++counters_.bad;
      reporter_("bad", "skipped a line that is not of the " + settings_.label + " format (" +
                           std::to_string(counters_.bad) + " bad lines so far)");
      return;
    case Conversion::kRecord:
      break;
  }
  // The first record of every `sample` is written.
  if (counters_.records++ % settings_.sample != 0) return;
  switch (sink_->Write(record)) {
    case feeds::RecordSink::Outcome::kWritten:
      ++counters_.written;
      break;
    // Such a record stays in `records` but not in `written`, so the two can differ even without
    // sampling.
    case feeds::RecordSink::Outcome::kSkipped:
      break;
    case feeds::RecordSink::Outcome::kStopped:
      *stopped = true;
      break;
  }
}

void LogSource::SavePosition() {
  std::string error;
  if (!state_->Save(state_name_, feeds::FormatPosition(follower_.position()), &error)) {
    reporter_("save", "cannot save the position in the " + settings_.label + ": " + error);
  }
}

}  // namespace webfeed
