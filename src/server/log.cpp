/*
 * Writes log lines to standard output and error and prepares text for them. The writers add only
 * the newline and escape nothing, so a value from outside has to pass through log_value before it
 * joins a line.
 */
#include "server/log.hpp"

#include <cstdio>
#include <string>

namespace trovik::server {
namespace {

void write_line(std::FILE* sink, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), sink);
  std::fflush(sink);
}

}  // namespace

void log_out(std::string_view line) {
  write_line(stdout, line);
}
void log_err(std::string_view line) {
  write_line(stderr, line);
}

void log_failure(std::string_view what, std::exception_ptr error) {
  if (!error) {
    return;
  }
  std::string line(what);
  line += " failed";
  try {
    // Rethrowing is how the exception behind the pointer is reached; one that is not a
    // std::exception leaves the line at "{what} failed".
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    line += ": ";
    line += e.what();
  } catch (...) {
  }
  log_err(line);
}

std::string log_value(std::string_view value, char quote) {
  std::string out;
  out.reserve(value.size());
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not negative and taken for control
  // characters.
  for (unsigned char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
          out += escaped;
        } else {
          if (quote != '\0' && c == static_cast<unsigned char>(quote)) {
            out += '\\';
          }
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace trovik::server
