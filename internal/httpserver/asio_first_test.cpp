// A source whose first include is Asio, as some of the program's are: the threads Asio
// chooses here must be the ones the other sources chose, or one source starts an
// io_context's timer thread of one kind and another joins it as the other kind.
#include <boost/asio/detail/thread.hpp>
// Asio first, on purpose.
#include <typeinfo>

namespace httpserver::probe {

const std::type_info& AsioThreadSeenFirst() {
  return typeid(boost::asio::detail::thread);
}

}  // namespace httpserver::probe
