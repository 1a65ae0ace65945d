/*
 * Drives an X display from a second Xlib connection: it reads window properties and geometry,
 * sends synthetic input through XTest and takes passive key grabs. A client starts in open(),
 * which registers its connection so that the process-wide error handler swallows X errors on it.
 * Failed requests then show up as empty results, or as a recorded error code that the grab code
 * reads back. Xlib buffers requests, so the methods that change something on the server end with
 * XSync, and their effect is in place before the test goes on. The registry of connections is
 * shared by all clients and guarded by one mutex.
 */
#include "x_client.hpp"

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

namespace talvo::test {
namespace {

// The header keeps the connection as a void pointer so that Xlib's types stay out of it; this cast
// is the way back.
Display* dpy(void* d) { return static_cast<Display*>(d); }

// Windows come and go while a test looks at them (a terminal starting up
// makes and drops several): an error on one of our connections is a window
// gone, not a reason for Xlib to end the test. Errors on other connections
// go to the handler that was there before.
std::mutex g_displays_mutex;
std::set<Display*> g_displays;
// An entry keeps the last error until something resets it, so it means something only to a caller
// that zeroes it just before its own request.
std::map<Display*, int> g_last_error;  // the error code, for a request that asks
XErrorHandler g_previous = nullptr;
// The handler belongs to the whole process, so it is installed once. A second installation would
// store on_error as its own predecessor, and an error on a foreign connection would then recurse
// without end.
bool g_installed = false;

// Xlib calls this on the thread that is reading from the connection, often inside XSync. No caller
// may therefore hold g_displays_mutex across an Xlib call that can deliver an error, or the thread
// would lock the mutex twice.
int on_error(Display* d, XErrorEvent* e) {
    {
        std::lock_guard lock(g_displays_mutex);
        if (g_displays.contains(d)) {
            g_last_error[d] = e->error_code;
            return 0;
        }
    }
    // The inner scope has released the lock by now, so the earlier handler runs without it.
    return g_previous ? g_previous(d, e) : 0;
}

// Combines the names into X's modifier bits: "Control" and "Shift" give 4 | 1 = 5. An unknown name
// adds nothing, and an empty list gives 0, a grab of the bare key. Alt and Super are taken to be
// Mod1 and Mod4, the usual assignment.
unsigned modifier_mask(const std::vector<std::string>& modifiers) {
    unsigned mask = 0;
    for (const auto& m : modifiers) {
        if (m == "Control") mask |= ControlMask;
        if (m == "Alt") mask |= Mod1Mask;
        if (m == "Shift") mask |= ShiftMask;
        if (m == "Super") mask |= Mod4Mask;
    }
    return mask;
}

// The length of 1024 counts 32-bit units, so at most 4096 bytes are read and a longer text is cut
// there. Data of another format than 8 bits is not text and gives nothing.
std::optional<std::string> text_property(Display* d, Window w, const char* name, Atom type) {
    Atom actual;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &n, &after,
                           &data) == Success &&
        data && format == 8) {
        out = std::string(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    return out;
}

// For format 32 Xlib hands out an array of C longs, even where a long has 64 bits, so the data
// must be read as long and not as a 32-bit type. The type is left open because properties such as
// WM_STATE carry a type of their own. A missing property and a vanished window both give an empty
// vector.
std::vector<long> long_property(Display* d, Window w, const std::string& name) {
    Atom actual;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name.c_str(), False), 0, 1024, False, AnyPropertyType, &actual,
                           &format, &n, &after, &data) == Success &&
        data && format == 32) {
        const long* values = reinterpret_cast<const long*>(data);
        out.assign(values, values + n);
    }
    if (data) XFree(data);
    return out;
}

// Walks the tree depth first and adds a parent before its children. Reparenting window managers
// put client windows inside frames, so looking at the root's direct children would not be enough.
void search(Display* d, Window w, const std::string& title, std::vector<Window>& found) {
    const auto net = text_property(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
    const auto plain = text_property(d, w, "WM_NAME", AnyPropertyType);
    if ((net && *net == title) || (plain && *plain == title)) found.push_back(w);
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    // The window may have gone since its parent listed it; its branch is then skipped and the
    // search carries on with the siblings.
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) search(d, children[i], title, found);
    if (children) XFree(children);
}

}  // namespace

std::unique_ptr<XClient> XClient::open() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    // The constructor is private, which std::make_unique could not reach.
    auto c = std::unique_ptr<XClient>(new XClient());
    c->display_ = d;
    std::lock_guard lock(g_displays_mutex);
    if (!g_installed) g_previous = XSetErrorHandler(on_error);
    g_installed = true;
    g_displays.insert(d);
    return c;
}

