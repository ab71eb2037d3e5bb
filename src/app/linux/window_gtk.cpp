#include "app/linux/window_gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "app/window_url.h"
#include "core/logsetup.h"
#include "core/notify.h"
#include "platform/env.h"
#include "platform/linux/window_state.h"
#include "platform/process.h"

namespace ronavi::app::linux_gtk {
namespace {

constexpr int kWidth = 560;
constexpr int kHeight = 640;
constexpr double kCornerPx = 8.0;  // logical pixels; cairo applies the scale
constexpr GdkRGBA kBackground{0xe9 / 255.0, 0xe7 / 255.0, 0xf2 / 255.0, 1.0};
constexpr const char* kBackgroundCss = "window { background-color: #e9e7f2; }";
// A crashed page is reloaded, but not in a loop.
constexpr gint64 kReloadGapUs = 10 * G_USEC_PER_SEC;

const Logger& wlog() {
  static const Logger l{"ronavi.app.window"};
  return l;
}

// Start-up milestones for bench/startup.sh: "<event> <unix ms>" lines
// appended to the file named by RONAVI_STARTUP_TRACE, each event once.
class Trace {
 public:
  Trace() {
    if (auto p = platform::env_get("RONAVI_STARTUP_TRACE"); p && !p->empty()) path_ = *p;
  }
  bool on() const { return !path_.empty(); }
  void mark(const std::string& event) {
    if (!on() || !seen_.insert(event).second) return;
    if (std::FILE* f = std::fopen(path_.c_str(), "a")) {
      std::fprintf(f, "%s %lld\n", event.c_str(), static_cast<long long>(g_get_real_time() / 1000));
      std::fclose(f);
    }
  }

 private:
  std::string path_;
  std::set<std::string> seen_;
};

// Page side of the trace: first contentful paint and the first answered
// probe, told back through the message handler. Injected in trace mode only.
constexpr const char* kTraceScript = R"JS((() => {
  const post = (e) => { try { window.webkit.messageHandlers.ronavi.postMessage({trace: e}); } catch (_) {} };
  try {
    new PerformanceObserver((list) => {
      for (const en of list.getEntries()) if (en.name === 'first-contentful-paint') post('paint');
    }).observe({type: 'paint', buffered: true});
  } catch (_) {}
  window.addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() => post('frame'))));
  const orig = window.fetch;
  let seen = false;
  window.fetch = function (...args) {
    const p = orig.apply(this, args);
    const u = String((args[0] && args[0].url) || args[0]);
    if (!seen && /\/api\/probe$/.test(u)) {
      p.then((r) => r.clone().json()).then(() => { if (!seen) { seen = true; post('probe'); } }).catch(() => {});
    }
    return p;
  };
})();)JS";

// Everything the GTK side touches lives here, on the main thread; only the
// atomics are read from other threads.
struct State {
  std::string url;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool sandbox = false;
  bool running = false;
  std::atomic<bool> shown{false};
  std::atomic<bool> minimized{false};
  std::atomic<bool> close_requested{false};
  // The last mouse press on the page: the drag starts from it.
  bool pressed = false;
  guint press_button = 0;
  gint press_x = 0;
  gint press_y = 0;
  guint32 press_time = 0;
  gint64 last_reload_us = 0;
  Trace trace;
};

void publish(State& s) {
  if (!s.running) return;
  platform::linux_desktop::publish_window_state(s.shown, s.minimized);
}

// Runs `fn` on the GTK main loop, whatever thread asks. Always queued (an
// idle source is thread-safe; calling in place could run GTK off its thread
// before the loop owns the context).
void post(const std::shared_ptr<State>& st, void (*fn)(State&)) {
  struct Job {
    std::shared_ptr<State> st;
    void (*fn)(State&);
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        if (j->st->window) j->fn(*j->st);
        return G_SOURCE_REMOVE;
      },
      new Job{st, fn}, [](gpointer p) { delete static_cast<Job*>(p); });
}

