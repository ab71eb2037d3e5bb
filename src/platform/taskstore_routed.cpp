/*
 * Runs each task operation over an in-process connection and, for create, remove and query, falls
 * back to the schtasks command when that throws. Every operation connects anew, so a failed
 * connection does not affect the next call. Failures travel as exceptions inside a method and are
 * turned into false or nullopt before it returns. A fallback create hands its XML over in a
 * temporary file, which it deletes afterwards; files left behind by interrupted runs are swept at
 * the start of a later create.
 */
#include "platform/taskstore_routed.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/log.h"
#include "base/files.h"
#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/textcodec.h"

namespace ronavi::platform {
namespace {

namespace fs = std::filesystem;

const Logger& log() {
  static const Logger l{"ronavi.core.scheduler"};
  return l;
}

constexpr double CREATE_TIMEOUT_S = 30;
constexpr double DELETE_TIMEOUT_S = 15;
constexpr double QUERY_TIMEOUT_S = 15;

// Standard error wins unless it is blank. The text serves both the log lines and remove_task's
// search for a "not found" message.
std::string decoded_output(const ProcessResult& r) {
  std::string err = decode_gbk(r.err);
  if (!utf8::trim(err).empty()) return err;
  return decode_gbk(r.out);
}

// A result that the command-line route treats as "could not run it".
std::optional<std::string> run_failure(const ProcessResult& r) {
  // Callers must ask this before they look at exit_code, which is tested only for a child that
  // started and finished in time.
  if (!r.started) return std::string("schtasks 无法启动");
  if (r.timed_out) return std::string("schtasks 超时");
  return std::nullopt;
}

// now must be in Unix seconds. The file clock may count from another epoch, hence the conversion.
// Errors throw, and the sweep then skips the file.
double file_age_s(const fs::path& p, double now) {
  auto ft = fs::last_write_time(p);
  auto sys = std::chrono::file_clock::to_sys(ft);
  double mtime = std::chrono::duration<double>(sys.time_since_epoch()).count();
  return now - mtime;
}

// A new file that did not exist before (no "x" mode: the Windows system C
// runtime does not know it).
std::FILE* create_exclusive(const fs::path& p) {
#ifdef _WIN32
  int fd = _wopen(p.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* f = _fdopen(fd, "wb");
  if (!f) _close(fd);
#else
  int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // On success the stream owns the descriptor and fclose closes both; if fdopen fails, the
  // descriptor must be closed by hand.
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) ::close(fd);
#endif
  return f;
}

}  // namespace

std::optional<std::string> format_task_time(const std::optional<TaskTime>& t) {
  if (!t) return std::nullopt;
  if (t->year <= 1900) return std::nullopt;
  if (t->year == 1999 && t->month == 11 && t->day == 30) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d:%02d", t->month, t->day, t->hour, t->minute, t->second);
  return std::string(buf);
}

std::string format_task_result(long long code) {
  char buf[16];
  // The mask makes signed and unsigned forms of a code print alike: -2147024894 and 2147942402
  // both give "0x80070002".
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(static_cast<unsigned long long>(code) & 0xFFFFFFFFu));
  return buf;
}

std::string utf16le_with_bom(std::string_view utf8_text) {
  std::string out = "\xFF\xFE";
  auto put = [&](unsigned u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (char32_t cp : utf8::decode(utf8_text)) {
    // Code points beyond 16 bits need a surrogate pair. For U+1F600, v is 0xF600, the units are
    // D83D and DE00, and the bytes written are 3D D8 00 DE.
    if (cp >= 0x10000) {
      unsigned v = static_cast<unsigned>(cp) - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(static_cast<unsigned>(cp));
    }
  }
  return out;
}

RoutedTaskStore::RoutedTaskStore(TaskRouteFactory connect, ProcessRunner& runner, const Clock& clock,
                                 std::string temp_dir)
    : connect_(std::move(connect)), runner_(runner), clock_(clock), temp_dir_(std::move(temp_dir)) {}

std::string RoutedTaskStore::temp_folder() const { return temp_dir_.empty() ? platform::temp_dir() : temp_dir_; }

void RoutedTaskStore::sweep_temp_files() {
  std::error_code ec;
  fs::directory_iterator it(files::u8path(temp_folder()), ec);
  if (ec) return;
  double now = clock_.now();
  // The step uses increment(ec) because the loop header lies outside the try block, where a
  // throwing ++ would escape the sweep.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;  // the listing broke off: end the sweep
    try {
      std::string fname = files::u8string(it->path().filename());
      if (fname.rfind(TASK_TEMP_PREFIX, 0) != 0) continue;
      if (!it->is_regular_file()) continue;
      // The age limit of 3600 s protects files that another create is still using, since schtasks
      // gets at most 30 s to read one.
      if (file_age_s(it->path(), now) > TASK_TEMP_STALE_S) fs::remove(it->path());
    } catch (const std::exception&) {
      // a file we cannot look at or delete is skipped
    }
  }
}

