#include "host/options.h"

#include <cerrno>
#include <cstdlib>

#include "frame/framework/objects.h"

namespace host {

const std::vector<std::string>& ObjectNames() {
  static const std::vector<std::string> names = {fwbase::kObjLogOut, fwbase::kObjWarningWindow,
                                                 fwbase::kObjGlobalConfig, fwbase::kObjCloudCenter,
                                                 fwbase::kObjRpc};
  return names;
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  // strtoull would skip the space, accept a sign and wrap a negative number: -1 would become
  // 18446744073709551615 without an error.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  // The base is named outright, so 010 is ten and not octal eight. A bare 0x is too short to count
  // as hex; base 10 then stops at the x and the text is refused.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so without the reset an
  // older error would refuse a good number.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  // The errno test catches what v > max cannot: 18446744073709551616 overflows to UINT64_MAX,
  // which is not above a `max` of UINT64_MAX. The `*end` test refuses trailing text, as in 12s. On
  // failure `*value` stays untouched.
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

const char* UsageText() {
  return "usage: agent-host [options]            run the module, record what it hands over\n"
         "       agent-host events [--db FILE] [--follow] [--json] [--since SEQ]\n"
         "options:\n"
         "  --install-dir DIR      installation directory (\"apppath\"; sets HALVEX_APPPATH)\n"
         "  --work-dir DIR         working directory of the agent (default: current)\n"
         "  --db FILE              SQLite database (default: agent.db in the working directory)\n"
         "  --warning-mask N       mask handed out by GetWarningMask (decimal or 0x-hex)\n"
         "  --block-timeout N      fourth value of GetBruteForceSettings (default 3600)\n"
         "  --without NAME         do not register NAME (repeatable): obj.m.log.out,\n"
         "                         obj.m.show.warning.window, obj.m.global.config,\n"
         "                         obj.m.cloud.center, obj.fws.rpc\n"
         "  --exit-when-idle MS    stop once the queues are empty and no framework object\n"
         "                         was called for MS milliseconds\n"
         "  --module FILE          module to load (default: libfilter_log.so beside agent-host)\n"
         "  --blacklist-fail       the IP blacklist manager answers every request with a failure\n";
}

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* line,
                      std::string* error) {
  *line = CommandLine();
  size_t i = 0;
  if (!args.empty() && args[0] == "events") {
    line->command = CommandLine::kEvents;
    for (i = 1; i < args.size(); ++i) {
      uint64_t number = 0;
      if (args[i] == "--follow") {
        line->events.follow = true;
      } else if (args[i] == "--json") {
        line->events.json = true;
      } else if (args[i] == "--since" && i + 1 < args.size()) {
        if (!ParseUnsigned(args[++i], INT64_MAX, &number)) {
          *error = "events: --since needs a seq number, not \"" + args[i] + "\"";
          return false;
        }
        line->events.since = static_cast<int64_t>(number);
      } else if (args[i] == "--db" && i + 1 < args.size()) {
        line->events.db = args[++i];
      } else if (args[i] == "-h" || args[i] == "--help") {
        line->command = CommandLine::kHelp;
      } else {
        *error = "events: unknown or incomplete option " + args[i];
        return false;
      }
    }
    return true;
  }
  RunOptions& run = line->run;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      line->command = CommandLine::kHelp;
      continue;
    }
    if (arg == "--blacklist-fail") {
      run.blacklist_fail = true;
      continue;
    }
    static const char* const kWithValue[] = {"--install-dir",  "--work-dir",      "--db",
                                             "--warning-mask", "--block-timeout", "--without",
                                             "--exit-when-idle", "--module"};
    bool known = false;
    for (const char* name : kWithValue) known = known || arg == name;
    if (!known) {
      *error = "unknown option " + arg;
      return false;
    }
    if (i + 1 >= args.size()) {
      *error = arg + " needs a value";
      return false;
    }
    const std::string& value = args[++i];
    uint64_t number = 0;
    if (arg == "--install-dir") {
      run.install_dir = value;
    } else if (arg == "--work-dir") {
      run.work_dir = value;
    } else if (arg == "--db") {
      run.db = value;
    } else if (arg == "--module") {
      run.module = value;
    } else if (arg == "--warning-mask") {
      if (!ParseUnsigned(value, UINT64_MAX, &number)) {
        *error = "--warning-mask needs a 64-bit number, decimal or 0x-hex, not \"" + value + "\"";
        return false;
      }
      run.warning_mask = number;
    } else if (arg == "--block-timeout") {
      if (!ParseUnsigned(value, UINT32_MAX, &number)) {
        *error = "--block-timeout needs a 32-bit number, not \"" + value + "\"";
        return false;
      }
      run.block_timeout = static_cast<uint32_t>(number);
    } else if (arg == "--exit-when-idle") {
      if (!ParseUnsigned(value, INT32_MAX, &number)) {
        *error = "--exit-when-idle needs milliseconds, not \"" + value + "\"";
        return false;
      }
      run.exit_when_idle_ms = static_cast<int64_t>(number);
    } else if (arg == "--without") {
      bool valid = false;
      for (const std::string& name : ObjectNames()) valid = valid || name == value;
      if (!valid) {
        *error = "--without takes one of obj.m.log.out, obj.m.show.warning.window, "
                 "obj.m.global.config, obj.m.cloud.center, obj.fws.rpc; not \"" + value + "\"";
        return false;
      }
      run.without.insert(value);
    }
  }
  return true;
}

}  // namespace host
