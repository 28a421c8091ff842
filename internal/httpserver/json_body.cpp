// Bounded JSON request bodies.
#include "httpserver/json_body.h"

#include <string>

namespace httpserver {

base::Result<base::Json> ReadJSONBody(Request& r, size_t max) {
  std::string data(max, '\0');
  size_t got = 0;
  while (got < max) {
    QB_ASSIGN_OR_RETURN(size_t n, r.body().Read(std::span<char>(data.data() + got, max - got)));
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  return base::DecodeFirstJSON(data);
}

}  // namespace httpserver
