// The SystemInfo port on Windows: WMI through IWbemServices (the queries
// are sent unchanged) and the adapter list from GetAdaptersAddresses.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// after windows.h
#include <iphlpapi.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <vector>

#include "platform/sysinfo.h"
#include "platform/win32/sysinfo_win32.h"
#include "platform/win32/wmi_values.h"
#include "base/win32/wstr.h"

namespace ronavi::platform {

using wstr::narrow;
using wstr::widen;
namespace win32 {

std::optional<long long> ipv4_index(const IP_ADAPTER_ADDRESSES& a) {
  // IfIndex is only meaningful while IPv4 is enabled on the adapter.
  if (!(a.Flags & IP_ADAPTER_IPV4_ENABLED) || a.IfIndex == 0) return std::nullopt;
  return static_cast<long long>(a.IfIndex);
}

namespace {

// Owns one COM reference. out() does not release an earlier pointer, so it must be handed an empty
// object; wmi_rows therefore declares a fresh one for each row.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// Automation calls expect a length-prefixed BSTR, not a plain wide string. This one owns its copy,
// and copying is deleted because a second owner would free it twice.
struct Bstr {
  BSTR b;
  explicit Bstr(const std::wstring& s) : b(SysAllocString(s.c_str())) {}
  ~Bstr() { SysFreeString(b); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
};

// COM on this thread for one call; a thread already in another apartment
// keeps it.
struct ComScope {
  // Kept for the destructor: each successful call, S_FALSE included, needs one CoUninitialize. A
  // thread in a single-threaded apartment gets a failure code here; COM still works on it, and
  // uninitialising would take away its owner's reference.
  HRESULT hr;
  ComScope() : hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
    static std::once_flag once;
    // COM security is process-wide and can be set only once, so the first scope does it. The
    // result is ignored: if the process has its settings already, those stay in force.
    std::call_once(once, [] {
      CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                           nullptr, EOAC_NONE, nullptr);
    });
  }
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

// The unsigned cast prints the code in its usual form, as in "WMI query failed (0x80041010)".
[[noreturn]] void fail(const char* what, HRESULT hr) {
  throw SysInfoError(fmt::format("WMI {} failed (0x{:08x})", what, static_cast<unsigned>(hr)));
}

WmiRow from_variant(VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return nullptr;
    case VT_BSTR:
      return narrow(v.bstrVal ? std::wstring_view(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring_view());
    case VT_BOOL:
      return v.boolVal != VARIANT_FALSE;
    case VT_I1:
      return static_cast<long long>(v.cVal);
    case VT_UI1:
      return static_cast<long long>(v.bVal);
    case VT_I2:
      return static_cast<long long>(v.iVal);
    case VT_UI2:
      return static_cast<long long>(v.uiVal);
    case VT_I4:
      return static_cast<long long>(v.lVal);
    case VT_UI4:
      return static_cast<long long>(v.ulVal);
    case VT_INT:
      return static_cast<long long>(v.intVal);
    case VT_UINT:
      return static_cast<long long>(v.uintVal);
    case VT_I8:
      return static_cast<long long>(v.llVal);
    case VT_UI8:
      return static_cast<unsigned long long>(v.ullVal);
    case VT_R4:
      return static_cast<double>(v.fltVal);
    case VT_R8:
      return v.dblVal;
    default:
      break;
  }
  if (v.vt == (VT_ARRAY | VT_BSTR) && v.parray) {
    WmiRow arr = WmiRow::array();
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(v.parray, 1, &lo);
    SafeArrayGetUBound(v.parray, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
      BSTR s = nullptr;
      if (SUCCEEDED(SafeArrayGetElement(v.parray, &i, &s))) {
        arr.push_back(narrow(s ? std::wstring_view(s, SysStringLen(s)) : std::wstring_view()));
        SysFreeString(s);
      }
    }
    return arr;
  }
  VARIANT t;
  VariantInit(&t);
  WmiRow out = nullptr;
  if (SUCCEEDED(VariantChangeType(&t, &v, 0, VT_BSTR)) && t.bstrVal)
    out = narrow(std::wstring_view(t.bstrVal, SysStringLen(t.bstrVal)));
  VariantClear(&t);
  return out;
}

// Gives an empty string for other address families or a failed conversion; callers treat that as
// no address.
std::string address_text(const SOCKADDR* sa) {
  wchar_t buf[INET6_ADDRSTRLEN + 16] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (InetNtopW(AF_INET, &in->sin_addr, buf, INET6_ADDRSTRLEN)) return narrow(buf);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (InetNtopW(AF_INET6, &in6->sin6_addr, buf, INET6_ADDRSTRLEN)) {
      std::string s = narrow(buf);
      // Link-local addresses are ambiguous without their interface: fe80::1 with scope id 12
      // becomes "fe80::1%12".
      if (in6->sin6_scope_id) s += "%" + std::to_string(in6->sin6_scope_id);
      return s;
    }
  }
  return {};
}

// REG_SZ value under `root\\path`; nullopt when the key or value is missing.
std::optional<std::wstring> reg_text(HKEY root, const wchar_t* path, const wchar_t* name) {
  HKEY k;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, bytes = 0;
  std::optional<std::wstring> out;
  // The first query gets only type and size, so other types and values of 1 MiB or more are turned
  // down before any allocation. REG_EXPAND_SZ text is returned with its %VARIABLES% unexpanded.
  if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && bytes < (1u << 20)) {
    // Stored strings may lack a terminator, so one zeroed character is added: 6 bytes give 3 + 1
    // characters. The resize below then cuts at the first null.
    std::wstring v(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &bytes) == ERROR_SUCCESS) {
      v.resize(wcsnlen(v.c_str(), v.size()));
      out = v;
    }
  }
  RegCloseKey(k);
  return out;
}

