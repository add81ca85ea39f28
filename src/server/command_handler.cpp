#include "server/command_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "common/text.hpp"
#include "server/tool_contract.hpp"

namespace trovik::server {
namespace {

constexpr std::string_view SPECIFIC_SUFFIX = "_specific";

std::filesystem::path system_temp_dir() {
  // An empty TMPDIR names no directory; it would put the files in the working directory.
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? std::filesystem::path(tmpdir)
                                              : std::filesystem::path("/tmp");
}

std::variant<std::filesystem::path, std::string> make_temp_dir() {
  const std::string prefix = "failed to create temp dir: ";
  std::string name;
  try {
    name = "trovik-" + boost::uuids::to_string(boost::uuids::random_generator()());
  } catch (const std::exception& e) {
    return prefix + e.what();
  }
  std::filesystem::path base = system_temp_dir();
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) {
    return prefix + text::os_error_text(ec.value());
  }
  std::filesystem::path dir = base / name;
  // mkdir fails on an existing name, so the directory is always this run's own.
  if (mkdir(dir.c_str(), 0700) != 0) {
    return prefix + text::os_error_text(errno);
  }
  return dir;
}

std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view content) {
  const std::string prefix = "failed to write temp config: ";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return prefix + text::os_error_text(errno);
  }
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int error_number = errno;
      close(fd);
      return prefix + text::os_error_text(error_number);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (close(fd) != 0) {
    return prefix + text::os_error_text(errno);
  }
  return std::nullopt;
}

const nlohmann::json* find_key(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) {
    return nullptr;
  }
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

void append_resource_types(const nlohmann::json& body, std::vector<std::string>& args) {
  const nlohmann::json* type = find_key(body, "type");
  const nlohmann::json* types = find_key(body, "resourceTypes");
  if (type == nullptr || !type->is_string() || !types || !types->is_array()) {
    return;
  }
  if (!type->get_ref<const std::string&>().ends_with(SPECIFIC_SUFFIX)) {
    return;
  }
  for (const auto& element : *types) {
    if (element.is_string()) {
      args.push_back(element.get<std::string>());
    }
  }
}

// How a value that does not fit is named in an error text.
std::string unexpected(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::variant<std::uint16_t, std::string> terminal_dimension(const nlohmann::json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535) {
    return static_cast<std::uint16_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    return "invalid value: " + unexpected(value) + ", expected u16";
  }
  return "invalid type: " + unexpected(value) + ", expected u16";
}

// The members (or elements) of the top level of a JSON text, in the order written,
// repeated keys included.
struct TopLevel {
  nlohmann::json value;
  std::vector<std::pair<std::string, nlohmann::json>> members;
};

std::optional<TopLevel> parse_top_level(std::string_view text) {
  TopLevel top;
  std::string key;
  auto collect = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (depth == 1 && event == Event::key) {
      key = parsed.get<std::string>();
    } else if (depth == 1 &&
               (event == Event::value || event == Event::object_end || event == Event::array_end)) {
      top.members.emplace_back(std::exchange(key, {}), parsed);
    }
    return true;
  };
  top.value = nlohmann::json::parse(text, collect, false);
  if (top.value.is_discarded()) {
    return std::nullopt;
  }
  return top;
}

}  // namespace

std::variant<ResizeBody, std::string> decode_resize_body(std::string_view json_text) {
  std::optional<TopLevel> top = parse_top_level(json_text);
  if (!top) {
    return std::string("invalid JSON");
  }
  const std::string expected_record = "struct ResizeBody";
  ResizeBody body;
  if (top->value.is_array()) {
    std::size_t count = top->members.size();
    for (std::size_t i = 0; i < count && i < 2; ++i) {
      auto dimension = terminal_dimension(top->members[i].second);
      if (auto* error = std::get_if<std::string>(&dimension)) {
        return *error;
      }
      (i == 0 ? body.cols : body.rows) = std::get<std::uint16_t>(dimension);
    }
    if (count < 2) {
      return "invalid length " + std::to_string(count) + ", expected " + expected_record +
             " with 2 elements";
    }
    if (count > 2) {
      return std::string("trailing characters");
    }
    return body;
  }
  if (!top->value.is_object()) {
    return "invalid type: " + unexpected(top->value) + ", expected " + expected_record;
  }
  bool seen_cols = false;
  bool seen_rows = false;
  for (const auto& [key, value] : top->members) {
    if (key != "cols" && key != "rows") {
      continue;
    }
    bool& seen = key == "cols" ? seen_cols : seen_rows;
    if (seen) {
      return "duplicate field `" + key + "`";
    }
    seen = true;
    auto dimension = terminal_dimension(value);
    if (auto* error = std::get_if<std::string>(&dimension)) {
      return *error;
    }
    (key == "cols" ? body.cols : body.rows) = std::get<std::uint16_t>(dimension);
  }
  if (!seen_cols) {
    return std::string("missing field `cols`");
  }
  if (!seen_rows) {
    return std::string("missing field `rows`");
  }
  return body;
}

std::variant<PreparedCommand, std::string> build_args_with_tempfile(std::string_view command,
                                                                    const nlohmann::json& body) {
  const nlohmann::json* config = nullptr;
  std::string content;
  if (command == tool::INIT) {
    content = tool::INIT_CONFIG_TEXT;
  } else {
    config = find_key(body, "config");
    if (config == nullptr) {
      return "missing 'config' in body for command '" + std::string(command) + "'";
    }
  }

  auto made = make_temp_dir();
  if (auto* error = std::get_if<std::string>(&made)) {
    return *error;
  }
  PreparedCommand prepared{{}, std::get<std::filesystem::path>(made), false};

  if (config != nullptr) {
    try {
      content = config->dump(2);
    } catch (const nlohmann::json::exception& e) {
      return "failed to serialize config: " + std::string(e.what());
    }
  }
  std::filesystem::path file = prepared.temp_dir / tool::CONFIG_FILE_NAME;
  if (auto error = write_file(file, content)) {
    return *error;
  }

  // The path goes to the tool byte for byte: a lossy conversion would name another file.
  std::vector<std::string>& args = prepared.args;
  args.emplace_back(command);
  if (command == tool::INIT) {
    args.insert(args.end(), {std::string(tool::CONFIG_FLAG), file.string(),
                             std::string(tool::SKIP_BANNER_FLAG)});
    const nlohmann::json* sensitive = find_key(body, "includeSensitive");
    if (sensitive != nullptr && sensitive->is_boolean() && sensitive->get<bool>()) {
      args.emplace_back(tool::INCLUDE_SENSITIVE_FLAG);
    }
    prepared.read_back = true;
    return prepared;
  }
  if (command == tool::IMPORT || command == tool::REFRESH) {
    append_resource_types(body, args);
    if (command == tool::IMPORT) {
      args.emplace_back(tool::UPDATE_EXISTING_FLAG);
    }
    prepared.read_back = true;
  }
  args.insert(args.end(), {std::string(tool::CONFIG_FLAG), file.string()});
  return prepared;
}

void send_finish(QueueSender<WsMessage> main_tx, std::string session_id, bool success,
                 std::optional<std::string> updated) {
  nlohmann::json data = nlohmann::json::object();
  if (updated) {
    data["updated"] = std::move(*updated);
  }
  nlohmann::json message = {
      {"data", std::move(data)}, {"key", "finish:" + session_id}, {"success", success}};
  // Replacing bad bytes keeps the dump from throwing; the texts here are valid UTF-8.
  main_tx.push(WsMessage{WsMessage::Kind::Text,
                         message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

}  // namespace trovik::server
