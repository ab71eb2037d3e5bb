#pragma once
// The guided check-up: six steps in a fixed order, each reported as it
// finishes, then one verdict and an exit code telling the page where to
// send the user. Step 3 logs in once when the machine is offline and a
// password is stored.

#include <string>
#include <vector>

#include "app/bridge.h"
#include "base/json.h"

namespace ronavi::app::diagnose_flow {

// The step list, verdict and exit code as they build up.
class _Diag {
 public:
  explicit _Diag(Bridge& api) : api_(api) {}
  void finish(int step, const std::string& key, const std::string& label, const std::string& state,
              const std::string& detail, const std::string& reason = {});
  // Taken only while the exit code is still "ok": the first problem wins.
  void conclude(const std::string& code, const std::string& text);
  Json summary() const;

 private:
  Bridge& api_;
  Json steps_ = Json::array();
  std::string exit_ = "ok";
  std::string verdict_ = "一切正常,网是通的";
};

// {steps, verdict, exit}; always an ok envelope.
Json run(Bridge& api);

}  // namespace ronavi::app::diagnose_flow
