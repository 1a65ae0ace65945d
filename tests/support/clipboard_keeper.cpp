// A clipboard manager as the common ones keep the clipboard: whenever
// another client takes CLIPBOARD, it fetches the text and takes the
// selection itself, serving its copy from then on (so the text outlives the
// client that offered it). Prints "ready" once it watches, and a line per
// text it took over.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

Window g_own = None;  // the window our copy is served from

Window clipboard_owner() {
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    return XGetSelectionOwner(x, gdk_x11_atom_to_xatom(GDK_SELECTION_CLIPBOARD));
}

void on_text(GtkClipboard* clipboard, const gchar* text, gpointer) {
    if (!text) return;
    gtk_clipboard_set_text(clipboard, text, -1);
    g_own = clipboard_owner();
    std::printf("kept %zu bytes\n", std::string(text).size());
    std::fflush(stdout);
}

void on_owner_change(GtkClipboard* clipboard, GdkEvent* event, gpointer) {
    GdkWindow* owner = event->owner_change.owner;
    if (!owner) return;  // nobody holds it
    if (g_own != None && gdk_x11_window_get_xid(owner) == g_own) return;  // our copy
    gtk_clipboard_request_text(clipboard, on_text, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    g_signal_connect(clipboard, "owner-change", G_CALLBACK(on_owner_change), nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    gtk_main();
    return 0;
}
