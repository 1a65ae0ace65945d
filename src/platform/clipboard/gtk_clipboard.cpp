// CLIPBOARD through GTK. GTK is not thread-safe: every call is queued to
// the thread that runs its main loop, and the caller waits, bounded, for
// the answer. GTK answers a read once the clipboard's owner has (it may be
// another application), and keeps serving a text we wrote for as long as
// we own the clipboard.

#include <gtk/gtk.h>

#include <climits>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/clipboard/clipboard.hpp"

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

    std::optional<Result<T>> wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, limit, [&] { return value_.has_value(); });
        return std::move(value_);
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<Result<T>> value_;
};

IoError no_display() { return IoError::other("no display is open"); }

using TextAnswer = Answer<std::optional<std::string>>;

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
    const std::unique_ptr<std::shared_ptr<TextAnswer>> held(static_cast<std::shared_ptr<TextAnswer>*>(data));
    (*held)->set(text ? std::optional<std::string>(text) : std::nullopt);
}

GtkClipboard* clipboard_of_display() {
    GdkDisplay* display = gdk_display_get_default();
    return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

class GtkClipboardText final : public Clipboard {
public:
    GtkClipboardText(MainThread main_thread, std::chrono::milliseconds wait)
        : main_(std::move(main_thread)), wait_(wait) {}

    Result<std::optional<std::string>> read_text() override {
        auto answer = std::make_shared<TextAnswer>();
        const bool queued = main_([answer] {
            GtkClipboard* clipboard = clipboard_of_display();
            if (!clipboard) return answer->set(no_display());
            gtk_clipboard_request_text(clipboard, on_text, new std::shared_ptr<TextAnswer>(answer));
        });
        return settle(queued, *answer);
    }

    Result<void> write_text(std::string_view text) override {
        if (text.size() > static_cast<std::size_t>(INT_MAX)) return IoError::other("the text is too long for the clipboard");
        auto answer = std::make_shared<Answer<bool>>();
        const bool queued = main_([answer, text = std::string(text)] {
            GtkClipboard* clipboard = clipboard_of_display();
            if (!clipboard) return answer->set(no_display());
            gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
            answer->set(true);
        });
        auto done = settle(queued, *answer);
        if (!done) return done.take_error();
        return {};
    }

private:
    template <class T>
    Result<T> settle(bool queued, Answer<T>& answer) {
        if (!queued) return IoError::other("the desktop's main loop has ended");
        std::optional<Result<T>> got = answer.wait(wait_);
        if (!got) return IoError::other(fmt::format("the clipboard did not answer within {} ms", wait_.count()));
        return std::move(*got);
    }

    MainThread main_;
    std::chrono::milliseconds wait_;
};

}  // namespace

std::shared_ptr<Clipboard> make_gtk_clipboard(MainThread main_thread, std::chrono::milliseconds wait) {
    return std::make_shared<GtkClipboardText>(std::move(main_thread), wait);
}

}  // namespace talvo::platform::clipboard
