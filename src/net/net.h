// The network library: the transport-neutral HTTP types, the loopback HTTP/1.1 listener and the
// websockets on its connections, built on Boost.Beast and Asio, which are compiled once
// (asio_impl.cpp).
#pragma once
