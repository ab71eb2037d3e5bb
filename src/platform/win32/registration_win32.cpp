// URL protocol and app identity under HKCU\Software\Classes, and the app
// identity on Start-menu shell links through IShellLinkW/IPropertyStore.

#include "platform/win32/registration_win32.h"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <propidl.h>
#include <propsys.h>
#include <shobjidl.h>

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <stdexcept>

#include "base/files.h"
#include "base/win32/wstr.h"
#include "platform/env.h"

namespace ronavi::platform {

using wstr::narrow;
using wstr::widen;
namespace win32 {
namespace {

const wchar_t* const kProtoKey = L"Software\\Classes\\ronavi";
const wchar_t* const kCommandKey = L"Software\\Classes\\ronavi\\shell\\open\\command";
const wchar_t* const kAumidRoot = L"Software\\Classes\\AppUserModelId\\";

const wchar_t* const kClsidShellLink = L"{00021401-0000-0000-C000-000000000046}";
const wchar_t* const kIidShellLinkW = L"{000214F9-0000-0000-C000-000000000046}";
const wchar_t* const kIidPersistFile = L"{0000010B-0000-0000-C000-000000000046}";
const wchar_t* const kIidPropertyStore = L"{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}";
const wchar_t* const kFmtAppUserModel = L"{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}";

// Thrown by the registry helpers below; the public register methods catch it and pass its text on
// in RegStatus.
struct RegError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Creates the key with its missing parents, or opens it when it exists, and overwrites the value.
// A null name addresses the key's default value.
void set_sz(const std::wstring& key, const wchar_t* name, const std::wstring& data) {
  HKEY k = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) throw RegError(fmt::format("RegCreateKeyExW({}) rc={}", narrow(key), rc));
  // The size is in bytes and counts the terminating null: L"abc" gives (3 + 1) * 2 = 8.
  rc = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  // Closed before rc is tested, so the throw below cannot leak the handle.
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS)
    throw RegError(fmt::format("RegSetValueExW({}\\{}) rc={}", narrow(key), name ? narrow(name) : "", rc));
}

// Tests presence only: with a null data buffer the query returns just type and size, and neither
// is compared with anything.
bool value_readable(const std::wstring& key, const wchar_t* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  LSTATUS rc = RegQueryValueExW(k, name, nullptr, &type, nullptr, &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

// --- COM units -------------------------------------------------------------------

struct ComError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Only negative codes throw; success codes such as S_FALSE pass, so callers that care must test
// for them.
void check(const char* call, HRESULT hr) {
  if (FAILED(hr)) throw ComError(std::string(call) + " hr=" + hr_hex(hr));
}

GUID guid(const wchar_t* text) {
  GUID g{};
  HRESULT hr = CLSIDFromString(text, &g);
  if (FAILED(hr)) throw ComError("CLSIDFromString(" + narrow(text) + ") hr=" + hr_hex(hr));
  return g;
}

// COM for this thread as a single-threaded apartment, released at the end of
// the unit only when this unit set it up.
struct ComUnit {
  bool inited = false;
  ComUnit() {
    // S_FALSE, meaning COM was already set up here in the same mode, still counts as a success
    // that needs its own CoUninitialize. A thread already in the multithreaded apartment gets a
    // failure code, and the calling method then reports an error.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) throw ComError("CoInitializeEx hr=" + hr_hex(hr));
    inited = true;
  }
  ~ComUnit() {
    if (inited) CoUninitialize();
  }
};

// Owns one COM reference. Declare it after ComUnit, so that reverse destruction releases the
// object before CoUninitialize runs. out() does not release an earlier pointer, so pass it only
// while empty, and do not copy a filled one, since both copies would release the same reference.
template <class T>
struct Ptr {
  T* p = nullptr;
  ~Ptr() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  void** out() { return reinterpret_cast<void**>(&p); }
};

void create_link(Ptr<IShellLinkW>& link) {
  HRESULT hr = CoCreateInstance(guid(kClsidShellLink), nullptr, CLSCTX_INPROC_SERVER, guid(kIidShellLinkW), link.out());
  check("CoCreateInstance", hr);
  if (!link.p) throw ComError("CoCreateInstance hr=" + hr_hex(hr) + " (无对象)");
}

template <class T>
void query(IUnknown* from, const wchar_t* iid_text, Ptr<T>& out) {
  HRESULT hr = from->QueryInterface(guid(iid_text), out.out());
  if (FAILED(hr) || !out.p)
    throw ComError("QI(" + narrow(iid_text) + ") hr=" + hr_hex(FAILED(hr) ? hr : E_NOINTERFACE));
}

// Reading and stamping both build the key here, so they address the same property.
PROPERTYKEY aumid_key() {
  PROPERTYKEY k{};
  k.fmtid = guid(kFmtAppUserModel);
  k.pid = 5;
  return k;
}

// pv borrows w's buffer, so PropVariantClear must not be called on it: that would free memory COM
// did not allocate. Commit changes only the link object in memory; the shortcut file changes when
// the caller saves through IPersistFile.
void set_identity(IPropertyStore* ps, const std::string& aumid) {
  std::wstring w = widen(aumid);
  PROPVARIANT pv;
  PropVariantInit(&pv);
  pv.vt = VT_LPWSTR;
  pv.pwszVal = w.data();  // SetValue copies it
  check("SetValue", ps->SetValue(aumid_key(), pv));
  check("Commit", ps->Commit());
}

// A shell link object with the shortcut file `lnk` loaded into it.
void load_link(const std::string& lnk, DWORD mode, Ptr<IShellLinkW>& link, Ptr<IPersistFile>& pf) {
  create_link(link);
  query(link.p, kIidPersistFile, pf);
  check("IPersistFile.Load", pf->Load(widen(lnk).c_str(), mode));
}

}  // namespace

// The unsigned cast keeps negative codes readable: -2147467259 becomes 0x80004005.
std::string hr_hex(long hr) { return fmt::format("0x{:x}", static_cast<std::uint32_t>(hr)); }

// Both parts are quoted so that a path with spaces, and the URL the shell puts in place of %1,
// each arrive as one argument.
std::wstring open_command(const std::wstring& exe) { return L"\"" + exe + L"\" \"%1\""; }

// The command is written last, and protocol_registered() looks only there, so a first registration
// that breaks off earlier still reads as unregistered. Values already written are not rolled back.
RegStatus Win32Registration::register_protocol(const std::string& exe) {
  try {
    set_sz(kProtoKey, nullptr, L"URL:ronavi protocol");
    // The shell looks for the presence of this value to treat the class as a URL scheme; its data
    // stays empty.
    set_sz(kProtoKey, L"URL Protocol", L"");
    set_sz(kCommandKey, nullptr, open_command(widen(exe)));
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

// True for a command naming any executable, so a moved program still counts as registered.
bool Win32Registration::protocol_registered() { return value_readable(kCommandKey, nullptr); }

RegStatus Win32Registration::register_app_identity(const std::string& aumid, const std::string& display_name,
                                                   const std::optional<IconRef>& icon) {
  try {
    std::wstring key = kAumidRoot + widen(aumid);
    set_sz(key, L"DisplayName", widen(display_name));
    // Without an icon, an IconUri from an earlier registration stays in place.
    // app_identity_registered() checks DisplayName alone, so it can be true even when this write
    // failed.
    if (icon) set_sz(key, L"IconUri", widen(icon->uri));
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

bool Win32Registration::app_identity_registered(const std::string& aumid) {
  return value_readable(kAumidRoot + widen(aumid), L"DisplayName");
}

// Three outcomes: {true, value} for a stamped link, {true, nullopt} for a link without an
// identity, and {false, nullopt, error} when the link could not be read.
ShortcutIdentity Win32Registration::read_shortcut_identity(const std::string& lnk) {
  try {
    ComUnit com;
    Ptr<IShellLinkW> link;
    Ptr<IPersistFile> pf;
    load_link(lnk, STGM_READ, link, pf);
    Ptr<IPropertyStore> ps;
    query(link.p, kIidPropertyStore, ps);
    PROPVARIANT pv;
    PropVariantInit(&pv);
    check("GetValue", ps->GetValue(aumid_key(), &pv));
    ShortcutIdentity out{true, std::nullopt, ""};
    // An absent property is no error: GetValue succeeds with VT_EMPTY, and the value stays
    // nullopt.
    if (pv.vt == VT_LPWSTR && pv.pwszVal) out.value = narrow(pv.pwszVal);
    // Frees the string GetValue allocated; narrow() has already made its own copy.
    PropVariantClear(&pv);
    return out;
  } catch (const std::exception& e) {
    return {false, std::nullopt, e.what()};
  }
}

// Rewrites an existing shortcut in place. Loading it first keeps its target and other settings,
// which the save would otherwise lose.
RegStatus Win32Registration::stamp_shortcut(const std::string& lnk, const std::string& aumid) {
  try {
    ComUnit com;
    Ptr<IShellLinkW> link;
    Ptr<IPersistFile> pf;
    load_link(lnk, STGM_READWRITE, link, pf);
    std::wstring path = widen(lnk);
    Ptr<IPropertyStore> ps;
    query(link.p, kIidPropertyStore, ps);
    set_identity(ps.p, aumid);
    check("IPersistFile.Save", pf->Save(path.c_str(), TRUE));
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

// Starts from an empty link, so only the target and the identity are set. The identity goes in
// before the single save, so the file never exists on disk without it.
RegStatus Win32Registration::create_stamped_shortcut(const std::string& lnk, const std::string& target,
                                                     const std::string& aumid) {
  try {
    ComUnit com;
    Ptr<IShellLinkW> link;
    create_link(link);
    check("SetPath", link->SetPath(widen(target).c_str()));
    Ptr<IPropertyStore> ps;
    query(link.p, kIidPropertyStore, ps);
    set_identity(ps.p, aumid);
    Ptr<IPersistFile> pf;
    query(link.p, kIidPersistFile, pf);
    check("IPersistFile.Save", pf->Save(widen(lnk).c_str(), TRUE));
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

// Every failure, from COM setup to a missing file, gives nullopt without a reason.
std::optional<std::string> Win32Registration::shortcut_target(const std::string& lnk) {
  try {
    ComUnit com;
    Ptr<IShellLinkW> link;
    Ptr<IPersistFile> pf;
    load_link(lnk, STGM_READ, link, pf);
    wchar_t buf[1024] = {0};
    // GetPath returns S_FALSE, a success code, when the link has no file path, so the test is
    // against S_OK rather than FAILED.
    if (link->GetPath(buf, 1024, nullptr, 0) != S_OK || !buf[0]) return std::nullopt;
    return narrow(buf);
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<StartMenuLink> Win32Registration::start_menu_links() {
  auto under = [](const std::string& root) {
    std::filesystem::path p = files::u8path(root) / "Microsoft" / "Windows" / "Start Menu" / "Programs" /
                              files::u8path("若纳") / files::u8path("若纳.lnk");
    return files::u8string(p);
  };
  std::vector<StartMenuLink> out;
  if (auto a = env_get("APPDATA"); a && !a->empty()) out.push_back({under(*a), true});
  auto pd = env_get("ProgramData");
  out.push_back({under(pd && !pd->empty() ? *pd : std::string("C:\\ProgramData")), false});
  return out;
}

}  // namespace win32

Registration& system_registration() {
  // Never deleted, so the reference stays usable while other static objects are destroyed at exit.
  static win32::Win32Registration* r = new win32::Win32Registration();
  return *r;
}

}  // namespace ronavi::platform
