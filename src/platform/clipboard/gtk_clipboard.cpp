// CLIPBOARD (or PRIMARY) through GTK. GTK is not thread-safe: every call is queued to
// the thread that runs its main loop, and the caller waits, bounded, for
// the answer; on that thread itself the main context is iterated until the
// answer comes. GTK answers a read once the clipboard's owner has (it may
// be another application), and keeps serving a text we wrote for as long as
// we own the clipboard. Clipboard texts are never logged.

#include <gtk/gtk.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/clipboard/desktop_clipboard.hpp"

namespace talvo::platform::clipboard {

namespace {

// One answer from the main thread to a waiting caller; the first one counts.
template <class T>
class Answer {
public:
    void set(Result<T> value) {
        std::lock_guard lock(m_);
        if (!value_) value_.emplace(std::move(value));
        cv_.notify_all();
    }

    bool ready() const {
        std::lock_guard lock(m_);
        return value_.has_value();
    }

    std::optional<Result<T>> wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, limit, [&] { return value_.has_value(); });
        return std::move(value_);
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::optional<Result<T>> value_;
};

IoError no_display() { return IoError::other("no display is open"); }

GtkClipboard* clipboard_of_display(Selection selection) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return nullptr;
    return gtk_clipboard_get_for_display(display,
                                         selection == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
}

// Our own reads: GTK answers a request for a selection this process owns
// in place, inside the request call, so a serving made while one of these
// calls runs is not another client's fetch. Main thread only.
int g_own_requests = 0;

struct OwnRequest {
    OwnRequest() { ++g_own_requests; }
    ~OwnRequest() { --g_own_requests; }
    OwnRequest(const OwnRequest&) = delete;
    OwnRequest& operator=(const OwnRequest&) = delete;
};

// GDK keeps the name's pointer: it must be static (the view's literal is
// NUL-terminated).
GdkAtom hint_atom() { return gdk_atom_intern_static_string(kPasswordManagerHint.data()); }

// ---- Reading: targets, then the text, then the hint when offered ----

struct Read {
    std::shared_ptr<Answer<ClipboardContent>> answer;
    ClipboardContent content;
    bool hinted = false;
};

void on_hint(GtkClipboard*, GtkSelectionData* data, gpointer p) {
    const std::unique_ptr<Read> read(static_cast<Read*>(p));
    const gint length = data ? gtk_selection_data_get_length(data) : -1;
    if (length > 0) {
        const std::string_view hint(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                                    static_cast<std::size_t>(length));
        read->content.secret = hint.find("secret") != std::string_view::npos;
    }
    read->answer->set(std::move(read->content));
}

void on_text(GtkClipboard* clipboard, const gchar* text, gpointer p) {
    std::unique_ptr<Read> read(static_cast<Read*>(p));
    if (text) read->content.text = std::string(text);
    if (!text || !read->hinted) return read->answer->set(std::move(read->content));
    const OwnRequest own;
    gtk_clipboard_request_contents(clipboard, hint_atom(), on_hint, read.release());
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint n, gpointer p) {
    std::unique_ptr<Read> read(static_cast<Read*>(p));
    if (!atoms || n <= 0 || !gtk_targets_include_text(atoms, n)) return read->answer->set(std::move(read->content));
    for (gint i = 0; i < n; ++i) {
        if (atoms[i] == hint_atom()) read->hinted = true;
    }
    const OwnRequest own;
    gtk_clipboard_request_text(clipboard, on_text, read.release());
}

// ---- Writing: the text targets, and the hint for a secret ----

enum : guint { kTextInfo = 0, kHintInfo = 1 };

struct Offer {
    std::string text;
    std::shared_ptr<std::atomic<std::uint64_t>> served;
    // The offer the clipboard serves now (0: none of ours); GTK drops an
    // offer when another client takes the selection or ours replaces it.
    std::shared_ptr<std::atomic<std::uint64_t>> held;
    std::uint64_t id = 0;
};

void serve_offer(GtkClipboard*, GtkSelectionData* data, guint info, gpointer p) {
    const auto* offer = static_cast<const Offer*>(p);
    if (info == kHintInfo) {
        static constexpr char kSecret[] = "secret";
        gtk_selection_data_set(data, hint_atom(), 8, reinterpret_cast<const guchar*>(kSecret), sizeof kSecret - 1);
        return;
    }
    gtk_selection_data_set_text(data, offer->text.data(), static_cast<gint>(offer->text.size()));
    if (g_own_requests == 0) offer->served->fetch_add(1);
}

void drop_offer(GtkClipboard*, gpointer p) {
    const std::unique_ptr<Offer> offer(static_cast<Offer*>(p));
    std::uint64_t id = offer->id;
    offer->held->compare_exchange_strong(id, 0);
}

Result<void> offer_text(GtkClipboard* clipboard, std::string text, bool secret,
                        std::shared_ptr<std::atomic<std::uint64_t>> served,
                        std::shared_ptr<std::atomic<std::uint64_t>> held) {
    static std::uint64_t next_id = 0;  // main thread only
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, kTextInfo);
    if (secret) gtk_target_list_add(list, hint_atom(), 0, kHintInfo);
    gint n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    gtk_target_list_unref(list);
    auto* offer = new Offer{std::move(text), std::move(served), held, ++next_id};
    const std::uint64_t id = offer->id;
    // Before the offer is set: a selection lost at once drops it as held.
    held->store(id);
    const gboolean owned = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(n), serve_offer,
                                                       drop_offer, offer);
    gtk_target_table_free(targets, n);
    if (!owned) {
        std::uint64_t expected = id;
        held->compare_exchange_strong(expected, 0);
        delete offer;
        return IoError::other("the clipboard could not be taken");
    }
    return {};
}

