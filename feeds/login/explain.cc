/*
 * Replays a log file through a new SshdLogins and prints what became of each line, as JSON or as
 * text. All lines go in first, in file order, into one detector, because an attack depends on the
 * failures before it; outcomes and texts are kept in memory. The tallies and the chosen report are
 * then built from them. The exit status is 1 when the file cannot be opened, otherwise 0.
 */
#include "feeds/login/explain.h"

#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <vector>

#include "frame/json_writer.h"
#include "platform/local_time.h"

namespace login_feed {

namespace {

struct Explained {
  // Counts from 1, so the text belonging to it is lines[number - 1].
  size_t number;
  LineOutcome outcome;
};

// Log text may hold anything a client sent: control bytes are shown escaped.
std::string Printable(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (unsigned char c : line) {
    // Byte 0x1b, which starts terminal escape sequences, comes out as the four characters \x1b.
    // Bytes from 0x80 up pass unchanged, which leaves UTF-8 text readable.
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

int Explain(const std::string& path, const LoginSettings& settings, bool json) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "login-feed: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  SshdLogins logins(settings);
  // Taken once, so every line is judged against the same current time, however long the replay
  // lasts.
  const int64_t now = platform::NowSeconds();
  std::vector<std::string> lines, records;
  std::vector<Explained> explained;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // AddLine needs somewhere to put its records, but they are not part of the report and are
    // discarded for each line.
    records.clear();
    // The number is taken before the line is stored: with no lines held yet, it is 1.
    explained.push_back({lines.size() + 1, logins.AddLine(line, now, &records)});
    lines.push_back(line);
  }
  std::map<std::string, uint64_t> by_verdict, by_class;
  for (const Explained& e : explained) {
    ++by_verdict[VerdictName(e.outcome.verdict)];
    // A negative shape means that none matched, so Shape() must not be called with it; the reports
    // below make the same test.
    if (e.outcome.shape >= 0)
      ++by_class[std::string(Shape(e.outcome.shape).class_name) + " " +
                 VerdictName(e.outcome.verdict)];
  }
  const SshdLogins::Counters& c = logins.counters();
  if (json) {
    Json::Value root(Json::objectValue);
    root["mode"] = DetectionModeName(settings.mode);
    // Both arrays are set up in advance so that an empty file still yields them. "verdicts" and
    // "classes" below appear only once something was counted.
    root["unknown"] = Json::Value(Json::arrayValue);
    root["lines"] = Json::Value(Json::arrayValue);
    for (const Explained& e : explained) {
      Json::Value row(Json::objectValue);
      row["line"] = static_cast<Json::UInt64>(e.number);
      row["verdict"] = VerdictName(e.outcome.verdict);
      if (e.outcome.shape >= 0) {
        row["class"] = Shape(e.outcome.shape).class_name;
        row["mode"] = DetectionModeName(Shape(e.outcome.shape).mode);
      }
      if (*e.outcome.why != '\0') row["why"] = e.outcome.why;
      if (e.outcome.attack) row["attack"] = true;
      // The text goes in as read, without the escapes that Printable adds in the text report.
      row["text"] = lines[e.number - 1];
      if (e.outcome.verdict == Verdict::kUnknown) root["unknown"].append(row["text"]);
      root["lines"].append(row);
    }
    Json::Value totals(Json::objectValue);
    totals["lines"] = static_cast<Json::UInt64>(c.lines);
    totals["attacks"] = static_cast<Json::UInt64>(c.attacks);
    for (const auto& [verdict, count] : by_verdict)
      totals["verdicts"][verdict] = static_cast<Json::UInt64>(count);
    for (const auto& [name, count] : by_class)
      totals["classes"][name] = static_cast<Json::UInt64>(count);
    root["totals"] = totals;
    std::cout << WriteFastJson(root);
    return 0;
  }
  std::cout << "mode " << DetectionModeName(settings.mode) << "\n";
  // Indexing the map adds "unknown" with 0 when it is absent, so the totals line of this report
  // then shows that zero too.
  std::cout << "unknown sshd lines: " << by_verdict["unknown"] << "\n";
  for (const Explained& e : explained)
    if (e.outcome.verdict == Verdict::kUnknown)
      std::cout << "  " << e.number << ": " << Printable(lines[e.number - 1]) << "\n";
  std::cout << "lines:\n";
  for (const Explained& e : explained) {
    std::cout << "  " << e.number << " " << VerdictName(e.outcome.verdict);
    if (e.outcome.shape >= 0)
      std::cout << " " << Shape(e.outcome.shape).class_name << " ("
                << DetectionModeName(Shape(e.outcome.shape).mode) << ")";
    if (*e.outcome.why != '\0') std::cout << " [" << e.outcome.why << "]";
    if (e.outcome.attack) std::cout << " ATTACK";
    std::cout << ": " << Printable(lines[e.number - 1]) << "\n";
  }
  std::cout << "totals: " << c.lines << " lines, " << c.attacks << " attacks;";
  for (const auto& [verdict, count] : by_verdict) std::cout << " " << verdict << " " << count;
  std::cout << "\n";
  for (const auto& [name, count] : by_class) std::cout << "  " << name << " " << count << "\n";
  return 0;
}

}  // namespace login_feed
