#pragma once
// An in-memory task store. Fields are public: a test sets what creation
// answers and reads what was asked.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/taskstore.h"

namespace ronavi::test {

class FakeTaskStore : public platform::TaskStore {
 public:
  std::map<std::string, platform::TaskSpec> tasks;  // name -> registered description
  // Decides whether a create succeeds (default: always); a refused create
  // leaves the store unchanged.
  std::function<bool(const platform::TaskSpec& task)> accept;
  bool remove_ok = true;
  std::map<std::string, platform::TaskRuntime> runtime;
  std::vector<std::string> created, removed, queried;  // names, in call order
  // Called inside create_task before it answers (to model what happens
  // meanwhile elsewhere).
  std::function<void()> during_create;

  bool create_task(const platform::TaskSpec& task) override {
    created.push_back(task.name);
    if (during_create) during_create();
    if (accept && !accept(task)) return false;
    tasks[task.name] = task;
    return true;
  }
  bool remove_task(const std::string& name) override {
    removed.push_back(name);
    if (!remove_ok) return false;
    tasks.erase(name);
    return true;
  }
  std::optional<platform::RegisteredTask> query_task(const std::string& name) override {
    queried.push_back(name);
    auto it = tasks.find(name);
    if (it == tasks.end()) return std::nullopt;
    platform::RegisteredTask r;
    r.description = it->second.description;
    r.program = it->second.action.program;
    for (const auto& t : it->second.triggers) {
      auto k = platform::kind_of(t);
      if (std::find(r.triggers.begin(), r.triggers.end(), k) == r.triggers.end()) r.triggers.push_back(k);
    }
    return r;
  }
  std::optional<platform::TaskRuntime> task_runtime_info(const std::string& name) override {
    auto it = runtime.find(name);
    if (it == runtime.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace ronavi::test
