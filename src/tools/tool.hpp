#pragma once
// The contract of an agent tool and the registry that maps tool names to
// tools. The registry is filled once while the application state is built
// and only read afterwards, so it is shared between tasks without a lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/json_value.hpp"
#include "polish/chat_records.hpp"
#include "runtime/task.hpp"

namespace talvo {

// What one run of a tool yields: its output text, or the text of its failure.
class ToolOutcome {
public:
    static ToolOutcome success(std::string output) { return ToolOutcome(true, std::move(output)); }
    static ToolOutcome failure(std::string error) { return ToolOutcome(false, std::move(error)); }

    bool ok() const { return ok_; }
    // The output on success, the error text on failure.
    const std::string& text() const { return text_; }

    bool operator==(const ToolOutcome&) const = default;

private:
    ToolOutcome(bool ok, std::string text) : ok_(ok), text_(std::move(text)) {}
    bool ok_;
    std::string text_;
};

// The card of a call that its tool runs without one otherwise: why it asks
// this time, and what it shows of the call.
struct CallCard {
    std::string reason;
    std::string summary;
};

// An agent tool. Tools are immutable and shared, so every operation must be
// safe to call from several threads at once; a tool keeps no per-call state.
class Tool {
public:
    virtual ~Tool() = default;

    // The name the model calls it by; snake_case, unique in the registry.
    virtual std::string_view name() const = 0;
    virtual std::string_view description() const = 0;
    // The JSON Schema of the argument object.
    virtual json::Value parameters() const = 0;
    // Whether the user must approve each call before it runs.
    virtual bool requires_confirmation() const { return false; }
    // For a tool that runs without a card: the card this call asks with all
    // the same, judged from what it would do, or none. Never fails.
    virtual runtime::Task<std::optional<CallCard>> card_for(const json::Value& args) const;
    // Runs one call with the arguments as the model sent them (any JSON
    // value; not checked against the schema beforehand). Every failure comes
    // back as a failure text, never as an exception. The work borrows the
    // tool, may run on any worker thread, and may be cancelled at any of its
    // waits; its outcome is then dropped.
    virtual runtime::Task<ToolOutcome> execute(json::Value args) const = 0;

    // The tool as offered to the model.
    ToolDefinition definition() const;
};

// The text of the string member `key` when `args` is an object that has one;
// null for a missing member, one of another JSON type, or arguments that are
// not an object.
const std::string* string_argument(const json::Value& args, std::string_view key);

// A path as a file tool takes it: a leading "~" alone or "~/" names the home
// folder ($HOME when absolute, else the account's), as a model that writes
// it means; any other path as written. Nothing for a "~" path when no home
// folder is known.
std::optional<std::string> home_expanded_path(const std::string& path);
inline constexpr const char* kNoHomeFolderText = "the home folder for ~ is not known";

// A relative path taken from the working folder as the system would take
// it, written whole ("." is the folder itself, "./x" is x in it); an
// absolute or empty path as written. What a card shows is then what the
// tool acts on, whichever folder talvo was started in. Nothing when the
// working folder is not known.
std::optional<std::string> absolute_path(const std::string& path);
inline constexpr const char* kNoWorkingFolderText = "the working folder is not known";

// The path a file tool acts on: home_expanded_path, then absolute_path.
// Nothing when a folder it needs is not known.
std::optional<std::string> acting_path(const std::string& path);

// The most of a tool's answer that goes back to the model, which is sent
// again with every later round.
inline constexpr std::size_t kLongestResultBytes = 100 * 1024;

// `text` whole when it fits kLongestResultBytes, else its first bytes up
// to a whole character and a line saying how much was cut.
std::string bounded_result(std::string text);

// The first member of `args` that the tool's argument schema does not name;
// none when every member is named or `args` is not an object. Tools ignore
// such members, so a call that carries one shows the user something else
// than what runs.
std::optional<std::string> undeclared_argument(const Tool& tool, const json::Value& args);

// Why an address may not be handed on, or none: it holds a control
// character, which address parsers drop (tab, CR and LF, anywhere) or act
// on. A NUL gives the text every tool gives it.
std::optional<std::string> address_refusal(std::string_view address);

class ToolRegistry {
public:
    // Stores the tool under its name. A name registered already ends the
    // program with "duplicate tool registration: {name}".
    void register_tool(std::unique_ptr<Tool> tool);

    // The tool of exactly this name (byte for byte), or null.
    std::shared_ptr<const Tool> get(std::string_view name) const;

    // One definition per tool, sorted by name.
    std::vector<ToolDefinition> definitions() const;

private:
    std::unordered_map<std::string, std::shared_ptr<const Tool>> tools_;
};

}  // namespace talvo
