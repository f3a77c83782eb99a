// Asio and Beast are compiled once, here; every other file of the program includes their
// headers with separate compilation switched on (see CMakeLists.txt).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
