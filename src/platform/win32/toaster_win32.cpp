// Toasts on Windows: the WinRT toast platform through its ABI interfaces
// (declared here; mingw-w64 ships no Windows.UI.Notifications header), the
// same document through powershell, and a tray balloon as the last resort,
// tried in that order by Win32Toaster::show.

#include "platform/win32/toaster_win32.h"

#include <windows.h>
#include <inspectable.h>
#include <roapi.h>
#include <shellapi.h>
#include <winstring.h>

#include <atomic>
#include <cstdint>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>

#include "platform/textcodec.h"
#include "platform/win32/toast_xml.h"
#include "base/win32/wstr.h"

namespace ronavi::platform {

using wstr::widen;
namespace win32 {
namespace {

// No import library defines IID_IInspectable; keep our own copy.
const IID kIidInspectable = {0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};

// Both the WinRT notifier and the powershell toast use this identity, so the two channels show up
// as the same application.
const char* const kAumid = "Ronavi.Ronavi";
// window_present() looks for exactly this title; if the main window is named differently, it is
// not found.
const wchar_t* const kWindowTitle = L"若纳 / Ronavi";
// Show can succeed and the refusal still arrive later as a Failed event. Each toast that is not
// refused costs this full wait.
constexpr DWORD kFailedWaitMs = 500;
// How long last_resort() blocks with the icon in place, in seconds.
constexpr double kDwellS = 6;
// In seconds. The timeout text in fallback() spells out the same 10 s, so change both together.
constexpr double kPowershellTimeoutS = 10;

// --- the ABI interfaces we call -------------------------------------------------

struct EventToken {
  std::int64_t value;
};

// Calls go by vtable position, after the six slots of IInspectable. The methods must therefore
// stay in the platform's order, and those not called here must stay declared to hold their places.
struct IXmlDocumentIO_ : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable* settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable* file, IInspectable** op) = 0;
};

// Handlers are passed as IUnknown because a WinRT delegate, such as FailedHandler, derives from
// IUnknown and not from IInspectable.
struct IToastNotification_ : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Content(IInspectable** doc) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ExpirationTime(IInspectable* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ExpirationTime(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Dismissed(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Dismissed(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Activated(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Activated(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Failed(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Failed(EventToken token) = 0;
};

struct IToastNotificationFactory_ : IInspectable {
  // `content` is the document's IXmlDocument interface.
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable* content, IToastNotification_** toast) = 0;
};

struct IToastNotifier_ : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification_* toast) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hide(IToastNotification_* toast) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Setting(int* setting) = 0;
  // AddToSchedule, RemoveFromSchedule, GetScheduledToastNotifications follow; unused.
};

struct IToastNotificationManagerStatics_ : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier_** notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING id, IToastNotifier_** notifier) = 0;
  // GetTemplateContent follows; unused.
};

// {6CD0E74E-EE65-4489-9EBF-CA43E87BA637}
const GUID IID_XmlDocumentIO = {0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
// {F7F3A506-1E87-42D6-BCFB-B8C809FA5494}
const GUID IID_XmlDocument = {0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
// {04124B20-82C6-4229-B109-FD9ED4662B53}
const GUID IID_ToastNotificationFactory = {
    0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
// {50AC103F-D235-4598-BBEF-98FE4D1A3AD4}
const GUID IID_ToastNotificationManagerStatics = {
    0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};
// TypedEventHandler<ToastNotification, ToastFailedEventArgs>: the IID derived
// from its parameterised signature, and the one the SDK headers publish.
const GUID IID_FailedHandlerA = {0xebd51d7c, 0x8e6a, 0x5000, {0x86, 0x95, 0xfc, 0xa2, 0x8e, 0x8f, 0xc8, 0xba}};
const GUID IID_FailedHandlerB = {0x95e3e803, 0xc969, 0x5e3a, {0x97, 0x53, 0xea, 0x2a, 0xd2, 0x2a, 0x9a, 0x33}};
// {94EA2B94-E9CC-49E0-C0FF-EE64CA8F5B90}
const GUID IID_AgileObject_ = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

// A failed step of the WinRT channel. primary() catches it and reports the text as a broken
// outcome, so it does not reach the caller.
struct PrimaryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The WinRT entry points, looked up at run time: a system without them
// loses this channel only, not the program's start.
struct WinRt {
  using CreateString = HRESULT(WINAPI*)(LPCWSTR, UINT32, HSTRING*);
  using DeleteString = HRESULT(WINAPI*)(HSTRING);
  using GetFactory = HRESULT(WINAPI*)(HSTRING, REFIID, void**);
  using Activate = HRESULT(WINAPI*)(HSTRING, IInspectable**);
  CreateString create_string = nullptr;
  DeleteString delete_string = nullptr;
  GetFactory get_factory = nullptr;
  Activate activate = nullptr;
  // One missing entry point disables the channel, since primary() needs all four.
  bool ok() const { return create_string && delete_string && get_factory && activate; }
};

// A null module gives a null entry, so a failed library load needs no separate test; ok() sees it.
template <class F>
F entry(HMODULE m, const char* name) {
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// Loads once per process, and a failed load is remembered too. The library is never freed, which
// keeps the function pointers valid. The search flag limits the lookup to the system directory.
const WinRt& winrt() {
  static const WinRt api = [] {
    WinRt a;
    HMODULE m = LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    a.create_string = entry<WinRt::CreateString>(m, "WindowsCreateString");
    a.delete_string = entry<WinRt::DeleteString>(m, "WindowsDeleteString");
    a.get_factory = entry<WinRt::GetFactory>(m, "RoGetActivationFactory");
    a.activate = entry<WinRt::Activate>(m, "RoActivateInstance");
    return a;
  }();
  return api;
}

// The cast to unsigned makes the code print as plain hex: E_FAIL from Show gives "Show
// hr=0x80004005", not a negative number.
void check(const char* what, HRESULT hr) {
  if (FAILED(hr)) throw PrimaryError(fmt::format("{} hr=0x{:x}", what, static_cast<std::uint32_t>(hr)));
}

const WinRt& winrt_or_throw() {
  const WinRt& a = winrt();
  if (!a.ok()) throw PrimaryError("WinRT 入口(combase.dll)不可用");
  return a;
}

// Owns one HSTRING. The constructor throws PrimaryError when WinRT is missing, so code that
// already holds an HStr may call through winrt() without testing it. If the string cannot be
// created, h is null, and the callers test that for class names.
struct HStr {
  HSTRING h = nullptr;
  explicit HStr(const std::wstring& s) {
    if (FAILED(winrt_or_throw().create_string(s.c_str(), static_cast<UINT32>(s.size()), &h))) h = nullptr;
  }
  ~HStr() {
    if (h) winrt().delete_string(h);
  }
  HStr(const HStr&) = delete;
  HStr& operator=(const HStr&) = delete;
};

// Owns one reference, released at scope end. Do not copy it: the implicit copy would release the
// same reference twice. out() and &p expect an empty pointer, since an old one would be
// overwritten without a Release.
template <class T>
struct Ptr {
  T* p = nullptr;
  ~Ptr() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  void** out() { return reinterpret_cast<void**>(&p); }
};

// The Failed handler: raises a one-shot event. It may be called on a platform
// thread after toast_in_process() has returned, so it owns the event and lives on its
// own reference count.
class FailedHandler final : public IUnknown {
 public:
  // Manual reset, initially unset: a Failed event that comes before wait() stays recorded. If the
  // event cannot be created, Invoke does nothing and wait() returns false, which primary() reports
  // as delivered.
  FailedHandler() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  // Answering for IAgileObject tells the runtime that this object may be called from any thread
  // without a proxy. Both delegate IIDs lead to the same Invoke.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_AgileObject_) || IsEqualGUID(iid, IID_FailedHandlerA) ||
        IsEqualGUID(iid, IID_FailedHandlerB)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first because refs_ no longer exists after delete this.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // Invoke(sender, args) of the delegate.
  virtual HRESULT STDMETHODCALLTYPE Invoke(IInspectable*, IInspectable*) {
    // Invoke has to be the fourth vtable slot, right after the three of IUnknown, because that is
    // where the platform calls a delegate. A new virtual method must not go above it.
    if (event_) SetEvent(event_);
    return S_OK;
  }
  // False covers a timeout as well as a missing event.
  bool wait(DWORD ms) const { return event_ && WaitForSingleObject(event_, ms) == WAIT_OBJECT_0; }

 private:
  // Private, so the object can only end through Release() and cannot be placed on the stack.
  ~FailedHandler() {
    if (event_) CloseHandle(event_);
  }
  // Starts at 1 for the creator; primary() gives that reference back with its final Release().
  std::atomic<ULONG> refs_{1};
  HANDLE event_;
};

// The notifier factory, looked up once per process and kept.
std::mutex g_manager_mu;
// Guarded by g_manager_mu and never released. It stays null until a lookup has fully succeeded, so
// a failed one is tried again on the next call.
IToastNotificationManagerStatics_* g_manager = nullptr;

// Returns a borrowed pointer that the caller must not release. The lock is held through the whole
// lookup, so two threads cannot both fill g_manager.
IToastNotificationManagerStatics_* manager() {
  std::lock_guard lock(g_manager_mu);
  if (g_manager) return g_manager;
  // The kept factory must outlive the apartment of the thread that found it:
  // hold the process's multithreaded apartment open for good.
  static bool mta_held = [] {
    CO_MTA_USAGE_COOKIE cookie{};
    return SUCCEEDED(CoIncrementMTAUsage(&cookie));
  }();
  (void)mta_held;
  // Throws when WinRT is missing, which is why get_factory can be called below without a test.
  HStr cls(L"Windows.UI.Notifications.ToastNotificationManager");
  Ptr<IInspectable> factory;
  if (!cls.h || FAILED(winrt().get_factory(cls.h, kIidInspectable, factory.out())) || !factory.p)
    throw PrimaryError("WinRT ToastNotificationManager 投影加载失败");
  if (FAILED(factory->QueryInterface(IID_ToastNotificationManagerStatics, reinterpret_cast<void**>(&g_manager))) ||
      !g_manager) {
    // Keeps a failed query from being taken for a cached factory next time.
    g_manager = nullptr;
    throw PrimaryError("CreateToastNotifier(String) 未找到");
  }
  return g_manager;
}

const char* setting_text(int s) {
  switch (s) {
    case 0:
      return "Enabled";
    case 1:
      return "DisabledForApplication";
    case 2:
      return "DisabledForUser";
    case 3:
      return "DisabledByGroupPolicy";
    case 4:
      return "DisabledByManifest";
  }
  return "Unknown";
}

// COM for this thread; a thread already in another apartment keeps it.
struct ComScope {
  bool inited = false;
  ComScope() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // A successful call, S_FALSE included, must be paired with CoUninitialize. RPC_E_CHANGED_MODE
    // is a failure and leaves inited false, so the other apartment's count stays untouched.
    inited = SUCCEEDED(hr);
  }
  ~ComScope() {
    if (inited) CoUninitialize();
  }
};

// A dry run of the conversion: with no output buffer the call only counts, and returns 0 on a bad
// sequence. It also returns 0 for zero length, so the empty string needs its own test.
bool valid_utf8(const std::string& s) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0) > 0 ||
         s.empty();
}

}  // namespace

// Stops at whichever limit comes first. With both limits at 63, a text of 40 emoji of two units
// each is cut after 31: they fill 62 units and the next would make 64. An unpaired surrogate
// counts as one code point of one unit.
std::wstring cut_field(const std::string& utf8, size_t max_code_points, size_t max_units) {
  std::wstring w = widen(utf8);
  std::wstring out;
  size_t cps = 0;
  for (size_t i = 0; i < w.size() && cps < max_code_points;) {
    bool pair = i + 1 < w.size() && w[i] >= 0xD800 && w[i] <= 0xDBFF && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF;
    size_t n = pair ? 2 : 1;
    if (out.size() + n > max_units) break;
    out.append(w, i, n);
    i += n;
    ++cps;
  }
  return out;
}

Attempt Win32Toaster::toast_in_process(const std::string& xml, std::optional<std::string>& disabled_by) {
  Attempt out{Channel::service, "WinRT", Outcome::failed, "", -1};
  ComScope com;
  FailedHandler* handler = nullptr;
  try {
    // 1. The document.
    HStr xml_cls(L"Windows.Data.Xml.Dom.XmlDocument");
    Ptr<IInspectable> doc;
    if (!xml_cls.h || FAILED(winrt().activate(xml_cls.h, &doc.p)) || !doc.p)
      throw PrimaryError("WinRT XmlDocument 投影加载失败");
    Ptr<IXmlDocumentIO_> io;
    check("QI(IXmlDocumentIO)", doc->QueryInterface(IID_XmlDocumentIO, io.out()));
    HStr text(widen(xml));
    check("LoadXml", io->LoadXml(text.h));
    Ptr<IInspectable> xdoc;
    check("QI(IXmlDocument)", doc->QueryInterface(IID_XmlDocument, xdoc.out()));

    // 2. The toast, with its Failed event.
    HStr toast_cls(L"Windows.UI.Notifications.ToastNotification");
    Ptr<IToastNotificationFactory_> tf;
    if (!toast_cls.h || FAILED(winrt().get_factory(toast_cls.h, IID_ToastNotificationFactory, tf.out())) || !tf.p)
      throw PrimaryError("WinRT ToastNotification 投影加载失败");
    Ptr<IToastNotification_> toast;
    check("CreateToastNotification", tf->CreateToastNotification(xdoc.p, &toast.p));
    handler = new FailedHandler();
    EventToken token{};
    check("add_Failed", toast->add_Failed(handler, &token));

    // 3. The notifier for our identity.
    Ptr<IToastNotifier_> notifier;
    HStr id(widen(kAumid));
    check("CreateToastNotifier", manager()->CreateToastNotifierWithId(id.h, &notifier.p));

    // 4. Its setting (only for the log).
    int setting = 0;
    if (SUCCEEDED(notifier->get_Setting(&setting)) && setting != 0) disabled_by = setting_text(setting);

    // 5. and 6. Show, then watch for a refusal.
    check("Show", notifier->Show(toast.p));
    out.outcome = handler->wait(kFailedWaitMs) ? Outcome::refused : Outcome::shown;
    toast->remove_Failed(token);
  } catch (const std::exception& e) {
    out.outcome = Outcome::failed;
    out.detail = e.what();
  }
  if (handler) handler->Release();
  return out;
}

Attempt Win32Toaster::toast_via_powershell(const std::string& xml) {
  Attempt out{Channel::helper, "powershell", Outcome::failed, "", -1};
  ProcessRunner& r = runner_ ? *runner_ : system_process_runner();
  ProcessResult p = r.run(powershell_toast_argv(xml, kAumid), kPowershellTimeoutS);
  if (!p.started) {
    out.detail = "powershell 无法启动";
  } else if (p.timed_out) {
    out.detail = "powershell 超时(10s)";
  } else if (p.exit_code != 0) {
    out.outcome = Outcome::exited;
    out.exit_code = p.exit_code;
    out.detail = valid_utf8(p.err) ? p.err : decode_gbk(p.err);
  } else {
    out.outcome = Outcome::handed_over;
  }
  return out;
}

Attempt Win32Toaster::balloon(const std::string& title, const std::string& message) {
  Attempt out{Channel::balloon, "tray", Outcome::no_window, "", -1};
  HWND wnd = CreateWindowExW(0, L"STATIC", L"RonaviBalloon", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (!wnd) return out;
  try {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = wnd;
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
    nid.uCallbackMessage = WM_APP + 1;
    nid.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wcsncpy(nid.szTip, L"若纳", ARRAYSIZE(nid.szTip) - 1);
    std::wstring info = cut_field(message, 255, ARRAYSIZE(nid.szInfo) - 1);
    std::wstring info_title = cut_field(title, 63, ARRAYSIZE(nid.szInfoTitle) - 1);
    wcsncpy(nid.szInfo, info.c_str(), ARRAYSIZE(nid.szInfo) - 1);
    wcsncpy(nid.szInfoTitle, info_title.c_str(), ARRAYSIZE(nid.szInfoTitle) - 1);
    nid.uTimeout = 10000;
    nid.dwInfoFlags = NIIF_INFO;
    out.outcome = Outcome::no_icon;
    if (Shell_NotifyIconW(NIM_ADD, &nid)) {
      // The icon only exists so the shell shows the balloon; nothing is pumped.
      (sleeper_ ? *sleeper_ : system_sleeper()).sleep(kDwellS);
      Shell_NotifyIconW(NIM_DELETE, &nid);
      out.outcome = Outcome::shown;
    }
  } catch (const std::exception& e) {
    out.outcome = Outcome::failed;
    out.detail = e.what();
  }
  DestroyWindow(wnd);
  return out;
}

Delivery Win32Toaster::show(const Notice& notice) {
  Delivery d;
  std::string xml;
  Outcome first = d.attempt(Channel::service, "WinRT", [&] {
    xml = toast_xml(notice);
    return toast_in_process(xml, d.disabled_by);
  });
  if (d.delivered_by) return d;
  // Refused: powershell would meet the same refusal under the same identity.
  if (first != Outcome::refused) {
    d.attempt(Channel::helper, "powershell", [&] { return toast_via_powershell(xml); });
    if (d.delivered_by) return d;
  }
  d.attempt(Channel::balloon, "tray", [&] { return balloon(notice.title, notice.message); });
  return d;
}

// True only for a window that is not minimized while the input desktop can be opened. Any failure
// reads as "not present".
bool Win32Toaster::window_present() {
  try {
    HWND w = FindWindowW(nullptr, kWindowTitle);
    if (!w || IsIconic(w)) return false;
    HDESK desk = OpenInputDesktop(0, FALSE, GENERIC_READ);
    if (!desk) return false;  // locked workstation or a secure desktop
    CloseDesktop(desk);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace win32

Toaster& system_toaster() {
  // Never deleted, so it can still be used during static destruction. Without arguments it takes
  // the system runner and sleeper.
  static win32::Win32Toaster* t = new win32::Win32Toaster();
  return *t;
}

}  // namespace ronavi::platform
