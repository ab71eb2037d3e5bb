#pragma once
// The toast's text forms, shared by the portable core (which builds them)
// and the Windows backend (which hands them to the platform or powershell).
// Pure functions, compiled in every build.

#include <string>
#include <string_view>
#include <vector>

namespace ronavi::platform::toast {

// XML-escapes the five special characters, then writes every code point
// above 127 as "&#x<HEX>;". The result is pure ASCII with no apostrophe, so
// it can stand inside a single-quoted powershell string. Invalid UTF-8 bytes
// become U+FFFD.
std::string escape(std::string_view text);

// The one-line toast document from already escaped parts. `clickable` adds
// activationType="protocol" and launch; without it a toast never promises a
// click that would do nothing.
std::string document(const std::string& title_esc, const std::string& message_esc, const std::string& launch_esc,
                     bool clickable);

// The powershell one-liner that shows `document` under `aumid`.
std::string powershell_script(const std::string& document, const std::string& aumid);
// The full argument list for that script.
std::vector<std::string> powershell_argv(const std::string& document, const std::string& aumid);

}  // namespace ronavi::platform::toast