void do_close(State& s) {
  s.close_requested = true;
  if (s.running && gtk_main_level() > 0) gtk_main_quit();
}

void do_minimize(State& s) { gtk_window_iconify(GTK_WINDOW(s.window)); }

void do_present(State& s) {
  GtkWindow* w = GTK_WINDOW(s.window);
  gtk_window_deiconify(w);
  guint32 ts = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // With a real server time the window manager's focus-stealing guard lets
  // a window raised at another program's request come to the front.
  GdkWindow* gw = gtk_widget_get_window(s.window);
  if (gw && GDK_IS_X11_WINDOW(gw)) ts = gdk_x11_get_server_time(gw);
#endif
  gtk_window_present_with_time(w, ts);
}

// ---- window events

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  do_close(*static_cast<State*>(data));
  return TRUE;  // the window is taken down after the loop, not here
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto& s = *static_cast<State*>(data);
  s.shown = true;
  s.trace.mark("window");
  publish(s);
  return FALSE;
}

gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
  auto& s = *static_cast<State*>(data);
  s.shown = false;
  publish(s);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto& s = *static_cast<State*>(data);
  bool iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (iconified != s.minimized) {
    s.minimized = iconified;
    publish(s);
  }
  return FALSE;
}

gboolean on_signal(gpointer data) {
  wlog().info("window: 收到终止信号,按关闭窗口处理");
  do_close(*static_cast<State*>(data));
  return G_SOURCE_CONTINUE;
}

// Rounded corners on a compositing screen: the window paints its own
// rounded background, and after the page has painted, the corners are
// cleared to transparent.
void rounded_path(cairo_t* cr, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, w - r, h - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

gboolean on_draw_background(GtkWidget* w, cairo_t* cr, gpointer) {
  double width = gtk_widget_get_allocated_width(w);
  double height = gtk_widget_get_allocated_height(w);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  gdk_cairo_set_source_rgba(cr, &kBackground);
  rounded_path(cr, width, height, kCornerPx);
  cairo_fill(cr);
  cairo_restore(cr);
  return FALSE;
}

gboolean on_draw_corners(GtkWidget* w, cairo_t* cr, gpointer) {
  double width = gtk_widget_get_allocated_width(w);
  double height = gtk_widget_get_allocated_height(w);
  cairo_save(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_rectangle(cr, 0, 0, width, height);
  rounded_path(cr, width, height, kCornerPx);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_fill(cr);
  cairo_restore(cr);
  return FALSE;
}

// ---- web view events

gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto& s = *static_cast<State*>(data);
  if (e->type == GDK_BUTTON_PRESS) {
    s.pressed = true;
    s.press_button = e->button;
    s.press_x = static_cast<gint>(e->x_root);
    s.press_y = static_cast<gint>(e->y_root);
    s.press_time = e->time;
  }
  return FALSE;  // the page gets the press as well
}

gboolean on_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<State*>(data)->pressed = false;
  return FALSE;
}

bool js_flag(JSCValue* obj, const char* name) {
  if (!jsc_value_is_object(obj)) return false;
  JSCValue* v = jsc_value_object_get_property(obj, name);
  bool on = jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
  g_object_unref(v);
  return on;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
  auto& s = *static_cast<State*>(data);
  // Only our own page may move the window.
  const char* current = webkit_web_view_get_uri(s.view);
  if (!current || !same_origin(current, s.url)) return;
  JSCValue* msg = webkit_javascript_result_get_js_value(r);
  if (js_flag(msg, "drag")) {
    // The page's message arrives after its mousedown; a press already let
    // go (a click) must not leave the window stuck to the pointer.
    if (s.pressed) {
      s.pressed = false;
      gtk_window_begin_move_drag(GTK_WINDOW(s.window), static_cast<gint>(s.press_button), s.press_x, s.press_y,
                                 s.press_time);
    }
    return;
  }
  if (s.trace.on() && jsc_value_is_object(msg)) {
    JSCValue* t = jsc_value_object_get_property(msg, "trace");
    if (jsc_value_is_string(t)) {
      char* ev = jsc_value_to_string(t);
      std::string name(ev);
      g_free(ev);
      if (name == "paint" || name == "frame" || name == "probe") s.trace.mark(name);
    }
    g_object_unref(t);
  }
}

