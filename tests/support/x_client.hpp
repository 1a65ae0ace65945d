#pragma once
// Another X client's view of the display ($DISPLAY): the windows talvo
// maps, their properties and shapes as the window manager and other
// applications see them, and a user's pointer and keys through XTest.
// Xlib's headers stay in the .cpp (their macros clash with others).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvo::test {

using XWindow = unsigned long;

struct XGeometry {
    int x = 0, y = 0;  // on the root window
    unsigned width = 0, height = 0;
    bool operator==(const XGeometry&) const = default;
};

class XClient {
public:
    // None when $DISPLAY cannot be opened.
    static std::unique_ptr<XClient> open();
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // The client window with this title (_NET_WM_NAME or WM_NAME), a
    // viewable one first; 0: none.
    XWindow find_window(const std::string& title);
    bool viewable(XWindow w);
    // Whether another client holds the pointer (a window manager moving a
    // window does until it has handled the release).
    bool pointer_grabbed();
    XGeometry geometry(XWindow w);
    // 32-bit properties by name: a CARDINAL, all of a property's values,
    // the atoms of a list.
    std::optional<long> cardinal(XWindow w, const std::string& property);
    std::vector<long> cardinals(XWindow w, const std::string& property);
    std::vector<std::string> atom_list(XWindow w, const std::string& property);
    // WM_HINTS' input field, when the hints carry one.
    std::optional<bool> input_hint(XWindow w);
    // WM_STATE's state: 1 normal, 3 iconic.
    std::optional<long> wm_state(XWindow w);
    // The rectangles of the window's input shape.
    int input_rectangles(XWindow w);
    // _NET_ACTIVE_WINDOW on the root.
    XWindow active_window();
    // The pixel at (x, y) of a viewable window as the window holds it
    // (0xAARRGGBB on a 32-bit window); none when it cannot be read.
    std::optional<std::uint32_t> pixel(XWindow w, int x, int y);
    // The window's depth in bits (32: it carries an alpha channel).
    int depth(XWindow w);

    // What a window manager's close button sends: WM_DELETE_WINDOW.
    void request_close(XWindow w);

    // A plain window of this client's own, mapped at (x, y).
    XWindow make_window(const std::string& title, int x, int y, unsigned width, unsigned height);

    // XTest, flushed at once.
    void move_pointer(int x, int y);
    void button(unsigned button, bool down);
    void click(int x, int y, unsigned button = 1);
    // By keysym name ("Return", "Escape", "a", "Control_L").
    void key(const std::string& keysym, bool down);
    void tap(const std::string& keysym);
    // ASCII text, with Shift where the key needs it.
    void type(const std::string& text);
    // A key by its code, and the code of a keysym (0: none).
    void key_code(int code, bool down);
    int keycode(const std::string& keysym);
    // Whether the key of this keysym is down now (XQueryKeymap).
    bool key_is_down(const std::string& keysym);
    // Keyboard mapping: a code that carries no keysym (0: none), and a
    // code made to carry only `keysym` ("" : nothing).
    int free_keycode();
    void remap(int code, const std::string& keysym);

    // Holds a chord as another application does: a passive grab of the key
    // with these modifiers ("Control", "Alt", "Shift", "Super") on the root
    // window, so its presses come to this client and nobody else can grab
    // it, until ungrab_key or the client goes. False: the server refused.
    bool grab_key(const std::string& keysym, const std::vector<std::string>& modifiers);
    void ungrab_key(const std::string& keysym, const std::vector<std::string>& modifiers);
    // Ends the connection of the client that made `w`, as the server does
    // when it goes away under that client.
    void kill_client(XWindow w);
    // The same by key code, for a key this client's keymap has not seen moved.
    bool grab_key_code(int code, const std::vector<std::string>& modifiers);
    void ungrab_key_code(int code, const std::vector<std::string>& modifiers);

private:
    XClient() = default;
    void* display_ = nullptr;
};

// Polls `done` every 20 ms until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace talvo::test