XClient::~XClient() {
    if (!display_) return;
    // The connection is still registered while it closes, because closing flushes pending requests
    // and their errors should be swallowed too. The mutex is taken afterwards, since on_error
    // needs it.
    XCloseDisplay(dpy(display_));
    std::lock_guard lock(g_displays_mutex);
    g_displays.erase(dpy(display_));
    g_last_error.erase(dpy(display_));
}

XWindow XClient::find_window(const std::string& title) {
    std::vector<Window> found;
    search(dpy(display_), DefaultRootWindow(dpy(display_)), title, found);
    // A toolkit's hidden helper windows may carry the program's name too.
    for (Window w : found) {
        if (viewable(w)) return w;
    }
    // With no viewable match the first one found is returned, so a test can also find a window
    // that is not mapped yet.
    return found.empty() ? 0 : found.front();
}

bool XClient::pointer_grabbed() {
    Display* d = dpy(display_);
    // X has no request that asks who holds the pointer, so this tries to take it and looks at the
    // answer. A grab that succeeds is given back at once, and the sync makes sure of that before
    // returning.
    const int r = XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                               None, CurrentTime);
    if (r == GrabSuccess) XUngrabPointer(d, CurrentTime);
    XSync(d, False);
    // Other refusals, such as a frozen pointer, do not count as held.
    return r == AlreadyGrabbed;
}

bool XClient::viewable(XWindow w) {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy(display_), w, &a) && a.map_state == IsViewable;
}

XGeometry XClient::geometry(XWindow w) {
    Display* d = dpy(display_);
    Window root;
    int x, y;
    unsigned width, height, border, depth;
    XGeometry g;
    // A window that is gone gives the all-zero geometry.
    if (!XGetGeometry(d, w, &root, &x, &y, &width, &height, &border, &depth)) return g;
    Window child;
    // XGetGeometry reports a position relative to the parent, which may be a window manager's
    // frame. Translating the window's own corner (0, 0) to the root gives its place on the screen.
    XTranslateCoordinates(d, w, root, 0, 0, &g.x, &g.y, &child);
    g.width = width;
    g.height = height;
    return g;
}

std::optional<long> XClient::cardinal(XWindow w, const std::string& property) {
    const auto v = long_property(dpy(display_), w, property);
    if (v.empty()) return std::nullopt;
    return v.front();
}

std::vector<long> XClient::cardinals(XWindow w, const std::string& property) {
    return long_property(dpy(display_), w, property);
}

std::vector<std::string> XClient::atom_list(XWindow w, const std::string& property) {
    std::vector<std::string> out;
    for (long a : long_property(dpy(display_), w, property)) {
        // An atom the server does not know gives a null name and is left out, so the result can be
        // shorter than the property.
        if (char* name = XGetAtomName(dpy(display_), static_cast<Atom>(a))) {
            out.emplace_back(name);
            XFree(name);
        }
    }
    return out;
}

std::optional<bool> XClient::input_hint(XWindow w) {
    XWMHints* hints = XGetWMHints(dpy(display_), w);
    if (!hints) return std::nullopt;
    std::optional<bool> out;
    // The input field has a meaning only when its flag is set; without the flag the answer stays
    // empty rather than false.
    if (hints->flags & InputHint) out = hints->input != 0;
    XFree(hints);
    return out;
}

std::optional<long> XClient::wm_state(XWindow w) { return cardinal(w, "WM_STATE"); }

// An empty input shape gives 0: such a window lets clicks through to what lies beneath it.
int XClient::input_rectangles(XWindow w) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy(display_), w, ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
    return count;
}

std::optional<std::uint32_t> XClient::pixel(XWindow w, int x, int y) {
    if (!viewable(w)) return std::nullopt;  // X answers BadMatch for an unmapped one
    XImage* image = XGetImage(dpy(display_), w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    const auto value = static_cast<std::uint32_t>(XGetPixel(image, 0, 0));
    XDestroyImage(image);
    return value;
}

int XClient::depth(XWindow w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy(display_), w, &a) ? a.depth : 0;
}

XWindow XClient::active_window() {
    const auto v = long_property(dpy(display_), DefaultRootWindow(dpy(display_)), "_NET_ACTIVE_WINDOW");
    return v.empty() ? 0 : static_cast<XWindow>(v.front());
}

void XClient::request_close(XWindow w) {
    Display* d = dpy(display_);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client has selected.
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
}

XWindow XClient::make_window(const std::string& title, int x, int y, unsigned width, unsigned height) {
    Display* d = dpy(display_);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, width, height, 0, 0, 0xffffff);
    XStoreName(d, w, title.c_str());
    XWMHints hints{};
    // The hint tells the window manager that this window takes keyboard focus.
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(d, w, &hints);
    XSizeHints size{};
    // Marks the position as chosen by the user and the program, which asks the window manager not
    // to place the window itself. This has to be set before mapping, when the placement is
    // decided.
    size.flags = USPosition | PPosition;
    size.x = x;
    size.y = y;
    XSetWMNormalHints(d, w, &size);
    XMapWindow(d, w);
    XSync(d, False);
    return w;
}