// The selection's owner changes, counted on the main thread.
struct Changes {
    std::atomic<bool> watching{false};
    std::atomic<std::uint64_t> count{0};
};

void count_owner_change(GtkClipboard*, GdkEvent*, gpointer p) { ++(*static_cast<std::shared_ptr<Changes>*>(p))->count; }

void drop_changes(gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Changes>*>(p); }

class GtkDesktopClipboard final : public DesktopClipboard {
public:
    GtkDesktopClipboard(MainThread main_thread, std::function<bool()> on_main, std::chrono::milliseconds wait,
                        Selection selection)
        : main_(std::move(main_thread)), on_main_(std::move(on_main)), wait_(wait), selection_(selection) {
        auto watch = [selection, changes = changes_] {
            GdkDisplay* display = gdk_display_get_default();
            GtkClipboard* clipboard = clipboard_of_display(selection);
            if (!display || !clipboard || !gdk_display_supports_selection_notification(display)) return;
            // GTK's clipboard lives as long as its display: the count it
            // holds is let go only then.
            g_signal_connect_data(clipboard, "owner-change", G_CALLBACK(count_owner_change),
                                  new std::shared_ptr<Changes>(changes), drop_changes, GConnectFlags(0));
            changes->watching = true;
        };
        if (on_main_ && on_main_()) watch();
        else (void)main_(std::move(watch));
    }

    Result<ClipboardContent> read() override {
        auto answer = std::make_shared<Answer<ClipboardContent>>();
        return run(answer, [answer, selection = selection_] {
            GtkClipboard* clipboard = clipboard_of_display(selection);
            if (!clipboard) return answer->set(no_display());
            const OwnRequest own;
            gtk_clipboard_request_targets(clipboard, on_targets, new Read{answer, {}, false});
        });
    }

    Result<void> write(std::string_view text, bool secret) override {
        if (text.size() > static_cast<std::size_t>(INT_MAX)) return IoError::other("the text is too long for the clipboard");
        auto answer = std::make_shared<Answer<bool>>();
        auto done = run(answer, [answer, text = std::string(text), secret, selection = selection_,
                                 served = served_, held = held_]() mutable {
            GtkClipboard* clipboard = clipboard_of_display(selection);
            if (!clipboard) return answer->set(no_display());
            auto r = offer_text(clipboard, std::move(text), secret, std::move(served), std::move(held));
            if (!r) return answer->set(r.take_error());
            answer->set(true);
        });
        if (!done) return done.take_error();
        return {};
    }

    std::uint64_t texts_served() const override { return served_->load(); }
    bool offer_held() const override { return held_->load() != 0; }
    std::optional<std::uint64_t> owner_changes() const override {
        if (!changes_->watching) return std::nullopt;
        return changes_->count.load();
    }

private:
    template <class T>
    Result<T> run(const std::shared_ptr<Answer<T>>& answer, std::function<void()> start) {
        if (on_main_ && on_main_()) {
            start();
            iterate_until(*answer);
            return settle(true, *answer, std::chrono::milliseconds(0));
        }
        return settle(main_(std::move(start)), *answer, wait_);
    }

    // On the main thread: the owner's answer arrives through the main
    // context, so it runs here until the answer or the limit.
    template <class T>
    void iterate_until(const Answer<T>& answer) {
        bool late = false;
        const guint timer = g_timeout_add(
            static_cast<guint>(wait_.count()), +[](gpointer p) -> gboolean {
                *static_cast<bool*>(p) = true;
                return G_SOURCE_REMOVE;
            },
            &late);
        while (!answer.ready() && !late) g_main_context_iteration(nullptr, TRUE);
        if (!late) g_source_remove(timer);
    }

    template <class T>
    Result<T> settle(bool queued, Answer<T>& answer, std::chrono::milliseconds limit) {
        if (!queued) return IoError::other("the desktop's main loop has ended");
        std::optional<Result<T>> got = answer.wait(limit);
        if (!got) return IoError::other(fmt::format("the clipboard did not answer within {} ms", wait_.count()));
        return std::move(*got);
    }

    MainThread main_;
    std::function<bool()> on_main_;
    std::chrono::milliseconds wait_;
    Selection selection_;
    std::shared_ptr<std::atomic<std::uint64_t>> served_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> held_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<Changes> changes_ = std::make_shared<Changes>();
};

// The plain text view the tools use.
class GtkClipboardText final : public Clipboard {
public:
    explicit GtkClipboardText(std::shared_ptr<DesktopClipboard> desktop) : desktop_(std::move(desktop)) {}

    Result<std::optional<std::string>> read_text() override {
        auto content = desktop_->read();
        if (!content) return content.take_error();
        return std::move(content->text);
    }

    Result<void> write_text(std::string_view text) override { return desktop_->write(text, false); }

private:
    std::shared_ptr<DesktopClipboard> desktop_;
};

}  // namespace

std::shared_ptr<DesktopClipboard> make_gtk_desktop_clipboard(MainThread main_thread, std::function<bool()> on_main_thread,
                                                              std::chrono::milliseconds wait, Selection selection) {
    return std::make_shared<GtkDesktopClipboard>(std::move(main_thread), std::move(on_main_thread), wait, selection);
}

std::shared_ptr<Clipboard> make_gtk_clipboard(MainThread main_thread, std::chrono::milliseconds wait) {
    return std::make_shared<GtkClipboardText>(make_gtk_desktop_clipboard(std::move(main_thread), nullptr, wait));
}

}  // namespace talvo::platform::clipboard
