// Windows only: security identifiers in their text form ("S-1-5-21-..."), the form
// the agent stores, compares and shows.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <string>

#include "base/error.h"

namespace platform {

// The text form of a SID.
base::Result<std::string> SidText(PSID sid);
// The SID text of the user of an access token opened with TOKEN_QUERY.
base::Result<std::string> TokenUserSidText(HANDLE token);

}  // namespace platform

#endif
