/*
 * Lets the page check for an update, download it and install it in separate calls. A check stores
 * the found update in a shared table and gives the page its id as "rid"; the later steps look the
 * update up by that id, and a download puts its package there for a following install. Each
 * command runs as a coroutine on the app's executor, with its own copy of the configuration and a
 * shared hold on the table. Its result, or the exception that ended it, reaches the page through
 * one completion handler, while download progress travels separately as events.
 */
#include "shell/plugins/updater_plugin.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

namespace trovik::shell {

using nlohmann::json;
using updater::ChunkCallback;
using updater::FinishCallback;
using updater::Package;
using updater::Release;
using updater::Update;
using updater::Updater;
using updater::UpdaterConfig;

// The found updates, shared by the plugin and its running coroutines. An entry stays after a
// failed download or install, so the page can try again with the same id.
struct UpdaterPlugin::Updates {
  struct Entry {
    Update update;
    Package package;  // empty until downloaded
  };
  std::mutex mutex;  // held only for one lookup, insert or removal
  std::map<std::uint64_t, Entry> entries;
  // Ids only count up and are not reused after a removal, so an old id cannot come to mean a newer
  // update.
  std::uint64_t next_id = 1;

  std::uint64_t add(Update update) {
    std::lock_guard lock(mutex);
    std::uint64_t id = next_id++;
    entries.emplace(id, Entry{std::move(update), nullptr});
    return id;
  }
  // Returns a copy, so a coroutine can keep using the entry across its suspensions without the
  // lock, even if another call forgets the update meanwhile.
  std::optional<Entry> find(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = entries.find(id);
    return it == entries.end() ? std::nullopt : std::optional(it->second);
  }
  // Does nothing when the entry has gone, which can happen if an install of the same update
  // finished during this download.
  void keep_package(std::uint64_t id, Package package) {
    std::lock_guard lock(mutex);
    if (auto it = entries.find(id); it != entries.end()) {
      it->second.package = std::move(package);
    }
  }
  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex);
    entries.erase(id);
  }
};

namespace {

// What the page's call is answered with; default-constructible, as co_spawn needs.
struct Answer {
  // Used only when `error` is empty; answer() looks at the error first.
  json value;
  std::optional<std::string> error;
  Answer() = default;
  Answer(json v) : value(std::move(v)) {}
  Answer(Failure failure) : error(std::move(failure.text)) {}
};

// What the page learns of a found update; its "rid" is added once it is stored.
json describe(const Update& update) {
  const Release& release = update.release;
  // Missing optional fields are sent as null, so the page finds the same keys for every update.
  return {{"currentVersion", update.current_version},
          {"version", release.version_text},
          {"date", release.pub_date ? json(*release.pub_date) : json(nullptr)},
          {"body", release.notes ? json(*release.notes) : json(nullptr)},
          {"rawJson", release.raw}};
}

std::string unknown_update_text(std::uint64_t id) {
  return "no update with id " + std::to_string(id);
}

// The page's progress callback, as events tagged with the call's eventId.
struct ProgressEvents {
  std::shared_ptr<AppHandle> app;
  json event_id;
  // Shared through a pointer because the two callbacks each hold a copy of this struct; a plain
  // bool would let both of them send "Started".
  std::shared_ptr<bool> started = std::make_shared<bool>(false);

  void send(const char* event, json data) const {
    app->emit(UPDATER_DOWNLOAD_EVENT,
              {{"eventId", event_id}, {"event", event}, {"data", std::move(data)}});
  }
  // Sends "Started" once, with the length known at the first call. Two chunks of 4096 and 1000
  // bytes with a content length of 5096 give Started 5096, Progress 4096, Progress 1000 and
  // Finished; each Progress carries its own chunk's size, not a running total.
  void start(std::optional<std::uint64_t> content_length) const {
    if (!*started) {
      *started = true;
      send("Started", {{"contentLength", content_length ? json(*content_length) : json(nullptr)}});
    }
  }
  ChunkCallback on_chunk() const {
    return [events = *this](std::size_t length, std::optional<std::uint64_t> content_length) {
      events.start(content_length);
      events.send("Progress", {{"chunkLength", length}});
    };
  }
  FinishCallback on_finish() const {
    return [events = *this] {
      // A download that delivered no chunk has not sent "Started" yet, so it goes out here with a
      // null length, ahead of "Finished".
      events.start(std::nullopt);
      events.send("Finished", json::object());
    };
  }
};

// Completion handler for each coroutine. An escaped exception becomes a rejection with its
// message; otherwise the Answer decides between reject and resolve.
void answer(const std::shared_ptr<InvokeResponder>& responder, std::exception_ptr failure,
            Answer result) {
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      responder->reject(e.what());
    } catch (...) {
      responder->reject("unknown error");
    }
    return;
  }
  if (result.error) {
    responder->reject(*result.error);
  } else {
    responder->resolve(std::move(result.value));
  }
}

