// The user's preferred Windows display languages.
#include <windows.h>

#include "base/win.h"
#include "i18n/i18n.h"

namespace i18n {

std::vector<std::string> SystemDisplayLanguages() {
  ULONG count = 0, size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0)
    return {};
  // A list of names, each ended by a NUL, the whole list by a second one.
  std::wstring buf(size, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buf.data(), &size)) return {};
  std::vector<std::string> out;
  for (size_t i = 0; i < buf.size() && buf[i] != L'\0';) {
    size_t end = buf.find(L'\0', i);
    if (end == std::wstring::npos) end = buf.size();
    out.push_back(base::Narrow(std::wstring_view(buf).substr(i, end - i)));
    i = end + 1;
  }
  return out;
}

}  // namespace i18n