void XClient::move_pointer(int x, int y) {
    XTestFakeMotionEvent(dpy(display_), -1, x, y, CurrentTime);
    XSync(dpy(display_), False);
}

void XClient::button(unsigned b, bool down) {
    XTestFakeButtonEvent(dpy(display_), b, down ? True : False, CurrentTime);
    XSync(dpy(display_), False);
}

void XClient::click(int x, int y, unsigned b) {
    move_pointer(x, y);
    button(b, true);
    button(b, false);
}

void XClient::key(const std::string& keysym, bool down) {
    Display* d = dpy(display_);
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    XSync(d, False);
}

void XClient::tap(const std::string& keysym) {
    key(keysym, true);
    key(keysym, false);
}

void XClient::type(const std::string& text) {
    Display* d = dpy(display_);
    for (char c : text) {
        // Keysyms of printable ASCII characters equal their character codes. The step through
        // unsigned char keeps a byte above 127 from becoming a negative number.
        const KeySym sym = c == ' ' ? XK_space : static_cast<KeySym>(static_cast<unsigned char>(c));
        const KeyCode code = XKeysymToKeycode(d, sym);
        // Shift is needed when the key's unshifted symbol is not the wanted one. For 'A' on a US
        // layout the key is found, but its first level holds 'a', so Shift goes down around the
        // tap.
        const bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
        if (shift) key("Shift_L", true);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XSync(d, False);
        if (shift) key("Shift_L", false);
    }
}

void XClient::key_code(int code, bool down) {
    Display* d = dpy(display_);
    XTestFakeKeyEvent(d, static_cast<unsigned>(code), down ? True : False, CurrentTime);
    XSync(d, False);
}

int XClient::keycode(const std::string& keysym) {
    return XKeysymToKeycode(dpy(display_), XStringToKeysym(keysym.c_str()));
}

bool XClient::key_is_down(const std::string& keysym) {
    Display* d = dpy(display_);
    char keys[32] = {};
    XQueryKeymap(d, keys);
    const int code = keycode(keysym);
    // The server's answer holds one bit per key code, 256 in 32 bytes: code 50 is bit 2 of byte 6.
    // Code 0 means that no key carries the keysym.
    return code > 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

int XClient::free_keycode() {
    Display* d = dpy(display_);
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    int found = 0;
    for (int code = max; code >= min && !found; --code) {
        bool empty = true;
        // The table has `per` symbols for each code, starting at the lowest code. With min 8 and
        // per 7, code 10 has entries 14 to 20, and the code is free if all of them are NoSymbol.
        for (int i = 0; i < per; ++i) empty = empty && syms[(code - min) * per + i] == NoSymbol;
        if (empty) found = code;
    }
    XFree(syms);
    return found;
}

void XClient::remap(int code, const std::string& keysym) {
    Display* d = dpy(display_);
    KeySym sym = keysym.empty() ? NoSymbol : XStringToKeysym(keysym.c_str());
    XChangeKeyboardMapping(d, code, 1, &sym, 1);
    XSync(d, False);
}

bool XClient::grab_key(const std::string& keysym, const std::vector<std::string>& modifiers) {
    return grab_key_code(keycode(keysym), modifiers);
}

void XClient::ungrab_key(const std::string& keysym, const std::vector<std::string>& modifiers) {
    ungrab_key_code(keycode(keysym), modifiers);
}

void XClient::kill_client(XWindow w) {
    Display* d = dpy(display_);
    XKillClient(d, w);
    XSync(d, False);
}

bool XClient::grab_key_code(int code, const std::vector<std::string>& modifiers) {
    Display* d = dpy(display_);
    // Errors of earlier requests are collected before the slate is wiped; otherwise one of them
    // could arrive later and look like a refused grab.
    XSync(d, False);
    {
        std::lock_guard lock(g_displays_mutex);
        g_last_error[d] = 0;
    }
    XGrabKey(d, code, modifier_mask(modifiers), DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    // XGrabKey has no reply. A refusal, BadAccess when another client has the chord, arrives as an
    // error, and this sync waits until it has been recorded. The lock is taken only after it
    // because on_error takes the same one.
    XSync(d, False);
    std::lock_guard lock(g_displays_mutex);
    return g_last_error[d] == 0;
}

void XClient::ungrab_key_code(int code, const std::vector<std::string>& modifiers) {
    Display* d = dpy(display_);
    XUngrabKey(d, code, modifier_mask(modifiers), DefaultRootWindow(d));
    XSync(d, False);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is tested before the clock, so it runs at least once even with a limit of
        // zero, and once more after the last sleep.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace talvo::test