// Accepts 7 but not -1, 7.0 or "7". The unsigned test comes first, so an id above the signed
// 64-bit range is not read as a negative number.
std::optional<std::uint64_t> rid_of(const json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_integer() ||
      (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)) {
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

boost::asio::awaitable<Answer> check(std::shared_ptr<AppHandle> app, UpdaterConfig config,
                                     std::shared_ptr<UpdaterPlugin::Updates> updates) {
  auto updater = Updater::build(std::move(config));
  if (!updater.ok()) {
    co_return Failure{updater.error()};
  }
  auto found = co_await updater.value().check(*app);
  if (!found.ok()) {
    co_return Failure{found.error()};
  }
  // No update is a success answered with null, not an error.
  if (!found.value()) {
    co_return json(nullptr);
  }
  Update update = std::move(*found.value());
  // The description is taken before `update` is moved into the table. Every check that finds
  // something adds a new entry, so two checks of the same release give two ids.
  json details = describe(update);
  details["rid"] = updates->add(std::move(update));
  co_return details;
}

enum class Step { Download, Install, DownloadAndInstall };

// Runs one or both steps for update `id`. The combined step passes its fresh package straight to
// the installer and does not store it, so a retry after a failed install downloads again.
boost::asio::awaitable<Answer> run_step(std::shared_ptr<AppHandle> app, UpdaterConfig config,
                                        std::shared_ptr<UpdaterPlugin::Updates> updates, Step step,
                                        std::uint64_t id, json event_id) {
  auto updater = Updater::build(std::move(config));
  if (!updater.ok()) {
    co_return Failure{updater.error()};
  }
  // `entry` is a snapshot: a package stored by another call after this point is not seen here.
  auto entry = updates->find(id);
  if (!entry) {
    co_return Failure{unknown_update_text(id)};
  }
  Package package = entry->package;
  if (step != Step::Install) {
    ProgressEvents events{app, std::move(event_id)};
    // Named, not temporaries: GCC 12 destroys the temporaries of a co_await operand twice.
    ChunkCallback on_chunk = events.on_chunk();
    FinishCallback on_finish = events.on_finish();
    auto downloaded = co_await updater.value().download(*app, entry->update, std::move(on_chunk),
                                                        std::move(on_finish));
    if (!downloaded.ok()) {
      co_return Failure{downloaded.error()};
    }
    package = std::move(downloaded.value());
    if (step == Step::Download) {
      updates->keep_package(id, std::move(package));
      co_return json(nullptr);
    }
  }
  // Reached by an `install` whose update has no stored package, because no separate `download` has
  // completed for it.
  if (!package) {
    co_return Failure{"the update has not been downloaded"};
  }
  if (auto failed = co_await updater.value().install(*app, entry->update, package)) {
    co_return Failure{*failed};
  }
  // Only a successful install removes the update; its id is unknown from then on.
  updates->forget(id);
  co_return json(nullptr);
}

}  // namespace

UpdaterPlugin::UpdaterPlugin() : UpdaterPlugin(UpdaterConfig::for_this_app()) {}

UpdaterPlugin::UpdaterPlugin(UpdaterConfig config)
    : config_(std::move(config)), updates_(std::make_shared<Updates>()) {}

bool UpdaterPlugin::invoke(std::shared_ptr<AppHandle> app, std::string_view command,
                           InvokeCall& call, const manifest::UrlScope& /*scope*/) {
  // Stays empty for `check`, the one command that needs no "rid".
  std::optional<Step> step;
  if (command == "download") {
    step = Step::Download;
  } else if (command == "install") {
    step = Step::Install;
  } else if (command == "download_and_install") {
    step = Step::DownloadAndInstall;
  } else if (command != "check") {
    return false;
  }
  // The coroutine finishes after invoke has returned, so the handler keeps the responder itself
  // and not a reference to `call`.
  auto responder = call.responder;
  auto done = [responder](std::exception_ptr failure, Answer result) {
    answer(responder, failure, std::move(result));
  };
  auto executor = app->executor();
  if (!step) {
    boost::asio::co_spawn(executor, check(app, config_, updates_), done);
    return true;
  }
  auto id = rid_of(call.args);
  if (!id) {
    responder->reject(
        invalid_args_text(std::string(command), "rid", "expected an unsigned integer"));
    return true;
  }
  // Optional: without it the progress events carry a null eventId. A plain install ignores it, as
  // it sends no events.
  json event_id = call.args.value("eventId", json(nullptr));
  boost::asio::co_spawn(executor, run_step(app, config_, updates_, *step, *id, event_id), done);
  return true;
}

}  // namespace trovik::shell
