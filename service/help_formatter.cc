/*
 * Lays out CLI11 help as a column of names with descriptions wrapped beside it. The formatter's
 * width also fixes its name column; the make_ overrides take their texts from CLI11 and pass them
 * through Entry, or straight to WrapText for the program's description. Columns are counted in
 * bytes.
 */
#include "service/help_formatter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace service {

std::size_t HelpWidth() {
  std::size_t width = 0;
  struct winsize size {};
  if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
    width = size.ws_col;
  // Zero means no terminal, or one that reports no size; strtoul also gives 0 for a COLUMNS that
  // is not a number, which leads on to 80.
  if (width == 0) {
    const char* columns = std::getenv("COLUMNS");
    if (columns != nullptr) width = static_cast<std::size_t>(std::strtoul(columns, nullptr, 10));
  }
  if (width == 0) width = 80;
  return std::max<std::size_t>(width, 40);
}

std::string WrapText(const std::string& text, std::size_t width, std::size_t indent,
                     std::size_t first_column) {
  std::string out;
  std::size_t column = first_column;  // characters on the current line
  std::istringstream lines(text);
  bool first_line = true;
  for (std::string line; std::getline(lines, line);) {
    if (!first_line) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    }
    first_line = false;
    const std::size_t start = column;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      // The first word gets neither break nor space, so an overlong one stays whole. With width 40
      // and column 35, a 4-letter word fits (35 + 1 + 4 = 40) and a 5-letter one moves down.
      if (column > start && column + 1 + word.size() > width) {
        out += "\n" + std::string(indent, ' ');
        column = indent;
      } else if (column > start) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
    }
  }
  return out;
}

WrappingFormatter::WrappingFormatter(std::size_t width) : width_(width) {
  // Width 80 gives 80 / 3 = 26; from 90 on the cap of 30 holds.
  column_width(std::min<std::size_t>(30, width_ / 3));
}

std::string WrappingFormatter::Entry(const std::string& name,
                                     const std::string& description) const {
  const std::size_t column = get_column_width();
  std::string out = "  " + name;
  if (description.empty()) return out + "\n";
  // At column 26 a 23-letter name leaves one space before its description; a 24-letter one sends
  // it to the next line.
  if (out.size() >= column) {
    out += "\n" + std::string(column, ' ');
  } else {
    out += std::string(column - out.size(), ' ');
  }
  return out + WrapText(description, width_, column, column) + "\n";
}

std::string WrappingFormatter::make_option(const CLI::Option* opt, bool is_positional) const {
  return Entry(make_option_name(opt, is_positional) + make_option_opts(opt), make_option_desc(opt));
}

std::string WrappingFormatter::make_description(const CLI::App* app) const {
  const std::string text = CLI::Formatter::make_description(app);
  if (text.empty()) return text;
  return WrapText(text, width_, 0) + "\n";
}

std::string WrappingFormatter::make_subcommand(const CLI::App* sub) const {
  return Entry(sub->get_display_name(true), sub->get_description());
}

}  // namespace service
