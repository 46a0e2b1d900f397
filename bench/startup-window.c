/* The reference for the start-up benchmark: the smallest WebKitGTK 4.1 window that shows a local page
 * with the launcher's toolkit and sandbox setting. It serves the files of one folder under its own
 * scheme, gives the page a bridge that answers no command, and prints "painted" when the page says its
 * first screen is drawn.
 *   startup-window FOLDER */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* Set from the command line before gtk_init; serve reads it on every request. */
static const char *folder;

/* Matches the last dot of the whole path exactly and case-sensitively. "app.min.js" gives
   text/javascript, but "INDEX.HTML" or "/v1.2/file" gives application/octet-stream. */
static const char *content_type(const char *path) {
  const char *dot = strrchr(path, '.');
  if (dot == NULL) return "application/octet-stream";
  if (strcmp(dot, ".html") == 0) return "text/html";
  if (strcmp(dot, ".js") == 0) return "text/javascript";
  if (strcmp(dot, ".css") == 0) return "text/css";
  if (strcmp(dot, ".svg") == 0) return "image/svg+xml";
  if (strcmp(dot, ".png") == 0) return "image/png";
  if (strcmp(dot, ".woff2") == 0) return "font/woff2";
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest *request, gpointer data) {
  (void)data;
  const char *path = webkit_uri_scheme_request_get_path(request);
  /* NULL is checked first, so strcmp never receives a null path. */
  if (path == NULL || strcmp(path, "/") == 0 || path[0] == '\0') path = "/index.html";
  char *file = g_build_filename(folder, path, NULL);
  gchar *bytes = NULL;
  gsize size = 0;
  GError *error = NULL;
  /* A path containing ".." is refused without reading. In that case error is still NULL, so the
     next line builds a not-found error; a failed read fills error itself. */
  if (strstr(path, "..") != NULL || !g_file_get_contents(file, &bytes, &size, &error)) {
    if (error == NULL) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  /* The stream takes the bytes and frees them with g_free when it is finalized. Dropping our
     reference after finishing leaves the request holding its own. */
  GInputStream *stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size, content_type(path));
  g_object_unref(stream);
  g_free(file);
}

/* The message contents are ignored, and each post prints one line, so a page that reports twice
   prints twice. */
static void painted(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer data) {
  (void)manager;
  (void)result;
  (void)data;
  fprintf(stderr, "painted\n");
}

/* The page's bridge: invoke always rejects, listen resolves with a no-op unsubscribe, and painted
   posts an empty message to the handler registered in main. */
static const char bridge[] =
    "(() => {"
    "  const post = window.webkit.messageHandlers.painted;"
    "  window.__KAVESK__ = {"
    "    invoke: () => Promise.reject(new Error('no native side')),"
    "    listen: () => Promise.resolve(() => {}),"
    "    listening: () => {},"
    "    painted: () => post.postMessage(''),"
    "  };"
    "})();";

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: startup-window FOLDER\n");
    return 2;
  }
  folder = argv[1];
  gtk_init(&argc, &argv);

  WebKitWebContext *context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "page", serve, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "page");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                              "page");

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "painted");
  g_signal_connect(content, "script-message-received::painted", G_CALLBACK(painted), NULL);
  /* It is injected at document start in the top frame only, so __KAVESK__ exists before any script
     of the page runs. */
  WebKitUserScript *script = webkit_user_script_new(bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 768);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  /* The context and content manager are construct properties, so the view must be built with them
     through g_object_new. */
  GtkWidget *view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  /* serve reads only the path, so the "localhost" host plays no part in which file is served. */
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "page://localhost/index.html");
  gtk_main();
  return 0;
}
