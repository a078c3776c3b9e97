// The floor of the start-up benchmark: the least WebKitGTK program, one
// window showing a static page drawn like the interface's first screen.
// Its window is 960 x 680, or as wide and high as its two arguments say
// (the page benchmarks size ours so).
#include <gtk/gtk.h>

#include <cstdlib>
#include <webkit2/webkit2.h>

namespace {

// The same geometry as the program's home screen at 960 x 680: a side
// pane 345 px wide and, centred in the rest, a 64 px disc in brand-soft.
const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; background: #f2f8fc; }
.side { position: fixed; inset: 0 auto 0 0; width: 345px; border-right: 1px solid #e2eef5; }
.detail { position: fixed; inset: 0 0 0 345px; display: grid; place-items: center; }
.disc { width: 64px; height: 64px; border-radius: 50%; background: #e1f5fe; }
</style></head><body><div class="side"></div><div class="detail"><div class="disc"></div></div>
</body></html>)";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const int width = argc == 3 ? std::atoi(argv[1]) : 960;
  const int height = argc == 3 ? std::atoi(argv[2]) : 680;
  gtk_window_set_default_size(GTK_WINDOW(window), width > 0 ? width : 960, height > 0 ? height : 680);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
