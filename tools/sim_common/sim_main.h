#pragma once
// What the simulator programs share: the port file (written whole, so a
// reader never sees half a number), the listening line and the wait for
// SIGINT / SIGTERM.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace ronavi::sim {

inline std::atomic<bool> g_sim_stop{false};

inline bool write_port_file(const std::string& path, int port) {
  if (path.empty()) return true;
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << port << "\n";
    if (!f) return false;
  }
  std::remove(path.c_str());
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

inline void wait_for_signal() {
  std::signal(SIGINT, [](int) { g_sim_stop = true; });
  std::signal(SIGTERM, [](int) { g_sim_stop = true; });
  while (!g_sim_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace ronavi::sim
