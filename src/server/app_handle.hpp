#pragma once

namespace trovik::server {

// What the local server needs of the application: asking it to exit. The desktop
// program hands in an adapter over the shell's handle; tests hand in a fake.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Asks the application to end with `code`; returns without waiting for the exit.
  virtual void exit(int code) = 0;
};

}  // namespace trovik::server
