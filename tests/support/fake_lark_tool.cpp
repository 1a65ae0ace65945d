#include "support/fake_lark_tool.hpp"

#include <fstream>
#include <sstream>

#include "base/utf8.hpp"
#include "config/json_value.hpp"
#include "config/json_writer.hpp"

namespace talvo::testing {

namespace fs = std::filesystem;

namespace {

std::string strings(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ",";
        json::append_quoted(out, items[i]);
    }
    return out + "]";
}

// A stream as text, or as byte values when it is not UTF-8 (JSON cannot carry it).
void append_stream(std::string& out, const char* name, const std::string& bytes) {
    out += "\"";
    out += name;
    if (valid_utf8(bytes)) {
        out += "\":";
        json::append_quoted(out, bytes);
        return;
    }
    out += "_bytes\":[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    out += "]";
}

std::string rule(const char* key, const std::vector<std::string>& args, const std::vector<FakeToolAnswer>& answers) {
    std::string out = "{\"";
    out += key;
    out += "\":" + strings(args) + ",\"answers\":[";
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto& a = answers[i];
        if (i) out += ",";
        out += "{\"exit\":" + std::to_string(a.exit) + ",";
        append_stream(out, "stdout", a.out);
        out += ",";
        append_stream(out, "stderr", a.err);
        out += ",\"delay_ms\":" + std::to_string(a.delay_ms) + ",\"linger_ms\":" + std::to_string(a.linger_ms);
        out += ",\"linger_group_file\":";
        json::append_quoted(out, a.linger_group_file.string());
        out += "}";
    }
    return out + "]}";
}

}  // namespace

FakeLarkTool::FakeLarkTool(fs::path dir, bool log_calls)
    : scenario_(dir / "scenario.json"), log_(dir / "calls.jsonl"), log_calls_(log_calls) {
    fs::create_directories(dir);
    save();
}

void FakeLarkTool::on(std::vector<std::string> args, std::vector<FakeToolAnswer> answers) {
    rules_.push_back(rule("argv", args, answers));
    save();
}

void FakeLarkTool::on_prefix(std::vector<std::string> prefix, std::vector<FakeToolAnswer> answers) {
    rules_.push_back(rule("prefix", prefix, answers));
    save();
}

void FakeLarkTool::save() const {
    std::string text = "{";
    if (log_calls_) {
        text += "\"log\":";
        json::append_quoted(text, log_.string());
        text += ",";
    }
    text += "\"rules\":[";
    for (const auto& r : rules_) text += r + ",";
    text += rule("argv", {"--version"}, {{0, "lark-cli version 1.0.0-fake\n", "", 0}}) + "]}";
    const fs::path tmp = scenario_.string() + ".tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    fs::rename(tmp, scenario_);
}

void FakeLarkTool::place(const fs::path& file) const {
    fs::create_directories(file.parent_path());
    std::error_code ec;
    fs::remove(file, ec);
    fs::create_symlink(program(), file);
}

std::string FakeLarkTool::environment_entry() const { return "FAKE_LARK_CLI_SCENARIO=" + scenario_.string(); }

std::vector<FakeToolCall> FakeLarkTool::calls() const {
    std::vector<FakeToolCall> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        auto v = json::parse_value(line);
        if (!v || !v->is_object()) continue;
        FakeToolCall call;
        call.argv0 = v->value("argv0", std::string());
        for (const auto& a : v->value("args", json::Value::array())) call.args.push_back(a.get<std::string>());
        out.push_back(std::move(call));
    }
    return out;
}

std::vector<std::vector<std::string>> FakeLarkTool::tool_runs() const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls()) {
        if (c.args != std::vector<std::string>{"--version"}) out.push_back(std::move(c.args));
    }
    return out;
}

fs::path FakeLarkTool::program() { return TALVO_FAKE_LARK_CLI; }

}  // namespace talvo::testing