void open_outside(const std::string& uri) {
  if (!opens_in_browser(uri)) return;
  if (!platform::system_process_runner().spawn_detached({"xdg-open", uri}))
    wlog().warning("window: 无法用默认浏览器打开外部链接");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
  auto& s = *static_cast<State*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* a =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && same_origin(target, s.url)) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  // Other sites open in the user's browser, never inside the window; the
  // page's own address never opens a second window.
  webkit_policy_decision_ignore(d);
  if (!same_origin(target, s.url)) open_outside(target);
  return TRUE;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
  webkit_permission_request_deny(req);  // the page needs no camera, location or notifications
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
#ifdef NDEBUG
  return TRUE;
#else
  return FALSE;
#endif
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  auto& s = *static_cast<State*>(data);
  if (ev == WEBKIT_LOAD_COMMITTED) s.trace.mark("committed");
  if (ev == WEBKIT_LOAD_FINISHED) s.trace.mark("loaded");
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* err, gpointer) {
  // The address carries the token: only the reason is logged.
  wlog().warning(std::string("window: 页面载入失败: ") + (err ? err->message : "?"));
  return FALSE;
}

void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& s = *static_cast<State*>(data);
  wlog().warning(std::string("window: 页面进程退出(") +
                 (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "内存超限" : "崩溃") + ")");
  gint64 now = g_get_monotonic_time();
  if (s.last_reload_us != 0 && now - s.last_reload_us < kReloadGapUs) return;
  s.last_reload_us = now;
  webkit_web_view_load_uri(view, s.url.c_str());
}

// WebKit's sandbox needs bubblewrap and user namespaces; where they are
// missing the page process could not start at all, so it goes unsandboxed.
bool sandbox_usable() {
  auto r = platform::system_process_runner().run(
      {"bwrap", "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "true"}, 3.0);
  return r.ok();
}

// The window's icon (_NET_WM_ICON, for the task switcher and the panel):
// the PNG installed beside the program, else the source tree's for a build
// tree, else the icon theme's "ronavi" (the package installs it there).
void set_icon(GtkWindow* w) {
  std::vector<std::string> places;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<size_t>(n));
    places.push_back(dir.substr(0, dir.rfind('/')) + "/ronavi-icon-256.png");
  }
  places.push_back(std::string(RONAVI_SOURCE_DIR) + "/packaging/ronavi-icon-256.png");
  for (const std::string& p : places)
    if (::access(p.c_str(), R_OK) == 0 && gtk_window_set_icon_from_file(w, p.c_str(), nullptr)) return;
  gtk_window_set_icon_name(w, "ronavi");
}

