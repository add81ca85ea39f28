// The manifest build step: turns the manifest data, the frontend folder, the window icon
// and the page API scripts into C++ constants.
//
//   trovik_manifest_codegen capabilities DATA.json OUT.cpp
//   trovik_manifest_codegen config MANIFEST.json OUT.cpp
//   trovik_manifest_codegen assets MANIFEST.json OUT.cpp
//   trovik_manifest_codegen icon MANIFEST.json ROOT OUT.cpp
//   trovik_manifest_codegen scripts OUT.cpp SCRIPT...

#include <exception>
#include <fstream>
#include <iostream>

#include "codegen.hpp"

namespace {

void write_text(const std::filesystem::path& path, const std::string& text) {
  const auto temporary = std::filesystem::path(path.string() + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      throw std::runtime_error("cannot write " + temporary.string());
    }
  }
  std::filesystem::rename(temporary, path);
}

int usage() {
  std::cerr << "usage: trovik_manifest_codegen capabilities|config|assets|icon|scripts ...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trovik::codegen;
  if (argc < 3) {
    return usage();
  }
  const std::string mode = argv[1];
  try {
    if (mode == "capabilities" && argc == 4) {
      write_text(argv[3], generate_capabilities(read_json(argv[2])));
    } else if (mode == "config" && argc == 4) {
      write_text(argv[3], generate_config(read_json(argv[2])));
    } else if (mode == "assets" && argc == 4) {
      write_text(argv[3], generate_assets(argv[2], read_json(argv[2])));
    } else if (mode == "icon" && argc == 5) {
      write_text(argv[4], generate_icon(argv[3], read_json(argv[2])));
    } else if (mode == "scripts" && argc >= 4) {
      write_text(argv[2], generate_scripts({argv + 3, argv + argc}));
    } else {
      return usage();
    }
  } catch (const std::exception& error) {
    std::cerr << "trovik_manifest_codegen " << mode << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}
