// Bounded JSON request bodies.
#include "httpserver/json_body.h"

#include <string>

#include "base/unicode.h"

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
  // Bytes that are not UTF-8 can only stand inside a string of valid JSON: they read
  // as U+FFFD there, so a phone with a damaged name is still understood. Outside a
  // string the text stays as invalid as it was.
  if (!base::ValidUTF8(data)) data = base::ToValidUTF8(data);
  return base::DecodeFirstJSON(data);
}

}  // namespace httpserver
