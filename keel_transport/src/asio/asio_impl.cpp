// The one translation unit that compiles Asio and Beast; see keel_transport/CMakeLists.txt.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
