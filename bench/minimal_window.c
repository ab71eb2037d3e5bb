/* The baseline for bench/startup.sh: the smallest WebKitGTK window that
 * shows a page (default context and settings, no tuning), 560 x 640.
 *
 *   minimal_window URL [--no-accel]
 *
 * Prints "loaded" on standard output once the page finished loading; ends
 * on SIGTERM or when the window is closed. */
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  (void)view;
  (void)data;
  if (ev == WEBKIT_LOAD_FINISHED) {
    puts("loaded");
    fflush(stdout);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: minimal_window URL [--no-accel]\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 560, 640);
  GtkWidget* view = webkit_web_view_new();
  if (argc > 2 && strcmp(argv[2], "--no-accel") == 0)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
