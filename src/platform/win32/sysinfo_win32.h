#pragma once
// Pieces of the Windows SystemInfo backend that tests reach directly.

#include <winsock2.h>
#include <windows.h>
// after windows.h
#include <iphlpapi.h>

#include <optional>

namespace ronavi::platform::win32 {

// The adapter's IPv4 interface index; nullopt when IPv4 is not enabled on it.
std::optional<long long> ipv4_index(const IP_ADAPTER_ADDRESSES& a);

}  // namespace ronavi::platform::win32
