#include "accessible_window.hpp"

#include <atspi/atspi.h>

#include <functional>

namespace talvo::e2e {
namespace {

// A page's tree is a few hundred parts; this bounds a runaway one.
constexpr int kMostParts = 3000;

std::string take(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

void start_once() {
    static const bool started = [] {
        atspi_init();
        atspi_set_timeout(2000, 10000);
        return true;
    }();
    (void)started;
}

// Each part of the window in document order, until `visit` answers true.
void walk(const std::string& window_title, const std::function<bool(AtspiAccessible*)>& visit) {
    start_once();
    int budget = kMostParts;
    std::function<bool(AtspiAccessible*, int)> descend = [&](AtspiAccessible* node, int depth) {
        if (!node || depth > 60 || --budget < 0) return false;
        if (visit(node)) return true;
        const gint children = atspi_accessible_get_child_count(node, nullptr);
        for (gint i = 0; i < children; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
            const bool done = descend(child, depth + 1);
            if (child) g_object_unref(child);
            if (done) return true;
        }
        return false;
    };
    AtspiAccessible* desktop = atspi_get_desktop(0);
    bool done = false;
    for (gint a = 0; !done && a < atspi_accessible_get_child_count(desktop, nullptr); ++a) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
        if (!app) continue;
        for (gint w = 0; !done && w < atspi_accessible_get_child_count(app, nullptr); ++w) {
            AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
            if (!window) continue;
            if (take(atspi_accessible_get_name(window, nullptr)) == window_title) done = descend(window, 0);
            g_object_unref(window);
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
}

}  // namespace

std::vector<std::string> accessible_lines(const std::string& window_title) {
    std::vector<std::string> lines;
    walk(window_title, [&](AtspiAccessible* node) {
        if (auto name = take(atspi_accessible_get_name(node, nullptr)); !name.empty()) lines.push_back(name);
        if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
            const gint n = atspi_text_get_character_count(text, nullptr);
            if (n > 0) {
                if (auto shown = take(atspi_text_get_text(text, 0, n, nullptr)); !shown.empty()) lines.push_back(shown);
            }
            g_object_unref(text);
        }
        return false;
    });
    return lines;
}

std::optional<test::XGeometry> accessible_box(const std::string& window_title, const std::string& name,
                                              const std::string& role) {
    std::optional<test::XGeometry> box;
    walk(window_title, [&](AtspiAccessible* node) {
        if (take(atspi_accessible_get_name(node, nullptr)) != name) return false;
        if (!role.empty() && take(atspi_accessible_get_role_name(node, nullptr)) != role) return false;
        AtspiComponent* component = atspi_accessible_get_component_iface(node);
        if (!component) return false;
        if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
            if (r->width > 0 && r->height > 0)
                box = test::XGeometry{r->x, r->y, static_cast<unsigned>(r->width), static_cast<unsigned>(r->height)};
            g_free(r);
        }
        g_object_unref(component);
        return box.has_value();
    });
    return box;
}

bool between(const std::vector<std::string>& lines, const std::string& after, const std::string& text,
             const std::string& before) {
    const auto holds = [](const std::string& line, const std::string& part) {
        return line.find(part) != std::string::npos;
    };
    std::size_t i = 0;
    while (i < lines.size() && !holds(lines[i], after)) ++i;
    for (++i; i < lines.size() && (before.empty() || !holds(lines[i], before)); ++i) {
        if (holds(lines[i], text)) return true;
    }
    return false;
}

}  // namespace talvo::e2e
