// ronavi-notify-recorder: a notification server for tests. It owns
// org.freedesktop.Notifications on the session bus it is started on and
// appends one JSON line per Notify call to a file:
//   {"app_name", "replaces_id", "app_icon", "summary", "body", "actions",
//    "hints" (string-valued hints, e.g. desktop-entry), "expire_timeout", "id"}
//
//   ronavi-notify-recorder [--log FILE] [--no-actions] [--body-markup] [--notify-only]
//                          [--slow-notify MS] [--refuse]
// FILE defaults to $RONAVI_NOTIFY_LOG, else standard output.
// --no-actions leaves "actions" out of GetCapabilities; --body-markup adds
// "body-markup" (the body is then taken as markup). --notify-only answers
// GetCapabilities with UnknownMethod, as a minimal server might.
// --slow-notify records each notice at once but answers Notify MS later, as
// a busy desktop does. --refuse answers every Notify with an error and
// records nothing, as a desktop that has notices turned off may.
//
// For click tests, org.ronavi.NotifyRecorder.Invoke(u id, s action) on
// /org/ronavi/NotifyRecorder sends ActionInvoked and NotificationClosed to
// whoever asked for notice `id`, as a desktop does when it is clicked.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// The input types of Notify must match the format string that on_call unpacks. GDBus checks
// incoming calls against this description, so on_call can unpack without testing the types itself.
const char* const kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

// Kept on its own object and interface, so the notification interface shows clients nothing beyond
// the usual methods.
const char* const kControl = R"XML(
<node>
  <interface name="org.ronavi.NotifyRecorder">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)XML";

FILE* g_out = stdout;
bool g_actions = true;
bool g_markup = false;
bool g_notify_only = false;
bool g_refuse = false;
guint g_notify_delay_ms = 0;
// Starts at 1 because a replaces_id of 0 means a new notice.
guint32 g_next_id = 1;
// Tells whom the signals for a notice go to. An entry lasts until the notice is closed or clicked,
// and an id not found here counts as unknown.
std::map<guint32, std::string> g_senders;  // notice id -> unique name of the sender
GMainLoop* g_loop = nullptr;

// What a delayed answer needs. The invocation stays open until reply_late answers it, which also
// frees this struct.
struct LateReply {
  GDBusMethodInvocation* inv;
  guint32 id;
};

gboolean reply_late(gpointer p) {
  auto* r = static_cast<LateReply*>(p);
  g_dbus_method_invocation_return_value(r->inv, g_variant_new("(u)", r->id));
  delete r;
  // Makes the timer fire once. A second run would use the struct just deleted.
  return G_SOURCE_REMOVE;
}

