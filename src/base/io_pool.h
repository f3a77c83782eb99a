// The one I/O context of the process and the small fixed pool of threads that runs it:
// every websocket (the server's and the client's) and every line process's pipes wait on
// it. Each connection or process keeps its own strand on it, so adding one adds no thread.
#pragma once

#include <boost/asio/io_context.hpp>

namespace brevant {

// The threads of the shared I/O context.
inline constexpr int kIoThreads = 2;

// The shared I/O context; its threads start with the first use (again after a stop).
boost::asio::io_context& sharedIoContext();

// Lets the threads end once nothing on the context has an operation or a handler left,
// and waits for that.
void stopSharedIoContext();

}  // namespace brevant
