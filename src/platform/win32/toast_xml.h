#pragma once
// The toast document the Windows backend shows, and the powershell line that
// shows the same document out of process. Plain code: the native build
// compiles it for the tests (both are pinned byte for byte).

#include <string>
#include <string_view>
#include <vector>

#include "platform/toaster.h"

namespace ronavi::platform::win32 {

// XML-escapes the five special characters, then writes every code point
// above 127 as "&#x<HEX>;". The result is pure ASCII with no apostrophe, so
// it can stand inside a single-quoted powershell string. Invalid UTF-8 bytes
// become U+FFFD.
std::string toast_escape(std::string_view text);

// The one-line toast document of `notice`, every text escaped. Only a
// clickable notice gets activationType="protocol" and its launch: a toast
// never promises a click that would do nothing.
std::string toast_xml(const Notice& notice);

// The powershell argument list that shows `xml` under the app identity `aumid`.
std::vector<std::string> powershell_toast_argv(const std::string& xml, const std::string& aumid);

}  // namespace ronavi::platform::win32
