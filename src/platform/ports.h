#pragma once
// Every platform port the program uses, in one struct. The entry point
// takes system_ports() once and hands the struct down; a module receives it
// as `const platform::Ports&` and never looks up a port of its own, so a
// test decides every port a call reaches.

#include <string>

namespace ronavi::platform {

class Clock;
class Sleeper;
class HttpClient;
class SystemInfo;
class Wlan;
class TaskStore;
class Toaster;
class Registration;
class CredentialStore;
class DataProtector;
class Desktop;

struct Ports {
  const Clock& clock;
  Sleeper& sleeper;
  HttpClient& http;
  SystemInfo& sys;
  Wlan& wlan;
  TaskStore& tasks;
  Toaster& toaster;
  Registration& registration;
  CredentialStore& credentials;
  DataProtector& protector;
  Desktop& desktop;
  // The running program's absolute path ("" when unknown): what the
  // scheduled tasks start and what a registered task is compared with.
  std::string executable;
};

// The real ports of this platform (process-wide, built on first use).
const Ports& system_ports();

}  // namespace ronavi::platform
