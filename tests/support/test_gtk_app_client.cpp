#include "test_gtk_app_client.hpp"
#include "test_gtk_app_wire.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace talvo::test {

#ifndef TALVO_TEST_GTK_APP
#error "TALVO_TEST_GTK_APP names the test application"
#endif

std::unique_ptr<TestGtkApp> TestGtkApp::start(const std::map<std::string, std::string>& env,
                                              std::chrono::milliseconds limit) {
    int in[2], out[2];
    if (pipe(in) != 0) return nullptr;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return nullptr;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        execl(TALVO_TEST_GTK_APP, TALVO_TEST_GTK_APP, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::unique_ptr<TestGtkApp> app(new TestGtkApp);
    app->pid_ = pid;
    app->to_app_ = in[1];
    app->from_app_ = out[0];
    if (pid < 0) return nullptr;
    app->reader_ = std::thread([a = app.get()] { a->read_lines(); });
    std::unique_lock lock(app->m_);
    if (!app->cv_.wait_for(lock, limit, [&] { return app->ready_.has_value() || app->closed_; }) || !app->ready_) {
        return nullptr;
    }
    app->window_id_ = *app->ready_;
    return app;
}

TestGtkApp::~TestGtkApp() {
    if (to_app_ >= 0) close(to_app_);  // end of input ends the application
    if (pid_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (reader_.joinable()) reader_.join();
    if (from_app_ >= 0) close(from_app_);
}

void TestGtkApp::read_lines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(from_app_, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            std::lock_guard lock(m_);
            if (line.starts_with("ready ")) {
                ready_ = std::stoul(line.substr(6));
            } else if (line.starts_with("changed ")) {
                const auto a = line.find(' ', 8);
                const auto b = line.find(' ', a + 1);
                changes_.push_back({line.substr(8, a - 8), std::stoll(line.substr(a + 1, b - a - 1)),
                                    unescape(b == std::string::npos ? "" : line.substr(b + 1))});
            } else {
                replies_.push_back(std::move(line));
            }
            cv_.notify_all();
        }
    }
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
}

std::optional<std::string> TestGtkApp::command(const std::string& line, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    const std::size_t seen = replies_.size();
    const std::string sent = line + "\n";
    lock.unlock();
    if (write(to_app_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return std::nullopt;
    lock.lock();
    if (!cv_.wait_for(lock, limit, [&] { return replies_.size() > seen || closed_; }) || replies_.size() <= seen) {
        return std::nullopt;
    }
    return replies_[seen];
}

std::optional<std::string> TestGtkApp::text(const std::string& widget) {
    auto reply = command("print " + widget);
    const std::string prefix = "text " + widget + " ";
    if (!reply || !reply->starts_with(prefix)) return std::nullopt;
    return unescape(reply->size() > prefix.size() ? reply->substr(prefix.size()) : "");
}

bool TestGtkApp::active() { return command("active") == "active yes"; }

std::vector<TestGtkApp::Change> TestGtkApp::changes() {
    std::lock_guard lock(m_);
    return changes_;
}

std::optional<TestGtkApp::Change> TestGtkApp::wait_change(const std::function<bool(const Change&)>& match,
                                                          std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    std::optional<Change> found;
    cv_.wait_for(lock, limit, [&] {
        for (const auto& c : changes_) {
            if (match(c)) {
                found = c;
                return true;
            }
        }
        return closed_;
    });
    return found;
}

std::string TestGtkApp::escape(const std::string& in) { return gtk_app_wire::escape(in); }

std::string TestGtkApp::unescape(const std::string& in) { return gtk_app_wire::unescape(in); }

}  // namespace talvo::test
