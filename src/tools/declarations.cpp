/*
 * Keeps one constant table that ties each tool's name and wording to a schema builder and an
 * approval flag, and hands it out whole or one entry at a time by name. The table holds function
 * pointers, not finished schemas, so each call of a builder makes a new JSON value that belongs to
 * the caller. All builders but the clipboard reader's go through the two helpers at the top. The
 * table has static storage, so the references and spans given out stay valid while the program
 * runs, which DeclaredTool needs because it keeps only a reference.
 */
#include "tools/declarations.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

namespace talvo {
namespace {

using Property = std::pair<std::string_view, json::Value>;

json::Value text_property(std::string_view description) {
    return json::Value{{"description", std::string(description)}, {"type", "string"}};
}

// An object schema. Values are built objects, so their keys come out sorted
// whatever the order here; `required` keeps the order given.
json::Value object_schema(std::initializer_list<Property> properties, std::initializer_list<std::string_view> required) {
    // Starting from an explicit object and array means an empty list still gives {} or [].
    json::Value props = json::Value::object();
    // Elements of an initializer list are const, so each schema is copied here, even one moved
    // into the list. A name given twice keeps the later schema.
    for (const auto& [name, schema] : properties) props[std::string(name)] = schema;
    json::Value names = json::Value::array();
    // Each name must also be a key of `properties`; the two lists are not compared.
    for (std::string_view name : required) names.push_back(std::string(name));
    // For read_file this gives {"properties":{"path":{...}},"required":["path"],"type":"object"}.
    return json::Value{{"properties", std::move(props)}, {"required", std::move(names)}, {"type", "object"}};
}

// `working_dir` stays out of the required list, so a call may omit it. This tool asks for
// approval, and execute_tool_call turns down such a call when undeclared_argument finds a
// parameter in it, so any argument the tool reads belongs in this list.
json::Value run_command_schema() {
    return object_schema({{"command", text_property("The shell command to execute")},
                          {"working_dir", text_property("Optional working directory for the command")}},
                         {"command"});
}

json::Value list_directory_schema() {
    return object_schema({{"path", text_property("Absolute path of the directory to list")}}, {"path"});
}

json::Value read_file_schema() { return object_schema({{"path", text_property("Absolute path to the file")}}, {"path"}); }

// Both must be present, but an empty `content` still satisfies `required`.
json::Value write_file_schema() {
    return object_schema({{"path", text_property("Absolute path for the file to write")},
                          {"content", text_property("Text content to write to the file")}},
                         {"path", "content"});
}

// The keys sort as destination, source, while `required` stays source, destination.
json::Value move_path_schema() {
    return object_schema({{"source", text_property("Absolute path of the source file/directory")},
                          {"destination", text_property("Absolute path of the destination")}},
                         {"source", "destination"});
}

json::Value delete_path_schema() { return object_schema({{"path", text_property("Absolute path to delete")}}, {"path"}); }

json::Value open_url_schema() {
    return object_schema({{"url", text_property("The URL to open. Can be a full URL (https://example.com) or a domain "
                                                "name (example.com). If no scheme is provided, https:// is assumed.")}},
                         {"url"});
}

json::Value open_app_schema() {
    return object_schema({{"name", text_property("Application name or path to launch")}}, {"name"});
}

// The one tool without arguments has no `required` list at all.
json::Value get_clipboard_schema() {
    // object_schema would add an empty `required` array, so the object is built directly.
    return json::Value{{"properties", json::Value::object()}, {"type", "object"}};
}

json::Value set_clipboard_schema() {
    return object_schema({{"text", text_property("The text to copy to the clipboard")}}, {"text"});
}

json::Value web_search_schema() {
    // In JSON Schema `default` is only an annotation, and the limit of 10 stands in the
    // description alone: the schema itself neither fills in 5 nor rejects 11.
    json::Value max_results{{"default", 5},
                            {"description", "Maximum number of results (default: 5, max: 10)"},
                            {"type", "integer"}};
    return object_schema({{"query", text_property("The search query")}, {"max_results", std::move(max_results)}},
                         {"query"});
}

json::Value web_fetch_schema() {
    return object_schema({{"url", text_property("The URL of the web page to fetch")}}, {"url"});
}

json::Value memory_set_core_schema() {
    return object_schema({{"content", text_property("The fact to remember (e.g. '用户使用 Windows 11 操作系统')")}},
                         {"content"});
}

json::Value memory_save_schema() {
    json::Value category = text_property("Memory category");
    // Narrows the plain string to three values. The memory_save description in the table explains
    // the same three, so change both together.
    category["enum"] = json::Value::array({"episode", "fact", "reference"});
    return object_schema({{"category", std::move(category)},
                          {"title", text_property("Short title for the index (≤80 chars)")},
                          {"content", text_property("Full memory content")}},
                         {"category", "title", "content"});
}

json::Value memory_recall_schema() {
    return object_schema({{"id", text_property("The memory ID (e.g. 'ext_a3f2')")}}, {"id"});
}

json::Value memory_forget_schema() {
    return object_schema({{"id", text_property("The memory ID to delete (e.g. 'core_01' or 'ext_a3f2')")}}, {"id"});
}

// Fields run name, description, builder, approval flag, and the order of entries is the order
// handed out. Keep the 16 in step with the entries: with fewer, the rest would have an empty name
// and a null builder. A false flag does not rule out a card, since execute_tool_call may still ask
// because of local text or the tool's own card_for.
constexpr std::array<ToolDeclaration, 16> kBuiltinTools = {{
    {"run_command",
     "Execute a shell command and return its stdout/stderr output. Use for system tasks like checking processes, "
     "installing packages, or running scripts.",
     run_command_schema, true},
    {"list_directory",
     "List files and subdirectories in a given directory path. Returns names with type indicators (file/dir).",
     list_directory_schema, false},
    {"read_file", "Read the text content of a file. Limited to 100KB to avoid excessive output.", read_file_schema,
     false},
    {"write_file", "Create or overwrite a file with the given text content.", write_file_schema, true},
    {"move_path", "Move or rename a file or directory.", move_path_schema, true},
    {"delete_path", "Delete a file or directory (recursively for directories).", delete_path_schema, true},
    {"open_url",
     "Open a website/URL in the user's default web browser. Use this for websites like baidu.com, github.com, etc. "
     "Do NOT use this for desktop applications like WeChat, VS Code — use open_app instead. Accepts full URLs or "
     "site names which will be resolved to URLs.",
     open_url_schema, false},
    {"open_app",
     "Launch a desktop application by name. Use this for native/installed apps like WeChat, VS Code, Terminal, "
     "Finder, etc. Do NOT use this for websites — use open_url instead. On macOS use the app name (e.g. 'Safari', "
     "'WeChat'), on Windows use the executable name (e.g. 'notepad'), on Linux use the command name (e.g. "
     "'firefox', 'wechat').",
     open_app_schema, false},
    {"get_clipboard", "Read the current text content from the system clipboard.", get_clipboard_schema, false},
    {"set_clipboard", "Write text content to the system clipboard.", set_clipboard_schema, false},
    {"web_search",
     "Search the web for external information. Use this when you need up-to-date facts, news, or information not in "
     "your training data. Returns a list of search results with titles, URLs, and content snippets.",
     web_search_schema, false},
    {"web_fetch",
     "Fetch and read the full text content of a web page by URL. Use this after web_search when you need to read a "
     "specific result in detail.",
     web_fetch_schema, false},
    {"memory_set_core",
     "Save a core memory (always injected into every conversation). Use for fundamental user facts like OS, "
     "language, role. Max 20 entries.",
     memory_set_core_schema, false},
    {"memory_save",
     "Save an extended memory entry. Categories: 'episode' (conversation summary), 'fact' (user-specific "
     "knowledge), 'reference' (pointers to resources).",
     memory_save_schema, false},
    {"memory_recall", "Recall the full content of an extended memory by its ID.", memory_recall_schema, false},
    {"memory_forget", "Delete a memory entry by its ID (works for both core and extended memories).",
     memory_forget_schema, false},
}};

}  // namespace

std::span<const ToolDeclaration> builtin_tool_declarations() { return kBuiltinTools; }

const ToolDeclaration& builtin_tool_declaration(std::string_view name) {
    for (const ToolDeclaration& d : kBuiltinTools) {
        // The match is exact and case-sensitive: "web_fetch" is found at index 11, "Web_Fetch"
        // nowhere.
        if (d.name == name) return d;
    }
    // Only the fixed start-up code asks, with names from the table.
    std::fprintf(stderr, "no built-in tool named %.*s\n", static_cast<int>(name.size()), name.data());
    // A reference cannot express "not found", so an unknown name ends the process after the
    // message is written.
    std::abort();
}

}  // namespace talvo
