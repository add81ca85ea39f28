/*
 * Decodes one bundle icon at build time and writes its raw pixels, width and height as constants,
 * so the generated source needs no PNG decoding. It uses libpng's simplified API, which reads the
 * header first and the pixels in a second call.
 */
#include <png.h>

#include <stdexcept>

#include "codegen.hpp"

namespace trovik::codegen {

// The default window icon: the first PNG file among the bundle icons, decoded to RGBA.
std::string generate_icon(const std::filesystem::path& root, const nlohmann::json& manifest) {
  std::filesystem::path source;
  for (const auto& icon : manifest.at("bundle").at("icons")) {
    const std::filesystem::path path = icon.get<std::string>();
    // The comparison is case-sensitive, so "icon.PNG" is passed over. List order decides, not
    // image size.
    if (path.extension() == ".png") {
      source = root / path;
      break;
    }
  }
  if (source.empty()) {
    throw std::runtime_error("no PNG file among the bundle icons");
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, source.c_str())) {
    throw std::runtime_error(source.string() + ": " + image.message);
  }
  // Has to be set before the size is computed, as the size depends on it: a 32 by 32 icon takes 32
  // * 32 * 4 = 4096 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which is what the buffer was sized for.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    throw std::runtime_error(source.string() + ": " + message);
  }

  return file_header() + "namespace trovik::manifest::generated {\nnamespace {\n\n" +
         "constexpr std::uint8_t pixels[] = " + byte_list(pixels) +
         ";\n\n}  // namespace\n\nconstinit const IconRow WINDOW_ICON = {pixels, " +
         std::to_string(image.width) + "u, " + std::to_string(image.height) +
         "u};\n\n}  // namespace trovik::manifest::generated\n";
}

}  // namespace trovik::codegen
