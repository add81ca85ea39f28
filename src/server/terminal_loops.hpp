#pragma once

// The event loops that terminal runs live on: a few threads, each running a loop of its
// own, started with the first run and kept for the process's life; each run is given
// one of them, in turn.
//
// Why not the runtime's shared loop: with several threads on one loop, every terminal
// event (output to read, a frame written) is queued for all of them and wakes a second
// thread to take over the waiting; measured on a 4-thread runtime, a stream frame cost
// about four futex calls and a keystroke sixteen. On a loop with one thread the events of
// a run follow each other on that thread without waking anybody, and a few such loops
// still let many sessions stream side by side.
//
// The loops are never stopped: a run that is still going when the rest of the server
// has gone keeps its loop, and what it holds stays valid until it ends.

#include <boost/asio/any_io_executor.hpp>

namespace trovik::server {

// The loop for the next run; the first call starts the threads.
boost::asio::any_io_executor next_terminal_loop();

}  // namespace trovik::server