// Besides a missing key or value, another type or data longer than four bytes also gives nullopt.
std::optional<DWORD> reg_dword(HKEY root, const wchar_t* path, const wchar_t* name) {
  HKEY k;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, v = 0, bytes = sizeof v;
  LONG rc = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &bytes);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
  return v;
}

// Must run before any name lookup or socket call. WSACleanup is never called, so Winsock stays up
// until the process exits.
void winsock_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

class WinSystemInfo final : public SystemInfo {
 public:
  OsVersion os_version() override {
    // RtlGetVersion tells the truth where GetVersionEx is shimmed.
    using Fn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    OsVersion v;
    v.family = "Windows";
    HMODULE nt = GetModuleHandleW(L"ntdll.dll");
    auto fn = nt ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(nt, "RtlGetVersion"))) : nullptr;
    RTL_OSVERSIONINFOW info{};
    // RtlGetVersion checks this size, so it must be set before the call.
    info.dwOSVersionInfoSize = sizeof info;
    if (!fn || fn(&info) != 0) throw SysInfoError("failed");
    v.build = info.dwBuildNumber;
    v.version_text = fmt::format("{}.{}.{}", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
    wchar_t arch[64] = {};
    // Returns 0 when the variable is unset and the needed size when the buffer is too small, so
    // only 0 < n < 64 means arch holds the whole text.
    DWORD n = GetEnvironmentVariableW(L"PROCESSOR_ARCHITECTURE", arch, 64);
    if (n > 0 && n < 64) v.arch = narrow(arch);
    return v;
  }

  // Needs both a non-zero switch and a server entry that is not blank; automatic configuration
  // scripts are not considered.
  bool system_proxy_enabled() override {
    const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    auto enable = reg_dword(HKEY_CURRENT_USER, key, L"ProxyEnable");
    if (!enable || *enable == 0) return false;
    auto server = reg_text(HKEY_CURRENT_USER, key, L"ProxyServer");
    if (!server) return false;
    return server->find_first_not_of(L" \t\r\n") != std::wstring::npos;
  }

  std::optional<std::string> webview2_version() override {
    const wchar_t* key =
        L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    // The machine-wide install wins over the per-user one; an empty version counts as not
    // installed there.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      auto pv = reg_text(root, key, L"pv");
      if (pv && !pv->empty()) return narrow(*pv);
    }
    return std::nullopt;
  }

  // A missing file or folder is a normal answer, nullopt; any other failure, such as denied
  // access, throws.
  std::optional<double> created_at(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &d)) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::nullopt;
      throw SysInfoError("stat_failed");
    }
    ULARGE_INTEGER t;
    t.LowPart = d.ftCreationTime.dwLowDateTime;
    t.HighPart = d.ftCreationTime.dwHighDateTime;
    // FILETIME counts 100 ns ticks from 1601: dividing by 10^7 gives whole seconds, dropping the
    // fraction, and 11644473600 is the number of seconds from 1601 to 1970. So 116444736000000000
    // ticks give 0.0, the Unix epoch.
    return static_cast<double>(t.QuadPart / 10000000ULL) - 11644473600.0;
  }

  std::string resolve_first(const std::string& host, int port) override {
    winsock_once();
    // The family is left open, so the first result can be IPv4 or IPv6, in the resolver's order.
    ADDRINFOW hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* res = nullptr;
    int rc = GetAddrInfoW(widen(host).c_str(), std::to_wstring(port).c_str(), &hints, &res);
    if (rc != 0 || !res) throw SysInfoError(rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA ? "not_found" : "failed");
    // ai_addr lies inside the result list, so the text is made before the list is freed.
    std::string out = address_text(res->ai_addr);
    FreeAddrInfoW(res);
    if (out.empty()) throw SysInfoError("failed");
    return out;
  }

  void tcp_connect(const std::string& host, int port, double timeout_s) override {
    winsock_once();
    ADDRINFOW hints{};
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* res = nullptr;
    if (GetAddrInfoW(widen(host).c_str(), std::to_wstring(port).c_str(), &hints, &res) != 0 || !res)
      throw SysInfoError("dns");
    SOCKET s = socket(res->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
      FreeAddrInfoW(res);
      throw SysInfoError("failed");
    }
    u_long nb = 1;
    ioctlsocket(s, FIONBIO, &nb);
    int rc = connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen));
    FreeAddrInfoW(res);
    int err = rc == 0 ? 0 : WSAGetLastError();
    if (rc != 0 && err == WSAEWOULDBLOCK) {
      fd_set w, e;
      FD_ZERO(&w);
      FD_ZERO(&e);
      FD_SET(s, &w);
      FD_SET(s, &e);
      timeval tv{static_cast<long>(timeout_s), static_cast<long>((timeout_s - static_cast<long>(timeout_s)) * 1e6)};
      int n = select(0, nullptr, &w, &e, &tv);
      if (n == 0)
        err = WSAETIMEDOUT;
      else if (FD_ISSET(s, &w))
        err = 0;
      else {
        int len = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        if (err == 0) err = WSAECONNREFUSED;
      }
    }
    closesocket(s);
    if (err == 0) return;
    if (err == WSAETIMEDOUT) throw SysInfoError("timeout");
    if (err == WSAECONNREFUSED) throw SysInfoError("refused");
    if (err == WSAENETUNREACH || err == WSAEHOSTUNREACH) throw SysInfoError("unreachable");
    throw SysInfoError("failed");
  }

  bool has_default_route() override { return !wmi_rows(WQL_DEFAULT_ROUTE, SCOPE_CIMV2).empty(); }
  std::vector<Ipv4Route> ipv4_routes() override { return routes_of(wmi_rows(WQL_ROUTES, SCOPE_CIMV2)); }
  std::optional<timeutil::LocalTime> boot_time() override { return boot_time_of(wmi_rows(WQL_BOOT, SCOPE_CIMV2)); }
  std::vector<std::string> antivirus_products() override {
    return display_names_of(wmi_rows(WQL_ANTIVIRUS, SCOPE_SECURITY_CENTER));
  }

  // Runs one WQL query in `scope`. Throws SysInfoError.
  std::vector<WmiRow> wmi_rows(const std::string& wql, const std::string& scope) {
    ComScope com;
    ComPtr<IWbemLocator> loc;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(loc.out()));
    if (FAILED(hr)) fail("locator", hr);
    ComPtr<IWbemServices> svc;
    Bstr ns(widen(scope));
    hr = loc->ConnectServer(ns.b, nullptr, nullptr, nullptr, 0, nullptr, nullptr, svc.out());
    if (FAILED(hr)) fail(("connect to " + scope).c_str(), hr);
    CoSetProxyBlanket(svc.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    ComPtr<IEnumWbemClassObject> en;
    Bstr lang(L"WQL"), query(widen(wql));
    hr = svc->ExecQuery(lang.b, query.b, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, en.out());
    if (FAILED(hr)) fail("query", hr);
    std::vector<WmiRow> rows;
    while (true) {
      ComPtr<IWbemClassObject> obj;
      ULONG got = 0;
      hr = en->Next(30000, 1, obj.out(), &got);
      if (hr == WBEM_S_TIMEDOUT) fail("query (timed out)", hr);
      if (FAILED(hr)) fail("query", hr);
      if (got == 0) break;
      WmiRow row = WmiRow::object();
      obj->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY);
      BSTR name = nullptr;
      VARIANT v;
      VariantInit(&v);
      while (obj->Next(0, &name, &v, nullptr, nullptr) == WBEM_S_NO_ERROR) {
        row[narrow(std::wstring_view(name, SysStringLen(name)))] = from_variant(v);
        SysFreeString(name);
        VariantClear(&v);
      }
      obj->EndEnumeration();
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::vector<NetInterface> net_interfaces() override {
    std::vector<unsigned char> buf(32 * 1024);
    ULONG size = static_cast<ULONG>(buf.size());
    const ULONG flags = GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_GATEWAYS;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On overflow the call stores the needed size in size, and the next pass grows the buffer to
    // it. Adapters can appear between two calls, so one retry may not be enough; after four the
    // error is thrown.
    for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
      buf.resize(size);
      rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    // No adapters is an empty list, not an error.
    if (rc == ERROR_NO_DATA) return {};
    if (rc != ERROR_SUCCESS) throw SysInfoError(fmt::format("GetAdaptersAddresses failed ({})", rc));
    std::vector<NetInterface> out;
    // The list's nodes and strings point into buf, so buf must not be resized or freed during this
    // loop.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
      NetInterface n;
      n.name = a->FriendlyName ? narrow(a->FriendlyName) : std::string();
      n.description = a->Description ? narrow(a->Description) : std::string();
      n.type_id = static_cast<int>(a->IfType);
      n.is_wireless = n.type_id == 71;
      n.is_up = a->OperStatus == IfOperStatusUp;
      // Takes the first IPv4 address that converts and stops; an adapter with only IPv6 leaves
      // ipv4 unset.
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        if (u->Address.lpSockaddr && u->Address.lpSockaddr->sa_family == AF_INET) {
          std::string t = address_text(u->Address.lpSockaddr);
          if (!t.empty()) {
            n.ipv4 = t;
            break;
          }
        }
      }
      // Servers of both families are kept, in the adapter's order.
      for (auto* d = a->FirstDnsServerAddress; d; d = d->Next)
        if (d->Address.lpSockaddr) {
          std::string t = address_text(d->Address.lpSockaddr);
          if (!t.empty()) n.dns.push_back(t);
        }
      n.index = ipv4_index(*a);
      out.push_back(std::move(n));
    }
    return out;
  }
};

}  // namespace
}  // namespace win32

SystemInfo& system_info() {
  // Built on the first call, which C++ makes thread-safe, and shared by all callers.
  static win32::WinSystemInfo info;
  return info;
}

}  // namespace ronavi::platform
