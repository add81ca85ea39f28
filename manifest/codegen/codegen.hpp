#pragma once

// The build step's generators: each reads its inputs and returns the text of one C++
// source with the constants of src/manifest/generated.hpp. They throw std::runtime_error
// (or nlohmann::json's errors) on bad input; main turns that into a failed build step.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace trovik::codegen {

std::string generate_capabilities(const nlohmann::json& data);
std::string generate_assets(const std::filesystem::path& manifest_file,
                            const nlohmann::json& manifest);
std::string generate_icon(const std::filesystem::path& root, const nlohmann::json& manifest);
std::string generate_scripts(const std::vector<std::filesystem::path>& scripts);
std::string generate_config(const nlohmann::json& manifest);

// Helpers shared by the generators.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
nlohmann::json read_json(const std::filesystem::path& path);
// A C++ expression of type std::string_view holding exactly these bytes.
std::string view_literal(std::string_view text);
// The parts one after another, evaluated in order. Also keeps away from
// "literal" + std::string&&, on which GCC 12 at -O3 gives a false -Wrestrict.
std::string concat(std::initializer_list<std::string_view> parts);
// A brace list of the bytes, for a std::uint8_t array.
std::string byte_list(const std::vector<std::uint8_t>& bytes);
// A text value of the data files: a JSON string, or {"setting": NAME} for one of the
// build settings of trovik/build_config.hpp. Returns a std::string_view expression.
std::string text_value(const nlohmann::json& value, std::string_view where);
// The opening of every generated source.
std::string file_header();

}  // namespace trovik::codegen
