/* The reference for the pill's hover timer: a GLib main loop whose only source is a 30 ms
   timer that does nothing. */
#include <glib.h>

static gboolean tick(gpointer data) {
  (void)data;
  return G_SOURCE_CONTINUE;
}

int main(void) {
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_timeout_add(30, tick, NULL);
  g_main_loop_run(loop);
  return 0;
}
