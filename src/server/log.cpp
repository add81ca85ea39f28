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

}  // namespace trovik::server
