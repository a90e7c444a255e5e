// --help text wrapped to the terminal: every program's options, their
// descriptions and the program's description broken at spaces so that no
// line is wider than the terminal (the width of stdout's terminal, else
// $COLUMNS, else 80; at least 40). Descriptions keep their own line breaks.
//
// Stateless after construction; any thread.
#pragma once

#include <cstddef>
#include <string>

#include <CLI/CLI.hpp>

namespace service {

// The width --help wraps to, as described above.
std::size_t HelpWidth();

// `text` broken at spaces into lines of at most `width` characters (a word
// longer than that stands alone), every line after the first led by
// `indent` spaces; the first line starts at `first_column` (what the
// caller already wrote on it).
std::string WrapText(const std::string& text, std::size_t width, std::size_t indent,
                     std::size_t first_column = 0);

class WrappingFormatter : public CLI::Formatter {
 public:
  explicit WrappingFormatter(std::size_t width);

  std::string make_option(const CLI::Option* opt, bool is_positional) const override;
  std::string make_description(const CLI::App* app) const override;
  std::string make_subcommand(const CLI::App* sub) const override;

 private:
  // "  NAME" padded to the column, then `description` wrapped beside it.
  std::string Entry(const std::string& name, const std::string& description) const;

  std::size_t width_;
};

}  // namespace service
