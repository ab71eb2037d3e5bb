#pragma once
// The guided check-up: six steps in a fixed order, each reported as it
// finishes, then one verdict and an exit code telling the page where to
// send the user. Step 3 logs in once when the machine is offline and a
// password is stored.

#include <string>

#include "app/bridge.h"
#include "base/json.h"

namespace ronavi::app::diagnose_flow {

// {steps, verdict, exit}; always an ok envelope.
Json run(Bridge& api);

}  // namespace ronavi::app::diagnose_flow
