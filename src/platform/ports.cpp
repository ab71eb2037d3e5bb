#include "platform/ports.h"

#include "platform/clock.h"
#include "platform/credstore.h"
#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/protect.h"
#include "platform/registration.h"
#include "platform/sysinfo.h"
#include "platform/taskstore.h"
#include "platform/toaster.h"
#include "platform/wlan.h"

namespace ronavi::platform {

const Ports& system_ports() {
  static const Ports ports{system_clock(),          system_sleeper(),      system_http_client(),
                           system_info(),           system_wlan(),         system_task_store(),
                           system_toaster(),        system_registration(), system_credential_store(),
                           system_data_protector(), system_desktop(),      executable_path()};
  return ports;
}

}  // namespace ronavi::platform