// Names a destination, so the signal reaches that one connection and is not broadcast. The
// floating args are consumed by the call.
void emit_to(GDBusConnection* c, const std::string& dest, const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(c, dest.c_str(), "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                signal, args, nullptr);
}

void on_call(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "GetCapabilities") == 0 && g_notify_only) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&b, "s", "body");
    if (g_actions) g_variant_builder_add(&b, "s", "actions");
    if (g_markup) g_variant_builder_add(&b, "s", "body-markup");
    g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "ronavi-notify-recorder", "ronavi", "1", "1.2"));
  } else if (g_strcmp0(method, "CloseNotification") == 0) {
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    auto it = g_senders.find(id);
    if (it != g_senders.end()) {
      emit_to(c, it->second, "NotificationClosed", g_variant_new("(uu)", id, 3u));
      g_senders.erase(it);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (g_strcmp0(method, "Notify") == 0 && g_refuse) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "notices are turned off");
  } else if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces = 0;
    gint32 expire = 0;
    GVariantIter *actions, *hints;
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &expire);
    nlohmann::ordered_json line;
    line["app_name"] = app;
    line["replaces_id"] = replaces;
    line["app_icon"] = icon;
    line["summary"] = summary;
    line["body"] = body;
    line["actions"] = nlohmann::json::array();
    const gchar* a;
    while (g_variant_iter_loop(actions, "&s", &a)) line["actions"].push_back(a);
    line["hints"] = nlohmann::json::object();
    const gchar* key;
    GVariant* value;
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        line["hints"][key] = g_variant_get_string(value, nullptr);
      } else {
        gchar* printed = g_variant_print(value, TRUE);
        line["hints"][key] = printed;
        g_free(printed);
      }
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    line["expire_timeout"] = expire;
    guint32 id = replaces ? replaces : g_next_id++;
    line["id"] = id;
    g_senders[id] = sender ? sender : "";
    std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), g_out);
    std::fflush(g_out);
    if (g_notify_delay_ms)
      g_timeout_add(g_notify_delay_ms, reply_late, new LateReply{inv, id});
    else
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// Plays a click on a notice: the action first, then the closing, both sent to the connection that
// posted it.
void on_control(GDBusConnection* c, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "Invoke") != 0) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(params, "(u&s)", &id, &action);
  auto it = g_senders.find(id);
  // A notice already closed or clicked is an error here, unlike in CloseNotification, so a test
  // notices a click that reaches nobody.
  if (it == g_senders.end()) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.ronavi.NotifyRecorder.NoSuchNotice", "no such notice");
    return;
  }
  emit_to(c, it->second, "ActionInvoked", g_variant_new("(us)", id, action));
  // Reason 2 is "dismissed by the user".
  emit_to(c, it->second, "NotificationClosed", g_variant_new("(uu)", id, 2u));
  // The notice is gone after one click, so a second Invoke with the same id gets NoSuchNotice.
  g_senders.erase(it);
  g_dbus_method_invocation_return_value(inv, nullptr);
}

const GDBusInterfaceVTable kVtable{on_call, nullptr, nullptr, {}};
const GDBusInterfaceVTable kControlVtable{on_control, nullptr, nullptr, {}};

// g_bus_own_name calls this once connected and before it asks for the name, so both objects are in
// place when clients see the name appear.
void on_bus(GDBusConnection* c, const gchar*, gpointer) {
  for (auto [xml, table, path] : {std::tuple{kIntrospection, &kVtable, "/org/freedesktop/Notifications"},
                                  std::tuple{kControl, &kControlVtable, "/org/ronavi/NotifyRecorder"}}) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_dbus_connection_register_object(c, path, info->interfaces[0], table, nullptr, nullptr, nullptr);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can be released.
    g_dbus_node_info_unref(info);
  }
}

// Also called when another server already owns the name. The loop is ended then, since no notices
// would arrive here.
void on_lost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "ronavi-notify-recorder: could not own %s\n", name);
  g_main_loop_quit(g_loop);
}

// Called from the main loop and not inside the signal handler itself, so using GLib here is
// allowed.
gboolean on_term(gpointer) {
  g_main_loop_quit(g_loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* log = std::getenv("RONAVI_NOTIFY_LOG");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc)
      log = argv[++i];
    else if (std::strcmp(argv[i], "--no-actions") == 0)
      g_actions = false;
    else if (std::strcmp(argv[i], "--body-markup") == 0)
      g_markup = true;
    else if (std::strcmp(argv[i], "--notify-only") == 0)
      g_notify_only = true;
    else if (std::strcmp(argv[i], "--slow-notify") == 0 && i + 1 < argc)
      g_notify_delay_ms = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--refuse") == 0)
      g_refuse = true;
    else {
      std::fprintf(stderr,
                   "usage: ronavi-notify-recorder [--log FILE] [--no-actions] [--body-markup] [--notify-only] "
                   "[--slow-notify MS] [--refuse]\n");
      return 2;
    }
  }
  if (log && *log) {
    g_out = std::fopen(log, "a");
    if (!g_out) {
      std::perror(log);
      return 1;
    }
  }
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_term, nullptr);
  g_unix_signal_add(SIGINT, on_term, nullptr);
  guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                               nullptr, on_lost, nullptr, nullptr);
  g_main_loop_run(g_loop);
  (void)owner;  // the name goes with the connection when the process ends
  g_main_loop_unref(g_loop);
  if (g_out != stdout) std::fclose(g_out);
  return 0;
}
