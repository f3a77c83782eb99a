// The one I/O context that every websocket of the process runs on, the server's and the
// client's alike, and the small fixed pool of threads that runs it. Each connection keeps
// its own strand on it, so adding a connection adds no thread. Private to the net library.
#pragma once

#include <boost/asio/io_context.hpp>

namespace brevant::net {

// The threads of the shared I/O context.
inline constexpr int kIoThreads = 2;

// The shared I/O context; its threads start with the first use (again after a stop).
boost::asio::io_context& sharedIoContext();

// Lets the threads end once no connection has an operation or a handler left, and waits
// for that.
void stopSharedIoContext();

}  // namespace brevant::net
