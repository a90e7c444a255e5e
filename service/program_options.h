// Command line and config file conventions shared by every program.
//
// Every program takes --help (on stdout), --version, --config FILE and
// --print-config, parses its options with CLI11 and reads the program's
// sections of one TOML file (default /etc/halvex/agent.toml, or the file
// named by the environment variable HALVEX_CONFIG). A value given on the
// command line wins over the file, which wins over the built-in default.
//
// Config keys are the long option names without the leading dashes, with "_"
// for "-" (`--ban-time` -> `ban_time`). An option belongs to the section
// named by its CLI11 group when that group is one of the program's sections
// (`opt->group("enforce")`), otherwise to the program's first section. A key
// that names no option of the program, or sits in the wrong section, is a
// usage error; sections of other programs are left alone.
//
// Not thread-safe: call from main() before starting threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace service {

// The package's version, "MAJOR.MINOR.PATCH".
const char* Version();

// The config file used when neither --config nor HALVEX_CONFIG names one.
extern const char kDefaultConfigPath[];

struct ProgramSpec {
  std::string name;                   // "agent-host", "login-feed", ...
  std::vector<std::string> sections;  // the config sections it reads, first = default
};

// Adds --version, --config FILE, --print-config and installs the TOML reader
// for the program's sections. `app` must outlive every later call here.
void AddStandardOptions(CLI::App& app, const ProgramSpec& spec);

// Parses argv. std::nullopt: go on. Otherwise the exit status to return at
// once: 0 after --help / --version / --print-config (printed on stdout), 2
// after a usage error (a message on stderr), 1 when the config file cannot be
// read or is not valid TOML (a message on stderr).
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv);

// As above on an argument list without the program name (for tests).
std::optional<int> ParseCommandLine(CLI::App& app, std::vector<std::string> args);

// The settings in effect as a TOML document, one table per section (what
// --print-config prints).
std::string ResolvedConfig(const CLI::App& app);

}  // namespace service