void build(State& s) {
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();  // nothing of the page lands on disk
  webkit_web_context_set_sandbox_enabled(ctx, s.sandbox);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::ronavi", G_CALLBACK(on_script_message), &s);
  webkit_user_content_manager_register_script_message_handler(ucm, "ronavi");
  if (s.trace.on()) {
    WebKitUserScript* us = webkit_user_script_new(kTraceScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s.window = win;
  gtk_window_set_title(GTK_WINDOW(win), notify::GUI_WINDOW_TITLE);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), kWidth, kHeight);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  set_icon(GTK_WINDOW(win));

  GdkScreen* screen = gtk_widget_get_screen(win);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  bool rounded = rgba && gdk_screen_is_composited(screen);
  if (rounded) {
    gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
    g_signal_connect(win, "draw", G_CALLBACK(on_draw_background), &s);
    g_signal_connect_after(win, "draw", G_CALLBACK(on_draw_corners), &s);
  } else {
    // No compositor: square corners on a plain background.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kBackgroundCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_unref(ctx);
  s.view = view;
  GdkRGBA bg = kBackground;
  if (rounded) bg.alpha = 0.0;  // the window's rounded background shows through
  webkit_web_view_set_background_color(view, &bg);
  WebKitSettings* st = webkit_web_view_get_settings(view);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(st, FALSE);
#else
  webkit_settings_set_enable_developer_extras(st, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(st, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(st, FALSE);
  // A small settings page: software painting is fast enough and spares the
  // GPU buffers and compositing threads (about a third of the window's
  // memory); it uses no WebGL, media, audio or back/forward cache.
  webkit_settings_set_hardware_acceleration_policy(st, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(st, FALSE);
  webkit_settings_set_enable_webaudio(st, FALSE);
  webkit_settings_set_enable_media(st, FALSE);
  webkit_settings_set_enable_page_cache(st, FALSE);
  gtk_widget_set_size_request(GTK_WIDGET(view), kWidth, kHeight);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), &s);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &s);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &s);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &s);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), &s);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), &s);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_release), &s);

  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), &s);
  g_signal_connect(win, "map-event", G_CALLBACK(on_map), &s);
  g_signal_connect(win, "unmap-event", G_CALLBACK(on_unmap), &s);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), &s);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
}

class GtkShell final : public WindowShell {
 public:
  explicit GtkShell(bool sandbox) : st_(std::make_shared<State>()) { st_->sandbox = sandbox; }

  int run(const std::string& url) override {
    State& s = *st_;
    s.url = url;
    build(s);
    guint term = g_unix_signal_add(SIGTERM, on_signal, &s);
    guint intr = g_unix_signal_add(SIGINT, on_signal, &s);
    guint hup = g_unix_signal_add(SIGHUP, on_signal, &s);
    webkit_web_view_load_uri(s.view, url.c_str());
    s.running = true;
    gtk_widget_show_all(s.window);
    if (!s.close_requested) gtk_main();
    g_source_remove(term);
    g_source_remove(intr);
    g_source_remove(hup);
    s.running = false;
    s.shown = false;
    platform::linux_desktop::clear_window_state();
    gtk_widget_destroy(s.window);
    s.window = nullptr;
    s.view = nullptr;
    // Hand queued requests their no-op turn, so nothing is left holding the state.
    for (int i = 0; i < 200 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    return 0;
  }

  void minimize() override { post(st_, &do_minimize); }
  void close() override {
    st_->close_requested = true;
    post(st_, &do_close);
  }
  void present() override { post(st_, &do_present); }
  bool visible() const override { return st_->shown && !st_->minimized; }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace

WindowShell* create_window(std::string* why_not) {
  auto set_reason = [&](const char* r) {
    if (why_not) *why_not = r;
  };
  auto has = [](const char* name) {
    auto v = platform::env_get(name);
    return v && !v->empty();
  };
  if (!has("DISPLAY") && !has("WAYLAND_DISPLAY")) {
    set_reason("没有可用的图形显示($DISPLAY 与 $WAYLAND_DISPLAY 均未设置)");
    return nullptr;
  }
  g_set_prgname("ronavi");
  g_set_application_name("若纳");
  if (!gtk_init_check(nullptr, nullptr)) {
    set_reason("无法连接图形显示(GTK 初始化失败)");
    return nullptr;
  }
  bool sandbox = sandbox_usable();
  if (!sandbox) wlog().warning("window: bubblewrap 不可用,页面进程不带沙箱运行");
  return new GtkShell(sandbox);
}

}  // namespace ronavi::app::linux_gtk

ronavi::app::WindowShell* ronavi_gtk_window_v1(std::string* why_not) {
  return ronavi::app::linux_gtk::create_window(why_not);
}
