#pragma once

// The event loops that the server's connections and its terminal runs live on: a few
// threads, each running a loop of its own, started with the first connection and kept
// for the process's life. Each new connection is given one of them, in turn, and a
// terminal run the loop of its session's socket, so that a keystroke and its echo, or
// a terminal read and its frame, are handled by one thread from end to end.
//
// Why not the runtime's shared loop: with several threads on one loop, every event (a
// frame to read, output to read, a frame written) is queued for all of them and wakes
// a second thread to take over the waiting. Measured on a 4-thread runtime, a keystroke
// cost sixteen futex calls and a stream frame four; on loops of one thread each, none,
// and a few such loops still let many sessions stream side by side.
//
// The loops are never stopped: a connection or run that is still going when the rest of
// the server has gone keeps its loop, and what it holds stays valid until it ends.

#include <boost/asio/any_io_executor.hpp>

namespace trovik::server {

// The loop for the next connection or run; the first call starts the threads.
boost::asio::any_io_executor next_event_loop();

}  // namespace trovik::server