bool RoutedTaskStore::create_task(const std::string& name, const std::string& xml) {
  // Done before either route is tried, so leftovers also go when the in-process route succeeds.
  sweep_temp_files();
  try {
    auto route = connect_();
    route->register_task(name, xml);
    log().info("scheduler: 任务已注册(COM) " + name);
    return true;
  } catch (const std::exception& e) {
    log().warning("scheduler: COM 注册 " + name + " 失败,降级 schtasks: " + e.what());
  }

  // Declared outside the try block so that the removal at the end also runs after an exception.
  fs::path tmp;
  bool ok = false;
  try {
    fs::path dir = files::u8path(temp_folder());
    // Exclusive create, so two creates at once never share a file.
    std::FILE* f = nullptr;
    for (int attempt = 0; attempt < 16 && !f; ++attempt) {
      tmp = dir / files::u8path(std::string(TASK_TEMP_PREFIX) + files::random_token(16) + ".xml");
      f = create_exclusive(tmp);
    }
    if (!f) {
      // After 16 failed attempts the last name was not created here and may belong to another
      // create; clearing it keeps the cleanup from deleting that file.
      tmp.clear();
      throw std::runtime_error("无法创建临时任务文件");
    }
    std::string bytes = utf16le_with_bom(xml);
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that it runs even after a short write. It also reports data that
    // could not be flushed, and the file must be complete and closed before schtasks reads it.
    written = (std::fclose(f) == 0) && written;
    if (!written) throw std::runtime_error("写临时任务文件失败");

    ProcessResult r =
        runner_.run({"schtasks", "/create", "/tn", name, "/xml", files::u8string(tmp), "/f"}, CREATE_TIMEOUT_S);
    if (auto why = run_failure(r)) throw std::runtime_error(*why);
    if (r.exit_code == 0) {
      log().info("scheduler: 任务已注册 " + name);
      ok = true;
    } else {
      log().error("scheduler: 注册 " + name + " 失败: " + utf8::head(utf8::trim(decoded_output(r)), 160));
    }
  } catch (const std::exception& e) {
    log().error("scheduler: 注册 " + name + " 异常: " + e.what());
  }
  if (!tmp.empty()) files::remove_quietly(tmp);
  return ok;
}

bool RoutedTaskStore::remove_task(const std::string& name) {
  try {
    auto route = connect_();
    route->delete_task(name);
    log().info("scheduler: 任务已删除(COM) " + name);
    // This catch must precede the std::exception one, which would otherwise take the error and
    // lose not_found.
    return true;
  } catch (const TaskRouteError& e) {
    // A missing task already meets the goal of removal, so it counts as success and schtasks is
    // not started.
    if (e.not_found()) {
      log().info("scheduler: 任务已删除(COM) " + name);
      return true;
    }
    log().warning("scheduler: COM 删除 " + name + " 失败,降级 schtasks: " + e.what());
  } catch (const std::exception& e) {
    log().warning("scheduler: COM 删除 " + name + " 失败,降级 schtasks: " + e.what());
  }

  try {
    ProcessResult r = runner_.run({"schtasks", "/delete", "/tn", name, "/f"}, DELETE_TIMEOUT_S);
    if (auto why = run_failure(r)) throw std::runtime_error(*why);
    if (r.exit_code == 0) {
      log().info("scheduler: 任务已删除 " + name);
      return true;
    }
    std::string text = utf8::ascii_lower(decoded_output(r));
    // The exit code alone does not say why the delete failed, so the message is searched for the
    // English or Chinese wording of a missing task.
    if (text.find("cannot find") != std::string::npos || text.find("找不到") != std::string::npos) return true;
    log().warning("scheduler: 删除 " + name + " 失败: " + utf8::head(text, 120));
    return false;
  } catch (const std::exception& e) {
    log().error("scheduler: 删除 " + name + " 异常: " + e.what());
    return false;
  }
}

std::optional<std::string> RoutedTaskStore::query_xml(const std::string& name) {
  try {
    auto route = connect_();
    return route->task_xml(name);
  } catch (const TaskRouteError& e) {
    if (e.not_found()) return std::nullopt;  // final: a missing task needs no second opinion
    log().warning("scheduler: COM 查询 " + name + " 失败,降级 schtasks: " + e.what());
  } catch (const std::exception& e) {
    log().warning("scheduler: COM 查询 " + name + " 失败,降级 schtasks: " + e.what());
  }

  try {
    ProcessResult r = runner_.run({"schtasks", "/query", "/tn", name, "/xml"}, QUERY_TIMEOUT_S);
    if (auto why = run_failure(r)) throw std::runtime_error(*why);
    // A missing task and other command failures both end here as nullopt, without a log line.
    if (r.exit_code != 0) return std::nullopt;
    return decode_gbk(r.out);
  } catch (const std::exception& e) {
    log().warning("scheduler: 查询 " + name + " 异常: " + e.what());
    return std::nullopt;
  }
}

std::optional<TaskRuntime> RoutedTaskStore::task_runtime_info(const std::string& name) {
  // In-process only: the command's table comes with localised headings.
  try {
    auto route = connect_();
    RawTaskRuntime raw = route->runtime(name);
    TaskRuntime info;
    // A task that never ran still yields a TaskRuntime: last_run stays empty while last_result may
    // hold a code.
    info.last_run = format_task_time(raw.last_run);
    if (raw.last_result) info.last_result = format_task_result(*raw.last_result);
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace ronavi::platform
