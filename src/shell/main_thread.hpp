#pragma once

#include <functional>

namespace trovik::shell {

// Queues `work` to run on the main thread's event loop, from any thread, without
// waiting. The work always runs later, never inside this call, so a caller on the main
// thread is not re-entered. An exception it throws is reported and goes no further.
void post_to_main(std::function<void()> work);

}  // namespace trovik::shell
