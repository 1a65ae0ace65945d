#pragma once
// The whole product on a private desktop, as a user meets it: run inside a
// desktop case (tests/support/desktop_case.hpp, with a window manager and a
// sound server), it adds an unlocked keyring holding the own service's key,
// a microphone fed silence in real time with synthetic speech spliced in on
// demand, a fake chat-completions service, a copy of the real executable
// beside the fake speech library (whose detector is the real one), and the
// tests' GTK application with its entry focused. Every helper it starts is
// stopped by its process id when it goes; when the test has failed by then,
// talvo's log, the fakes' logs and a screenshot are printed first.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/json_value.hpp"
#include "test_gtk_app_client.hpp"
#include "x_client.hpp"

namespace talvo::e2e {

using Micros = long long;  // on the monotonic clock, as the test application prints it

Micros now_us();

// What the recognizer hears as text and the service answers, per run.
inline constexpr const char* kSpoken = "Hello there, this is a test of dictation.";
inline constexpr const char* kRecognized = "hello there this is a test of dictation";
inline constexpr const char* kCleaned = "Hello there, this is a test of dictation.";
inline constexpr const char* kApiKey = "sk-e2e-own-service";

// The microphone: a thread writes 20 ms of audio at a time into the pipe
// source, paced by the clock, silence unless speech was spliced in.
class Microphone {
public:
    explicit Microphone(std::filesystem::path fifo);
    ~Microphone();
    bool running() const { return running_; }
    // Queues the samples; answers the count of samples written so far, after
    // which they start.
    std::uint64_t splice(const std::vector<std::int16_t>& samples);
    // Samples written into the pipe so far.
    std::uint64_t written() const { return written_; }

private:
    void run();
    std::filesystem::path fifo_;
    std::mutex m_;
    std::vector<std::int16_t> queued_;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// The fake chat-completions service (see e2e_desk.cpp): clean-up and judge
// requests answered with JSON, chat requests with an event stream.
struct ServiceRequest {
    std::string kind;  // "clean-up", "judge", "chat"
    Micros arrived = 0;
    Micros answered = 0;  // the last byte written
    std::string body;
};

class ChatService {
public:
    ChatService();
    ~ChatService();
    std::string base_url() const;
    // Clean-up answers wait while held.
    void hold_cleanups(bool held);
    // The clean-ups from now on answer this HTTP status with an error body
    // (0: they answer normally).
    void fail_cleanups(int status);
    // The cleaned text of the next clean-ups (kCleaned until set).
    void set_cleanup_answer(std::string text);
    // A chat reply stops after its first piece until released.
    void release_chat();
    void set_judge_words(std::vector<std::string> words);
    static std::vector<std::string> chat_pieces();
    // Answered requests, and how many have arrived (answered or not).
    std::vector<ServiceRequest> requests() const;
    std::size_t arrived() const;
    std::string log() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What a case changes of the desk's usual setup.
struct DeskOptions {
    // Edits the settings before talvo first reads them.
    std::function<void(json::Value&)> settings;
    // Added to talvo's environment.
    std::map<std::string, std::string> env;
    // Another build of talvo to run (a benchmark's reference); this build's when empty.
    std::string executable;
};

class Desk {
public:
    explicit Desk(DeskOptions options = {});
    ~Desk();

    // Everything came up; otherwise the test has failed already.
    bool ready() const { return ready_; }

    test::XClient& x() { return *x_; }
    test::TestGtkApp& app() { return *app_; }
    ChatService& service() { return *service_; }
    const std::filesystem::path& app_dir() const { return app_dir_; }

    // A push-to-talk turn: the chord's modifier and key down (XTest), the
    // speech spliced in once the microphone is being read, the keys released
    // once it has been played and a little silence after it (the modifier
    // only when not `keep_modifier`: the test lets Alt go itself). Answers
    // the monotonic time of the key's release, or none (the test has failed).
    // `before_release` runs once the speech has been played, the keys still
    // down.
    std::optional<Micros> hold_and_speak(const std::string& key, bool keep_modifier = false,
                                         const std::function<void()>& before_release = {});
    // Removes the microphone from the sound server, as a headset unplugged.
    bool unload_microphone();
    // How long the keys of the last turn were held.
    double last_hold_seconds() const { return last_hold_seconds_; }

    // talvo's log, and whether (and where) a line holding `needle` appears
    // after byte `from` within `limit`.
    std::string talvo_log() const;
    std::optional<std::size_t> wait_log(const std::string& needle, std::size_t from,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    std::size_t count_log(const std::string& needle) const;
    std::string sherpa_log() const;

    json::Value config() const;
    // The talvo process (its WebKit processes are its children).
    pid_t talvo_pid() const { return talvo_; }
    std::filesystem::path data_dir() const { return app_dir_ / "data"; }

    // The texts (names and text contents) of the talvo window with this title,
    // through the accessibility bus.
    std::string accessible_text(const std::string& window_title);

    // Both Control keys are up (XQueryKeymap).
    bool control_up();

private:
    bool start();
    void dump();

    DeskOptions options_;

    bool ready_ = false;
    double last_hold_seconds_ = 0;
    std::filesystem::path home_;
    std::filesystem::path app_dir_;
    std::filesystem::path bin_;
    pid_t keyring_ = -1;
    pid_t talvo_ = -1;
    std::vector<std::int16_t> speech_;
    std::unique_ptr<Microphone> mic_;
    std::unique_ptr<ChatService> service_;
    std::unique_ptr<test::XClient> x_;
    std::unique_ptr<test::TestGtkApp> app_;
};

// For the parent of a case: the processes, other than this one, whose
// environment carries `marker` (NAME=VALUE).
std::vector<pid_t> processes_with(const std::string& marker);

}  // namespace talvo::e2e
