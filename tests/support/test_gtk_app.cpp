// A GTK application for the desktop tests: an entry, a text view, a
// password entry and a button in one window titled "talvo test app".
// Commands arrive one per line on standard input; texts in them and in the
// answers are escaped ("\\n" a line break, "\\\\" a backslash):
//   focus NAME              present the window and focus the widget
//   set NAME TEXT           replace the widget's text
//   print NAME              answer "text NAME TEXT"
//   select NAME FROM TO     select the entry's characters FROM to TO (-1: the end)
//   own text TEXT           own the clipboard with the text
//   own secret TEXT         ... with the password manager's hint "secret"
//   own image               ... with a picture only
//   own primary TEXT        own the PRIMARY selection with the text
//   read                    answer "clipboard TEXT", or "clipboard-none"
//   read primary            answer "primary TEXT", or "primary-none"
//   late                    the entry's next paste fetches late: its keys
//                           are handled, the clipboard is fetched only on
//                           "fetch" (an application busy with something else)
//   waiting                 answer "waiting yes" while a paste waits to
//                           fetch, else "waiting no"
//   fetch                   fetch the waiting paste's text and insert it
//   claim-active            take the window for the focused one without
//                           the focus (a focus-in event of our own): it
//                           stays ACTIVE to the accessibility layer while
//                           another window has the keyboard
//   active                  answer "active yes" or "active no": whether
//                           GTK takes the window for the focused one
//   hold                    answer, then handle nothing (no X event either)
//                           until the line "go" comes, and answer again: an
//                           application slower than what is sent to it
//   quit
// Every command but print, read and active answers "ok" (or "error WHAT"). Each
// change of a widget's text prints "changed NAME MICROSECONDS TEXT", the
// time on the monotonic clock; the window's first showing prints
// "ready WINDOW-ID". NAME is entry, text, password or button. The window's
// WM_CLASS may be chosen with TALVO_TEST_APP_CLASS (see main).

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "test_gtk_app_wire.hpp"

namespace {

std::map<std::string, GtkWidget*> g_widgets;
GtkWidget* g_window = nullptr;

using talvo::test::gtk_app_wire::escape;
using talvo::test::gtk_app_wire::unescape;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string text_of(const std::string& name) {
    GtkWidget* w = g_widgets.at(name);
    if (GTK_IS_ENTRY(w)) return gtk_entry_get_text(GTK_ENTRY(w));
    if (GTK_IS_TEXT_VIEW(w)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        std::string out = text;
        g_free(text);
        return out;
    }
    return gtk_button_get_label(GTK_BUTTON(w));
}

void set_text(const std::string& name, const std::string& text) {
    GtkWidget* w = g_widgets.at(name);
    if (GTK_IS_ENTRY(w)) gtk_entry_set_text(GTK_ENTRY(w), text.c_str());
    else if (GTK_IS_TEXT_VIEW(w)) gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), text.c_str(), -1);
    else gtk_button_set_label(GTK_BUTTON(w), text.c_str());
}

void report_change(const char* name) {
    say("changed " + std::string(name) + " " + std::to_string(g_get_monotonic_time()) + " " + escape(text_of(name)));
}

// ---- A paste that fetches late ----

bool g_paste_late = false;     // the next paste waits
bool g_paste_waiting = false;  // a paste's keys came, its text was not fetched yet

void on_paste(GtkEntry* entry, gpointer) {
    if (!g_paste_late) return;
    g_signal_stop_emission_by_name(entry, "paste-clipboard");
    g_paste_late = false;
    g_paste_waiting = true;
}

void fetch_waiting_paste() {
    g_paste_waiting = false;
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, const gchar* text, gpointer) {
            if (!text) return;
            GtkEditable* entry = GTK_EDITABLE(g_widgets.at("entry"));
            gint position = gtk_editable_get_position(entry);
            gtk_editable_insert_text(entry, text, -1, &position);
            gtk_editable_set_position(entry, position);
        },
        nullptr);
}

// ---- Clipboard offers ----

enum : guint { kText = 0, kHint = 1, kImage = 2 };

void serve(GtkClipboard*, GtkSelectionData* data, guint info, gpointer p) {
    const auto* text = static_cast<const std::string*>(p);
    if (info == kHint) {
        gtk_selection_data_set(data, gdk_atom_intern("x-kde-passwordManagerHint", FALSE), 8,
                               reinterpret_cast<const guchar*>("secret"), 6);
    } else if (info == kImage) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
        gdk_pixbuf_fill(pixbuf, 0xff0000ff);
        gtk_selection_data_set_pixbuf(data, pixbuf);
        g_object_unref(pixbuf);
    } else {
        gtk_selection_data_set_text(data, text->c_str(), static_cast<gint>(text->size()));
    }
}

