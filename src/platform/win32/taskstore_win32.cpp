// Task store on the Task Scheduler 2.0 COM interface, with the schtasks
// fallback of RoutedTaskStore around it and the documents of task_xml.

#include <windows.h>
#include <oleauto.h>
#include <taskschd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/taskstore_routed.h"
#include "platform/win32/task_xml.h"
#include "platform/win32/taskstore_win32.h"
#include "base/win32/wstr.h"

namespace ronavi::platform {
namespace {

using wstr::narrow;
using wstr::widen;

// ERROR_FILE_NOT_FOUND is 2, which as an HRESULT is 0x80070002. HRESULT is signed, so the
// comparison is made on the unsigned value.
bool is_not_found(HRESULT hr) {
  unsigned v = static_cast<unsigned>(hr);
  return v == 0x80070002u || v == static_cast<unsigned>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// Gives the hex code alone when the system has no text for it, else the code, a space and the
// text. Trailing line breaks and blanks are cut so the result fits inside a one-line message.
std::string hr_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  std::string out = code;
  wchar_t* msg = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a buffer address in msg, hence the cast of
  // its address; LocalFree has to give that buffer back.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  if (n && msg) {
    std::wstring w(msg, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    if (!w.empty()) out += " " + narrow(w);
  }
  if (msg) LocalFree(msg);
  return out;
}

// The second argument marks "not found", so a catcher can tell it from other failures without
// reading the text.
[[noreturn]] void fail(const char* step, HRESULT hr) {
  throw TaskRouteError(std::string(step) + ": " + hr_text(hr), is_not_found(hr));
}

void check(const char* step, HRESULT hr) {
  if (FAILED(hr)) fail(step, hr);
}

// Owns one COM reference and releases it at scope end. out() hands over the raw slot, so it must
// still be empty: a pointer already there would be overwritten without a Release.
template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

struct Bstr {
  BSTR b;
  explicit Bstr(const std::string& s) : b(SysAllocString(widen(s).c_str())) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b); }
};

// Takes ownership of b and frees it; a null BSTR reads as an empty string.
std::string take_bstr(BSTR b) {
  std::string s = b ? narrow(std::wstring_view(b, SysStringLen(b))) : std::string();
  SysFreeString(b);
  return s;
}

VARIANT empty_variant() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

// One connection: COM on this thread, the service, the root folder.
class ComRoute : public TaskRoute {
 public:
  ComRoute() {
    // Any apartment will do; a thread already in another mode keeps it.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE (COM already up on this thread) is a success and needs its own CoUninitialize.
    // RPC_E_CHANGED_MODE took no reference, so it must not be balanced.
    uninit_ = SUCCEEDED(hr);
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) fail("CoInitializeEx", hr);
    try {
      check("CoCreateInstance(Schedule.Service)",
            CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                             reinterpret_cast<void**>(service_.out())));
      VARIANT e = empty_variant();
      check("Connect", service_->Connect(e, e, e, e));
      Bstr root("\\");
      check("GetFolder", service_->GetFolder(root.b, folder_.out()));
    } catch (...) {
      // The destructor does not run when the constructor throws, so the cleanup has to happen
      // here.
      release();
      throw;
    }
  }
  ~ComRoute() override { release(); }

  void register_task(const std::string& name, const std::string& xml) override {
    Bstr n(name), x(xml);
    VARIANT e = empty_variant();
    Com<IRegisteredTask> reg;
    check("RegisterTask",
          folder_->RegisterTask(n.b, x.b, TASK_CREATE_OR_UPDATE, e, e, TASK_LOGON_INTERACTIVE_TOKEN, e, reg.out()));
    Com<IRegisteredTask> again;
    check("GetTask", folder_->GetTask(n.b, again.out()));
  }

  void delete_task(const std::string& name) override {
    Bstr n(name);
    check("DeleteTask", folder_->DeleteTask(n.b, 0));
  }

  std::string task_xml(const std::string& name) override {
    Bstr n(name);
    Com<IRegisteredTask> t;
    check("GetTask", folder_->GetTask(n.b, t.out()));
    BSTR xml = nullptr;
    check("Xml", t->get_Xml(&xml));
    return take_bstr(xml);
  }

  RawTaskRuntime runtime(const std::string& name) override {
    Bstr n(name);
    Com<IRegisteredTask> t;
    check("GetTask", folder_->GetTask(n.b, t.out()));
    DATE when = 0;
    check("LastRunTime", t->get_LastRunTime(&when));
    LONG result = 0;
    check("LastTaskResult", t->get_LastTaskResult(&result));
    RawTaskRuntime raw;
    SYSTEMTIME st{};
    if (VariantTimeToSystemTime(when, &st))
      raw.last_run = TaskTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
    raw.last_result = static_cast<long long>(result);
    return raw;
  }

 private:
  // Both interfaces must go before CoUninitialize. The members' own destructors run only after the
  // destructor body, which would be too late; nulling the pointers keeps those destructors from
  // releasing again.
  void release() {
    if (folder_.p) folder_.p->Release();
    folder_.p = nullptr;
    if (service_.p) service_.p->Release();
    service_.p = nullptr;
    if (uninit_) CoUninitialize();
    uninit_ = false;
  }
  bool uninit_ = false;
  Com<ITaskService> service_;
  Com<ITaskFolder> folder_;
};

}  // namespace

std::unique_ptr<TaskRoute> connect_task_scheduler() { return std::make_unique<ComRoute>(); }

TaskStore& system_task_store() {
  static RoutedTaskStore* routes = new RoutedTaskStore(connect_task_scheduler, system_process_runner(), system_clock());
  static win32::SchedulerTaskStore* store = new win32::SchedulerTaskStore(*routes);
  return *store;
}

}  // namespace ronavi::platform
