// Boost.JSON and Boost.URL compiled into the Windows client from their headers: Debian ships
// their libraries for Linux only.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
