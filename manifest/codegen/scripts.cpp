/*
 * Embeds the full bytes of each script as a string literal in one generated array, in the order
 * given.
 */
#include <stdexcept>

#include "codegen.hpp"

namespace trovik::codegen {

std::string generate_scripts(const std::vector<std::filesystem::path>& scripts) {
  std::string list;
  for (const auto& script : scripts) {
    const auto bytes = read_file(script);
    list +=
        "    " +
        view_literal(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) +
        ",\n";
  }
  // PAGE_API_SCRIPT_COUNT is only named here; more scripts than that count stop the generated
  // source compiling.
  return file_header() + "namespace trovik::manifest::generated {\n\n" +
         "constinit const std::array<std::string_view, PAGE_API_SCRIPT_COUNT> PAGE_API_SCRIPTS = "
         "{\n" +
         list + "};\n\n}  // namespace trovik::manifest::generated\n";
}

}  // namespace trovik::codegen