void own(const std::string& kind, const std::string& text) {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (kind == "image") gtk_target_list_add_image_targets(list, kImage, TRUE);
    else gtk_target_list_add_text_targets(list, kText);
    if (kind == "secret") gtk_target_list_add(list, gdk_atom_intern("x-kde-passwordManagerHint", FALSE), 0, kHint);
    gint n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    gtk_target_list_unref(list);
    const GdkAtom selection = kind == "primary" ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
    gtk_clipboard_set_with_data(gtk_clipboard_get(selection), targets, static_cast<guint>(n), serve,
                                +[](GtkClipboard*, gpointer p) { delete static_cast<std::string*>(p); },
                                new std::string(text));
    gtk_target_table_free(targets, n);
}

void run(const std::string& line) {
    const auto space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const auto space2 = rest.find(' ');
    const std::string name = rest.substr(0, space2);
    const std::string arg = space2 == std::string::npos ? "" : unescape(rest.substr(space2 + 1));
    if (cmd == "quit") {
        gtk_main_quit();
        return say("ok");
    }
    if (cmd == "read") {
        const bool primary = name == "primary";
        const std::string what = primary ? "primary" : "clipboard";
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD));
        say(text ? what + " " + escape(text) : what + "-none");
        g_free(text);
        return;
    }
    if (cmd == "late") {
        g_paste_late = true;
        return say("ok");
    }
    if (cmd == "waiting") return say(g_paste_waiting ? "waiting yes" : "waiting no");
    if (cmd == "fetch") {
        if (!g_paste_waiting) return say("error no paste waits");
        fetch_waiting_paste();
        return say("ok");
    }
    if (cmd == "own") {
        own(name, arg);
        return say("ok");
    }
    if (cmd == "active") return say(gtk_window_is_active(GTK_WINDOW(g_window)) ? "active yes" : "active no");
    if (cmd == "claim-active") {
        GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
        event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(g_window)));
        event->focus_change.send_event = TRUE;
        event->focus_change.in = TRUE;
        gtk_widget_send_focus_change(g_window, event);
        gdk_event_free(event);
        return say("ok");
    }
    if (!g_widgets.count(name)) return say("error no widget " + name);
    if (cmd == "focus") {
        gtk_window_present(GTK_WINDOW(g_window));
        gtk_widget_grab_focus(g_widgets[name]);
        return say("ok");
    }
    if (cmd == "set") {
        set_text(name, arg);
        return say("ok");
    }
    if (cmd == "print") return say("text " + name + " " + escape(text_of(name)));
    if (cmd == "select" && GTK_IS_EDITABLE(g_widgets[name])) {
        int from = 0, to = 0;
        if (std::sscanf(arg.c_str(), "%d %d", &from, &to) != 2) return say("error select FROM TO");
        gtk_editable_select_region(GTK_EDITABLE(g_widgets[name]), from, to);
        return say("ok");
    }
    say("error unknown command " + cmd);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* raw = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    std::string line = raw ? raw : "";
    g_free(raw);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line == "hold") {
        say("ok");
        while (line != "go") {
            if (g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }
            line = raw ? raw : "";
            g_free(raw);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        }
        say("ok");
    } else if (!line.empty()) {
        run(line);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // TALVO_TEST_APP_CLASS="INSTANCE/CLASS" gives the window that WM_CLASS,
    // as a terminal emulator's own dialogs have the terminal's.
    if (const char* wm_class = std::getenv("TALVO_TEST_APP_CLASS")) {
        const std::string both = wm_class;
        const auto slash = both.find('/');
        g_set_prgname(both.substr(0, slash).c_str());
        if (slash != std::string::npos) gdk_set_program_class(both.substr(slash + 1).c_str());
    }
    g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(g_window), "talvo test app");
    gtk_window_set_default_size(GTK_WINDOW(g_window), 400, 300);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(g_window), box);

    GtkWidget* entry = gtk_entry_new();
    GtkWidget* text = gtk_text_view_new();
    gtk_widget_set_size_request(text, 300, 100);
    GtkWidget* password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
    GtkWidget* button = gtk_button_new_with_label("Press");
    g_widgets = {{"entry", entry}, {"text", text}, {"password", password}, {"button", button}};
    for (GtkWidget* w : {entry, text, password, button}) gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);

    g_signal_connect(entry, "paste-clipboard", G_CALLBACK(on_paste), nullptr);
    g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable*, gpointer) { report_change("entry"); }), nullptr);
    g_signal_connect(password, "changed", G_CALLBACK(+[](GtkEditable*, gpointer) { report_change("password"); }), nullptr);
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), "changed",
                     G_CALLBACK(+[](GtkTextBuffer*, gpointer) { report_change("text"); }), nullptr);
    g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(g_window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         static bool once = false;
                         if (!once) {
                             once = true;
                             say("ready " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(w))));
                         }
                         return FALSE;
                     }),
                     nullptr);
    gtk_widget_show_all(g_window);

    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
    gtk_main();
    g_io_channel_unref(in);
    return 0;
}
