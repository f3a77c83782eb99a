// Asio is compiled once, here; every other file of both programs includes its headers with
// separate compilation switched on (see CMakeLists.txt). The net library compiles Beast and
// Asio's TLS layer on top of it.
#include <boost/asio/impl/src.hpp>
