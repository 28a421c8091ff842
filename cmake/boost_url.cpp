// Boost.URL compiled into the program: the Windows build has no prebuilt library of it.
#include <boost/url/src.hpp>
