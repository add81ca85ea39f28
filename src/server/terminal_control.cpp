/*
 * Carries keystrokes and window sizes from any thread to a run's terminal, holding them until the
 * terminal is attached. Input goes out at once where possible; a partly taken chunk is finished by
 * an asynchronous write whose callback resumes the queue. Each class guards its state with one
 * mutex, and closing is final: a later attach is ignored.
 */
#include "server/terminal_control.hpp"

#include <string_view>

namespace trovik::server {

bool TerminalInput::push(std::string bytes) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    return false;
  }
  pending_.push_back(std::move(bytes));
  // While a write is in progress the new chunk only queues up; writing here would put its bytes in
  // the middle of the front chunk.
  if (writer_ && !waiting_) {
    write_pending();
  }
  return true;
}

void TerminalInput::attach(pty::AsyncWriter writer) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    return;
  }
  writer_.emplace(std::move(writer));
  write_pending();
}

void TerminalInput::close() {
  std::lock_guard lock(mutex_);
  stop();
}

void TerminalInput::stop() {
  closed_ = true;
  // The writer goes first: closing it ends a write in progress before the bytes it
  // writes from are freed.
  writer_.reset();
  pending_.clear();
}

void TerminalInput::write_pending() {
  while (!pending_.empty()) {
    std::string_view rest = std::string_view(pending_.front()).substr(front_written_);
    if (!rest.empty()) {
      auto written = writer_->write_some(rest);
      if (std::holds_alternative<pty::Error>(written)) {
        // stop() rather than close(), since mutex_ is already held and is not recursive.
        stop();
        return;
      }
      front_written_ += std::get<std::size_t>(written);
      // If "hello" is cut after 2 bytes, front_written_ is 2 and "llo" is handed on; when those 3
      // are written it reaches 5, the rest is empty and the chunk is popped.
      if (front_written_ < pending_.front().size()) {
        // The terminal is full: the rest goes once it takes more. A deque keeps the
        // front's bytes in place while more is pushed behind it.
        waiting_ = true;
        // The callback holds a shared_ptr to this object, keeping it alive until the write
        // completes, so the object must itself be owned by a shared_ptr.
        writer_->write_later(std::string_view(pending_.front()).substr(front_written_),
                             [self = shared_from_this()](pty::Result<std::size_t> later) {
                               self->written_later(std::move(later));
                             });
        return;
      }
    }
    pending_.pop_front();
    front_written_ = 0;
  }
}

void TerminalInput::written_later(pty::Result<std::size_t> written) {
  std::lock_guard lock(mutex_);
  waiting_ = false;
  // The input may have been closed between the write's completion and this call; writer_ and
  // pending_ are then already empty.
  if (closed_) {
    return;
  }
  if (std::holds_alternative<pty::Error>(written)) {
    stop();
    return;
  }
  front_written_ += std::get<std::size_t>(written);
  write_pending();
}

bool TerminalResizer::push(TerminalSize size) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    return false;
  }
  // WindowSize takes rows first, so the pair (80, 24) becomes {24, 80, 0, 0}.
  if (controller_) {
    (void)controller_->resize(pty::WindowSize{size.second, size.first, 0, 0});
  } else {
    pending_.push_back(size);
  }
  return true;
}

void TerminalResizer::attach(pty::Controller controller) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    return;
  }
  controller_.emplace(std::move(controller));
  for (const auto& [cols, rows] : pending_) {
    (void)controller_->resize(pty::WindowSize{rows, cols, 0, 0});
  }
  pending_.clear();
}

void TerminalResizer::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  controller_.reset();
  pending_.clear();
}

}  // namespace trovik::server
