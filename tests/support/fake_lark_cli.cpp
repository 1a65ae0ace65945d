// A stand-in for Feishu's command-line tool. It answers from the scenario
// file named by FAKE_LARK_CLI_SCENARIO:
//
//   {"log": "/path/calls.jsonl",
//    "rules": [{"argv": ["--version"], "answers": [{"stdout": "1.0.0\n"}]},
//              {"prefix": ["api", "GET"], "answers": [{"exit": 1, "stderr": "no", "delay_ms": 50}, {...}]}]}
//
// The first rule whose argv equals the arguments, or whose prefix starts
// them, answers: its n-th matching run gets answers[n] (the last repeats),
// with exit code (0), standard output and error (empty; "stdout_bytes" and
// "stderr_bytes", lists of byte values, give bytes that are not UTF-8) and
// a delay (0); "linger_ms" leaves a child holding both streams that long
// after the tool exits, and the tool notes its process group (the child's too) in
// "linger_group_file" if given.
// Every run first appends one line {"argv0": …, "args": [...], "rule": i}
// to the log (rule -1: none matched; the run then exits 2), under a lock,
// so concurrent runs count their steps correctly.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/json_value.hpp"
#include "config/json_writer.hpp"

namespace {

using talvo::json::Value;

void write_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

int die(const std::string& why) {
    write_all(2, "fake lark-cli: " + why + "\n");
    return 2;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream's text, or its byte list when the answer gives one.
std::string stream(const Value& answer, const std::string& name) {
    if (answer.contains(name + "_bytes")) {
        std::string out;
        for (const auto& b : answer[name + "_bytes"]) out.push_back(static_cast<char>(b.get<int>()));
        return out;
    }
    return answer.value(name, std::string());
}

bool matches(const Value& rule, const std::vector<std::string>& args) {
    const bool exact = rule.contains("argv");
    const Value& want = exact ? rule["argv"] : rule.value("prefix", Value::array());
    if (!want.is_array() || want.size() > args.size() || (exact && want.size() != args.size())) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (!want[i].is_string() || want[i].get<std::string>() != args[i]) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* scenario_path = std::getenv("FAKE_LARK_CLI_SCENARIO");
    if (!scenario_path) return die("FAKE_LARK_CLI_SCENARIO is not set");
    auto scenario = talvo::json::parse_value(read_file(scenario_path));
    if (!scenario || !scenario->is_object()) return die("the scenario is not a JSON object");

    std::vector<std::string> args(argv + 1, argv + argc);
    int rule_index = -1;
    const Value rules = scenario->value("rules", Value::array());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (matches(rules[i], args)) {
            rule_index = static_cast<int>(i);
            break;
        }
    }

    // Log the run and count the earlier runs of the same rule.
    std::size_t step = 0;
    if (scenario->contains("log") && (*scenario)["log"].is_string()) {
        const std::string log_path = (*scenario)["log"].get<std::string>();
        const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return die("cannot open the call log");
        ::flock(fd, LOCK_EX);
        std::istringstream earlier(read_file(log_path));
        for (std::string line; std::getline(earlier, line);) {
            auto entry = talvo::json::parse_value(line);
            if (entry && entry->is_object() && entry->value("rule", -2) == rule_index) ++step;
        }
        std::string line = R"({"argv0":)";
        talvo::json::append_quoted(line, argc > 0 ? argv[0] : "");
        line += R"(,"args":[)";
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (i) line += ",";
            talvo::json::append_quoted(line, args[i]);
        }
        line += "],\"rule\":" + std::to_string(rule_index) + "}\n";
        write_all(fd, line);
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }

    if (rule_index < 0) {
        std::string joined;
        for (const auto& a : args) joined += " " + a;
        return die("no rule for:" + joined);
    }
    const Value answers = rules[static_cast<std::size_t>(rule_index)].value("answers", Value::array());
    if (answers.empty()) return 0;
    const Value& answer = answers[std::min(step, answers.size() - 1)];
    if (const int delay = answer.value("delay_ms", 0); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    write_all(1, stream(answer, "stdout"));
    write_all(2, stream(answer, "stderr"));
    if (const int linger = answer.value("linger_ms", 0); linger > 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(linger));
            ::_exit(0);
        }
        // Noted before the tool exits, so it is there once the run is over.
        if (const std::string group_file = answer.value("linger_group_file", std::string()); child > 0 && !group_file.empty()) {
            std::ofstream(group_file) << ::getpgrp();
        }
    }
    return answer.value("exit", 0);
}
