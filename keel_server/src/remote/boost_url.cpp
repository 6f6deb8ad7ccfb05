// Boost.URL's implementation, compiled once for the program (Debian ships no library of it).
#include <boost/url/src.hpp>
