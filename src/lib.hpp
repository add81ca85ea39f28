#pragma once

namespace trovik {

// The program's start-up: secret, port, shell configuration, manifest, event loop.
// Returns only after the shell's run has ended without error; start-up failures end
// the process with status 101.
void run();

}  // namespace trovik
