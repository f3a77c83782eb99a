// Beast and Asio's TLS layer are compiled once, here (Asio itself in base); every other file
// of the program includes their headers with separate compilation switched on (see
// CMakeLists.txt).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
