#include "service/program_options.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include <toml++/toml.h>

#include "service/help_formatter.h"
#include "service/secret_text.h"
#include "service/version.h"

namespace service {

const char kDefaultConfigPath[] = "/etc/halvex/agent.toml";

const char* Version() { return HALVEX_VERSION; }

namespace {

const char kPrintConfigFlag[] = "--print-config";

// Turns "ban_time" into "ban-time". A key already written with "-" passes unchanged and so finds
// the same option.
std::string KeyToOption(std::string key) {
  std::replace(key.begin(), key.end(), '_', '-');
  return key;
}

std::string OptionToKey(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// The options that are settings (the standard ones are not).
bool IsSetting(const CLI::Option* option) {
  // Without a long name an option has no key to stand under in the file.
  if (option->get_lnames().empty() || !option->get_configurable()) return false;
  const std::string& name = option->get_lnames().front();
  return name != "help" && name != "version" && name != "config" && name != "print-config";
}

// A TOML value as CLI11's input texts: scalars as their text, arrays one text
// per element. False for tables and nested arrays, which no option takes.
bool ValueTexts(const toml::node& node, std::vector<std::string>* texts) {
  if (const auto* array = node.as_array()) {
    for (const toml::node& element : *array) {
      // Nested arrays are refused here because the recursive call would accept them and flatten
      // [[1, 2], 3] into three texts.
      if (element.is_array() || element.is_table() || !ValueTexts(element, texts)) return false;
    }
    return true;
  }
  if (const auto* text = node.as_string()) {
    texts->push_back(text->get());
  } else if (const auto* integer = node.as_integer()) {
    texts->push_back(std::to_string(integer->get()));
  } else if (const auto* real = node.as_floating_point()) {
    std::ostringstream out;
    out << real->get();
    texts->push_back(out.str());
  } else if (const auto* flag = node.as_boolean()) {
    texts->push_back(flag->get() ? "true" : "false");
  } else {
    // TOML's date and time values end here as well as tables.
    return false;
  }
  return true;
}

// Type names (CLI11's own, and those the programs give with type_name()) of
// options whose value is text, and of those whose value is a number. An
// option of another type name takes any TOML scalar that converts. CLI11
// appends a check's description after a ':' ("INT:INT in [0 - 7]").
std::string BaseType(const std::string& full) { return full.substr(0, full.find(':')); }

bool IsTextType(const std::string& full) {
  const std::string name = BaseType(full);
  static const char* const kText[] = {"TEXT",  "FILE", "DIR",     "PATH",  "NAME",
                                      "ID",    "URL",  "CIDR",    "LEVEL", "BACKEND",
                                      "QUEUE", "ADDR", "ADDRESS", "HOST"};
  for (const char* text : kText)
    if (name == text) return true;
  // Composite spellings: "URL[,URL]", "TABLE|ADDRESS" ("ADDR:PORT" is ADDR).
  return name.find_first_of("|[,") != std::string::npos;
}

bool IsNumberType(const std::string& full) {
  const std::string name = BaseType(full);
  static const char* const kNumbers[] = {"INT",  "UINT", "FLOAT", "NUMBER", "N",    "SECONDS",
                                         "MS",   "DAYS", "BYTES", "MIB",    "ROWS", "SEQ",
                                         "MASK", "F",    "PORT",  "COUNT"};
  for (const char* number : kNumbers)
    if (name == number) return true;
  return false;
}

// Why `node` is no value for `option` (by its TOML type), or "" when it is:
// a list for a list, one value otherwise; true or false for a flag; a string
// for a text and a number for a number.
std::string WrongType(const CLI::Option* option, const toml::node& node) {
  const bool list = option->get_items_expected_max() > 1;
  if (list && !node.is_array()) return "a list is expected ([...]), even of one value";
  if (!list && node.is_array()) return "one value is expected, not a list";
  if (option->get_expected_min() == 0 && !node.is_boolean()) return "true or false is expected";
  const std::string type = option->get_type_name();
  auto scalar_wrong = [&](const toml::node& value) -> std::string {
    if (option->get_expected_min() == 0) return "";
    if (IsTextType(type) && !value.is_string()) return "a string is expected (in quotes)";
    // "" is how --print-config writes a number that has no default.
    const auto* text = value.as_string();
    if (IsNumberType(type) && !(value.is_integer() || value.is_floating_point()) &&
        !(text != nullptr && text->get().empty()))
      return "a number is expected (without quotes)";
    return "";
  };
  if (const auto* array = node.as_array()) {
    for (const toml::node& element : *array) {
      const std::string why = scalar_wrong(element);
      if (!why.empty()) return why;
    }
    return "";
  }
  return scalar_wrong(node);
}

// How CLI11 and the file spell a flag that is off.
bool IsFalse(const std::string& text) {
  // The empty text counts as off, so a flag that was not given and has no default text is printed
  // as false.
  return text.empty() || text == "false" || text == "0" || text == "-1" || text == "off" ||
         text == "no";
}

// A text as a TOML value of an option of type name `type`, so that it reads
// back as the same: always quoted for a text, bare for a number that parses
// as one; otherwise numbers and booleans bare, everything else quoted.
std::string TomlValue(const std::string& text, const std::string& type) {
  const bool text_type = IsTextType(type);
  if (!text_type && (text == "true" || text == "false")) return text;
  if (!text_type && !text.empty()) {
    char* end = nullptr;
    std::strtoll(text.c_str(), &end, 10);
    const bool digits_only = text.find_first_not_of("+-0123456789") == std::string::npos;
    if (*end == '\0' && digits_only && text != "+" && text != "-") return text;
    if (IsNumberType(type) && text.find_first_not_of("+-0123456789.eE") == std::string::npos) {
      std::strtod(text.c_str(), &end);
      if (*end == '\0' && std::isdigit(static_cast<unsigned char>(text.back()))) return text;
    }
  }
  if (text.empty()) return "\"\"";
  std::ostringstream out;
  out << toml::value<std::string>(text);
  return out.str();
}

// Reads the program's sections of the shared TOML file into CLI11's items.
class TomlConfig : public CLI::Config {
 public:
  TomlConfig(const CLI::App* app, ProgramSpec spec) : app_(app), spec_(std::move(spec)) {}

  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    std::string document((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    toml::table root;
    try {
      root = toml::parse(document);
    } catch (const toml::parse_error& error) {
      std::ostringstream message;
      message << "not valid TOML: " << error.description() << " (line " << error.source().begin.line
              << ")";
      throw CLI::FileError(message.str());
    }
    std::vector<CLI::ConfigItem> items;
    for (const auto& [key, node] : root) {
      if (!node.is_table()) {
        throw CLI::ConfigError("\"" + std::string(key.str()) + "\" is outside a section");
      }
    }
    for (const std::string& section : spec_.sections) {
      const toml::table* table = root[section].as_table();
      if (table == nullptr) continue;
      for (const auto& [key, node] : *table) {
        CLI::ConfigItem item;
        item.name = KeyToOption(std::string(key.str()));
        if (!ValueTexts(node, &item.inputs)) {
          throw CLI::ConfigError("[" + section + "] " + std::string(key.str()) +
                                 ": a table is not a setting");
        }
        // An empty list is the list's default: CLI11 would refuse an
        // option given no values.
        if (item.inputs.empty()) continue;
        const CLI::Option* option = FindSetting(item.name);
        if (option == nullptr) {
          throw CLI::ConfigError("[" + section + "] " + std::string(key.str()) +
                                 ": no such setting");
        }
        if (SectionOf(option) != section) {
          throw CLI::ConfigError("[" + section + "] " + std::string(key.str()) +
                                 ": belongs in section [" + SectionOf(option) + "]");
        }
        const std::string wrong = WrongType(option, node);
        if (!wrong.empty()) {
          throw CLI::ConfigError("[" + section + "] " + std::string(key.str()) + ": " + wrong);
        }
        items.push_back(std::move(item));
      }
    }
    return items;
  }

  // CLI11's switches for defaults, descriptions and prefix are ignored: defaults are always
  // printed and descriptions never. The outer loop follows spec_.sections, so the sections come
  // out in that order whatever order the options were added in.
  std::string to_config(const CLI::App* app, bool, bool, std::string) const override {
    std::ostringstream out;
    for (const std::string& section : spec_.sections) {
      std::ostringstream body;
      for (const CLI::Option* option : app->get_options()) {
        if (!IsSetting(option) || SectionOf(option) != section) continue;
        body << OptionToKey(option->get_lnames().front()) << " = " << ValueOf(option) << "\n";
      }
      // The body is built first so that a section without settings gets no header.
      if (body.tellp() > 0) out << "[" << section << "]\n" << body.str() << "\n";
    }
    return out.str();
  }

 private:
  const CLI::Option* FindSetting(const std::string& name) const {
    for (const CLI::Option* option : app_->get_options()) {
      // check_lname accepts any of the option's long names, so the file may use an alias, while
      // to_config prints the first name.
      if (IsSetting(option) && option->check_lname(name)) return option;
    }
    return nullptr;
  }

  std::string SectionOf(const CLI::Option* option) const {
    const std::string& group = option->get_group();
    // A group that is not a section, such as CLI11's default one, serves only to arrange the help
    // text; its options fall to the first section.
    if (std::find(spec_.sections.begin(), spec_.sections.end(), group) != spec_.sections.end()) {
      return group;
    }
    return spec_.sections.empty() ? std::string() : spec_.sections.front();
  }

  static std::string ValueOf(const CLI::Option* option) {
    if (option->get_expected_min() == 0) {  // a flag
      // Given on the command line, or read from the file as true or false.
      const std::string value =
          option->count() > 0
              ? (option->results().empty() ? std::string("true") : option->results().back())
              : option->get_default_str();
      return IsFalse(value) ? "false" : "true";
    }
    std::vector<std::string> values = option->results();
    if (values.empty() && !option->get_default_str().empty()) {
      values.push_back(option->get_default_str());
    }
    // The printout is for people and logs: a password in a URL stays
    // in the file it came from (--user-file and the like keep it out of
    // both).
    for (std::string& value : values) value = RedactUrlPasswords(value);
    if (option->get_items_expected_max() > 1) {
      std::string list = "[";
      for (size_t i = 0; i < values.size(); ++i)
        list += (i ? ", " : "") + TomlValue(values[i], option->get_type_name());
      return list + "]";
    }
    return values.empty() ? "\"\"" : TomlValue(values.back(), option->get_type_name());
  }

  // Not owned. The app holds this formatter through a shared_ptr, so the app must also stay at the
  // same address.
  const CLI::App* app_;
  const ProgramSpec spec_;
};

}  // namespace

void AddStandardOptions(CLI::App& app, const ProgramSpec& spec) {
  // Subcommands added later take the formatter with them.
  app.formatter(std::make_shared<WrappingFormatter>(HelpWidth()));
  app.set_version_flag("--version", std::string(spec.name) + " " + Version(),
                       "Print the version and exit");
  const char* from_environment = std::getenv("HALVEX_CONFIG");
  const bool named = from_environment != nullptr && *from_environment != '\0';
  // A file named by HALVEX_CONFIG must exist, as one named by --config must;
  // only the built-in default may be absent.
  app.set_config("--config", named ? from_environment : kDefaultConfigPath,
                 "Config file (TOML; default from HALVEX_CONFIG, else " +
                     std::string(kDefaultConfigPath) + ")",
                 named);
  app.config_formatter(std::make_shared<TomlConfig>(&app, spec));
  app.allow_config_extras(CLI::config_extras_mode::error);
  app.add_flag(kPrintConfigFlag, "Print the settings in effect (TOML) and exit")
      ->configurable(false);
}

std::string ResolvedConfig(const CLI::App& app) { return app.config_to_str(true, false); }

std::optional<int> ParseCommandLine(CLI::App& app, std::vector<std::string> args) {
  // A default file that exists but cannot be read would otherwise be passed
  // over without a word (CLI11 skips a default it cannot open).
  const CLI::Option* config = app.get_config_ptr();
  // Covers both spellings, "--config FILE" and "--config=FILE"; rfind from position 0 tests for a
  // prefix only.
  const bool config_named = std::find_if(args.begin(), args.end(), [](const std::string& arg) {
                              return arg == "--config" || arg.rfind("--config=", 0) == 0;
                            }) != args.end();
  if (config != nullptr && !config_named && !config->get_required()) {
    const std::string path = config->get_default_str();
    // An absent default file is allowed, so only one that exists and is unreadable stops the
    // program here.
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), R_OK) != 0) {
      std::fprintf(stderr, "%s: cannot read the config file %s\n", app.get_name().c_str(),
                   path.c_str());
      return 1;
    }
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes its arguments last first
  try {
    app.parse(args);
  } catch (const CLI::FileError& e) {
    // This handler has to stand before the one for ParseError, the base class of FileError; after
    // it, a bad file would return 2 instead of 1.
    std::fprintf(stderr, "%s: config file: %s\n", app.get_name().c_str(), e.what());
    return 1;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // --help, --version: CLI11 prints them on stdout
      app.exit(e);
      return 0;
    }
    std::fprintf(stderr, "%s: %s\nRun with --help for the options.\n", app.get_name().c_str(),
                 e.what());
    return 2;
  }
  // Asked only after a successful parse, so the output includes the file and the command line, and
  // a faulty setting ends in its error instead.
  if (app.get_option(kPrintConfigFlag)->count() > 0) {
    std::fputs(ResolvedConfig(app).c_str(), stdout);
    return 0;
  }
  return std::nullopt;
}

std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The messages above begin with the app's name, so argv[0] fills in when the program set none.
  // argc may be 0, and then there is no argv[0] to use.
  if (argc > 0 && app.get_name().empty()) app.name(argv[0]);
  return ParseCommandLine(app, std::move(args));
}

}  // namespace service
