#pragma once
// Secret Service backend of the credential store (sd-bus).

#include <memory>

#include "platform/credstore.h"

namespace ronavi::platform::linux_backend {

// A store on the session bus (see open_session_bus()). It keeps its
// connection between calls and opens a new one after any failure; every
// call gives up after `timeout_s` seconds.
std::unique_ptr<CredentialStore> make_secret_service_store(double timeout_s = 4.0);

}  // namespace ronavi::platform::linux_backend
