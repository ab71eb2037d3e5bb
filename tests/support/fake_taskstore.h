#pragma once
// An in-memory task store. Fields are public: a test sets what creation
// answers and reads what was asked.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/taskstore.h"

namespace ronavi::test {

class FakeTaskStore : public platform::TaskStore {
 public:
  std::map<std::string, std::string> tasks;  // name -> registered XML
  // Decides whether a create succeeds (default: always); a refused create
  // leaves the store unchanged.
  std::function<bool(const std::string& name, const std::string& xml)> accept;
  bool remove_ok = true;
  std::map<std::string, platform::TaskRuntime> runtime;
  std::vector<std::string> created, removed, queried;  // names, in call order
  // Called inside create_task before it answers (to model what happens
  // meanwhile elsewhere).
  std::function<void()> during_create;

  bool create_task(const std::string& name, const std::string& xml) override {
    created.push_back(name);
    if (during_create) during_create();
    if (accept && !accept(name, xml)) return false;
    tasks[name] = xml;
    return true;
  }
  bool remove_task(const std::string& name) override {
    removed.push_back(name);
    if (!remove_ok) return false;
    tasks.erase(name);
    return true;
  }
  std::optional<std::string> query_xml(const std::string& name) override {
    queried.push_back(name);
    auto it = tasks.find(name);
    if (it == tasks.end()) return std::nullopt;
    return it->second;
  }
  std::optional<platform::TaskRuntime> task_runtime_info(const std::string& name) override {
    auto it = runtime.find(name);
    if (it == runtime.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace ronavi::test
