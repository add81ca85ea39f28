/*
 * Moves a callable from any thread to the default GLib main context as a one-shot idle source,
 * which owns the heap copy and frees it through free_posted when it is removed.
 */
#include "shell/main_thread.hpp"

#include <cstdio>
#include <exception>
#include <memory>

#include <glib.h>

namespace trovik::shell {

namespace {

gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  // An exception must not unwind through GLib's C frames.
  try {
    (*work)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "main thread: task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "main thread: task failed\n");
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> work) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where a busy loop could hold the work back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, owned.release(), free_posted);
  g_source_attach(source, g_main_context_default());
  // The context keeps its own reference after the attach.
  g_source_unref(source);
}

}  // namespace trovik::shell
