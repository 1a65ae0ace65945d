/*
 * Puts a talvo process through a whole desktop session for a test: synthetic speech, a keyring, a
 * paced microphone, a fake chat service, X key presses and a focused GTK entry. Desk::start brings
 * these up in dependency order and starts talvo only once its key, audio source and config.json
 * are in place. A dictation then runs through hold_and_speak, which presses the hotkey, queues the
 * speech on the Microphone thread and waits by sample count. ChatService answers talvo's requests
 * from state that the test changes under one mutex. Results are read back from logs, the saved
 * config and the accessibility bus.
 */
#include "e2e_desk.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "config/credential_store.hpp"
#include "config/store.hpp"
#include "desktop_case.hpp"
#include "platform/credentials/credential_entry.hpp"
#include "process_group.hpp"
#include "support/fake_chat_server.hpp"
#include "support/loopback_server.hpp"

namespace talvo::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::spawn_process;
using test::stop_process;
using test::wait_process;
using test::wait_until;

namespace {

// Samples per second, mono. The sox call in Desk::start spells out the same 16000, so the two must
// change together.
constexpr int kRate = 16000;
constexpr auto kChunk = 20ms;
// 16000 / 50 = 320 samples, which is 20 ms and so must follow kChunk. As 16-bit samples that is
// 640 bytes, so a 4096-byte pipe takes at most six whole chunks, about 120 ms of sound.
constexpr std::size_t kChunkSamples = kRate / 50;
// Silence after the speech before the keys go up: the capture's own
// buffering must pass the speech's end on to the recognizer.
constexpr std::size_t kTrailingSamples = kRate * 3 / 10;
// Start-up of talvo's six pages on a loaded two-core machine.
constexpr auto kTalvoStartLimit = 90s;
// Bounds one helper run, and also the waits for the pipe, the keyring and the focus.
constexpr auto kHelperLimit = 20s;

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

// Runs a helper program to its end; its exit status, or -1.
int run_helper(const std::vector<std::string>& argv, const fs::path& log) {
    const pid_t pid = spawn_process(argv, {}, log);
    const auto status = wait_process(pid, kHelperLimit);
    // No status means the time limit passed; the helper is stopped here so that it does not
    // outlive the call.
    if (!status) {
        stop_process(pid);
        return -1;
    }
    return *status;
}

// Takes the bytes as 16-bit samples in the machine's own byte order. The division drops an odd
// last byte, and an empty file gives an empty vector.
std::vector<std::int16_t> read_samples(const fs::path& raw) {
    const std::string bytes = read_file(raw);
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// The process id that owns a bus name on the session bus, or -1.
pid_t bus_name_owner_pid(const char* name) {
    // The session connection is shared within the process; this takes one reference, given back at
    // the end.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return -1;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                              g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    pid_t pid = -1;
    // There is no reply when the call fails, for instance while nobody owns the name yet. The
    // result then stays -1, which lets a caller poll until it is positive.
    if (r) {
        guint32 p = 0;
        g_variant_get(r, "(u)", &p);
        pid = static_cast<pid_t>(p);
        g_variant_unref(r);
    }
    g_object_unref(bus);
    return pid;
}

// Signal 0 delivers nothing and only checks that the process exists; EPERM means it does but
// belongs to someone else. The test for a positive pid matters because kill() reads 0 and negative
// numbers as process groups.
bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// A process that is not our child: asked to end, then ended.
void end_foreign(pid_t pid) {
    // The lookup's -1 must not reach kill(), where it would address every process the test may
    // signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Only a parent can wait for a process, so its end is polled for; SIGKILL follows after five
    // seconds.
    if (!wait_until([&] { return !process_alive(pid); }, 5s)) ::kill(pid, SIGKILL);
}

}  // namespace

// Microseconds on the steady clock, which never jumps back. The values have no calendar meaning
// and serve for differences and ordering, such as a key release against a request's arrival.
Micros now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- Microphone -------------------------------------------------------------

Microphone::Microphone(fs::path fifo) : fifo_(std::move(fifo)) {
    thread_ = std::thread([this] { run(); });
    // Returns once run() has either opened the pipe or given up, so running() is meaningful right
    // after construction.
    wait_until([&] { return running_.load() || stop_.load(); }, kHelperLimit);
}

Microphone::~Microphone() {
    // Must be set before the join, since run() leaves its loop only on this flag or a write error.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// Queues samples behind whatever is still waiting and returns their start as a position in the
// count that written_ keeps. With 32000 written and an empty queue the result is 32000, and one
// second of speech ends at 48000.
std::uint64_t Microphone::splice(const std::vector<std::int16_t>& samples) {
    std::lock_guard lock(m_);
    const std::uint64_t at = written_ + queued_.size();
    queued_.insert(queued_.end(), samples.begin(), samples.end());
    return at;
}

void Microphone::run() {
    // Non-blocking, so a daemon that stops reading cannot hold the test; a
    // pipe of one page, so little audio waits in it for a recording to open.
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // A non-blocking open for writing fails when no process has the pipe open for reading. Setting
    // stop_ ends the constructor's wait at once instead of after its full limit.
    if (fd < 0) {
        stop_ = true;
        return;
    }
    ::fcntl(fd, F_SETPIPE_SZ, 4096);
    running_ = true;
    std::vector<std::int16_t> chunk(kChunkSamples);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
        {
            std::lock_guard lock(m_);
            // With 100 samples queued, n is 100 and the other 220 of the chunk stay zero. An empty
            // queue therefore yields plain silence, and the source keeps running between speeches.
            const std::size_t n = std::min(queued_.size(), chunk.size());
            std::fill(chunk.begin(), chunk.end(), 0);
            std::copy(queued_.begin(), queued_.begin() + static_cast<long>(n), chunk.begin());
            queued_.erase(queued_.begin(), queued_.begin() + static_cast<long>(n));
        }
        // Like a sound card nobody records from, a chunk the daemon does not
        // take is lost (a write of less than PIPE_BUF is all or nothing).
        const ssize_t w = ::write(fd, chunk.data(), chunk.size() * 2);
        // A full pipe or an interrupted call costs just this chunk. Any other error ends the
        // thread, and written_ then stands still.
        if (w < 0 && errno != EAGAIN && errno != EINTR) break;
        // Counts lost chunks too: it measures the sound offered so far, not the sound the daemon
        // took.
        written_ += chunk.size();
        // Paced by the clock, as a sound card delivers. Time a busy machine
        // took from this thread is not made up in a burst: that would hand a
        // recording more audio than the time it was open.
        next = std::max(next + kChunk, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(next);
    }
    ::close(fd);
    running_ = false;
}

// ---- The chat-completions service -------------------------------------------

struct ChatService::Impl {
    // Guards the fields below it, apart from server, between the request handlers and the test's
    // own calls. It is not recursive, so handle() must have released it before calling note().
    std::mutex m;
    // While true, clean-up requests wait in handle() without an answer.
    bool held = false;
    // Zero answers clean-ups normally; any other value is sent as the HTTP status of an error
    // reply.
    int cleanup_status = 0;
    std::string cleaned = kCleaned;
    // Starts true, so a streamed reply stops after its first piece until release_chat(). Nothing
    // sets it back, so later chats run straight through.
    bool chat_held = true;
    // Counted on entry, whereas requests grows only when a request is finished. A held clean-up
    // therefore shows here first.
    std::size_t arrived = 0;
    std::vector<std::string> judge_words;
    std::vector<ServiceRequest> requests;
    std::string log;
    std::unique_ptr<test::LoopbackServer> server;

    // Sorts a request into one of three kinds: a streamed one is a chat, one whose system message
    // contains the dictionary marker is a judge call, and the rest are clean-ups. Each finished
    // request is recorded through note(); one whose connection fails during a stream or a wait
    // returns without a record.
    void handle(const test::HttpRequest& r, test::Connection& c) {
        ServiceRequest rec;
        rec.arrived = now_us();
        {
            std::lock_guard lock(m);
            ++arrived;
        }
        rec.body = r.body;
        const auto auth = r.headers.find("authorization");
        auto body = json::parse_value(r.body);
        // A wrong path, a missing or different key, or a body that is not a JSON object all get a
        // 401. The request is still recorded, so the log shows what was refused.
        if (r.target != "/chat/completions" || auth == r.headers.end() ||
            auth->second != std::string("Bearer ") + kApiKey || !body || !body->is_object()) {
            test::send_reply(c, test::ScriptedReply::json(test::error_body("refused"), 401));
            note(rec, "refused");
            return;
        }
        const bool stream = body->value("stream", false);
        std::string system;
        if ((*body)["messages"].is_array() && !(*body)["messages"].empty())
            system = (*body)["messages"][0].value("content", std::string());
        if (stream) {
            // The first piece, then the rest once released: the test sees
            // the reply grow however slowly it reads the window.
            rec.kind = "chat";
            const auto pieces = chat_pieces();
            if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n") ||
                !c.send(test::FakeChatServer::event(test::FakeChatServer::text_chunk(pieces[0]))))
                return;
            for (;;) {
                // The lock is taken anew on each round and dropped before the pause; holding it
                // through the wait would block release_chat() and every other request.
                std::unique_lock lock(m);
                if (!chat_held) break;
                lock.unlock();
                if (!c.pause(20ms)) return;
            }
            // Begins at 1 because piece 0 went out before the wait.
            for (std::size_t i = 1; i < pieces.size(); ++i) {
                if (!c.send(test::FakeChatServer::event(test::FakeChatServer::text_chunk(pieces[i])))) return;
            }
            if (!c.send("data: [DONE]\n\n")) return;
        } else if (system.find("词典管家") != std::string::npos) {
            rec.kind = "judge";
            json::Value words = json::Value::array();
            {
                std::lock_guard lock(m);
                for (const auto& w : judge_words) words.push_back({{"word", w}, {"desc", "产品名"}});
            }
            // The word list travels as JSON text inside the completion's message content, so it is
            // dumped to a string first.
            const json::Value answer = {{"words", words}};
            test::send_reply(c, test::ScriptedReply::json(test::FakeChatServer::completion_body(answer.dump())));
        } else {
            rec.kind = "clean-up";
            int status = 0;
            {
                std::lock_guard lock(m);
                // Read once, before the wait below. A failure status set while a request is held
                // affects later requests and not that one.
                status = cleanup_status;
            }
            if (status != 0) {
                test::send_reply(c, test::ScriptedReply::json(test::error_body("upstream down"), status));
                note(rec, "clean-up failed");
                return;
            }
            std::string answer;
            for (;;) {
                std::unique_lock lock(m);
                if (!held) {
                    // The answer is taken at release rather than at arrival, so a text set during
                    // the hold is the one sent.
                    answer = cleaned;
                    break;
                }
                lock.unlock();
                if (!c.pause(20ms)) return;
            }
            test::send_reply(c, test::ScriptedReply::json(test::FakeChatServer::completion_body(answer)));
        }
        note(rec, "");
    }

    // Stamps the answer time, then adds one log row and one record under the same lock. A
    // non-empty how replaces the kind in the log row only. The row is built first because rec is
    // moved from afterwards.
    void note(ServiceRequest rec, const std::string& how) {
        rec.answered = now_us();
        std::lock_guard lock(m);
        log += std::to_string(rec.arrived) + " " + std::to_string(rec.answered) + " " +
               (how.empty() ? rec.kind : how) + " " + rec.body + "\n";
        requests.push_back(std::move(rec));
    }
};

ChatService::ChatService() : impl_(std::make_unique<Impl>()) {
    // The handler keeps a plain pointer to Impl, which stays valid because the server is stopped
    // in the destructor before Impl goes.
    impl_->server = std::make_unique<test::LoopbackServer>(
        [impl = impl_.get()](const test::HttpRequest& r, test::Connection& c) { impl->handle(r, c); });
}

ChatService::~ChatService() { impl_->server->stop(); }

std::string ChatService::base_url() const { return impl_->server->base_url(); }

void ChatService::hold_cleanups(bool held) {
    std::lock_guard lock(impl_->m);
    impl_->held = held;
}

// Passing 0 makes clean-ups succeed again.
void ChatService::fail_cleanups(int status) {
    std::lock_guard lock(impl_->m);
    impl_->cleanup_status = status;
}

void ChatService::set_cleanup_answer(std::string text) {
    std::lock_guard lock(impl_->m);
    impl_->cleaned = std::move(text);
}

void ChatService::release_chat() {
    std::lock_guard lock(impl_->m);
    impl_->chat_held = false;
}

void ChatService::set_judge_words(std::vector<std::string> words) {
    std::lock_guard lock(impl_->m);
    impl_->judge_words = std::move(words);
}

// Shared by the server and the tests, so expected text cannot drift from what is sent. It needs at
// least one piece, as handle() sends the first without checking.
std::vector<std::string> ChatService::chat_pieces() { return {"你好！", "我是 talvo 的助手，", "很高兴为你回答。"}; }

// Returns a copy, so a test can go through it while further requests arrive.
std::vector<ServiceRequest> ChatService::requests() const {
    std::lock_guard lock(impl_->m);
    return impl_->requests;
}

std::size_t ChatService::arrived() const {
    std::lock_guard lock(impl_->m);
    return impl_->arrived;
}

std::string ChatService::log() const {
    std::lock_guard lock(impl_->m);
    return impl_->log;
}

// ---- The desk ---------------------------------------------------------------

Desk::Desk(DeskOptions options) : options_(std::move(options)) { ready_ = start(); }

// Returns at the first step that fails, leaving the later parts unstarted. The order carries
// meaning: the service's address goes into the config, and both key and config must exist before
// talvo starts.
bool Desk::start() {
    home_ = env_or("HOME", "");
    app_dir_ = fs::path(env_or("XDG_DATA_HOME", "")) / "com.talvo.app";
    bin_ = home_ / "bin";
    if (home_.empty()) {
        ADD_FAILURE() << "no HOME";
        return false;
    }

    // The voice: synthetic speech at the microphone's rate.
    if (run_helper({"espeak-ng", "-v", "en-us", "-w", (home_ / "speech.wav").string(), kSpoken}, home_ / "helpers.log") != 0 ||
        run_helper({"sox", (home_ / "speech.wav").string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                    "-t", "raw", (home_ / "speech.raw").string()},
                   home_ / "helpers.log") != 0) {
        ADD_FAILURE() << "espeak-ng or sox failed:\n" << read_file(home_ / "helpers.log");
        return false;
    }
    speech_ = read_samples(home_ / "speech.raw");

    // The keyring, unlocked, holding the own service's key as talvo stores it.
    if (run_helper({"sh", "-c", "printf e2e | exec gnome-keyring-daemon --unlock --components=secrets"},
                   home_ / "keyring.log") != 0 ||
        !wait_until([&] { return (keyring_ = bus_name_owner_pid("org.freedesktop.secrets")) > 0; }, kHelperLimit)) {
        ADD_FAILURE() << "gnome-keyring-daemon did not come up:\n" << read_file(home_ / "keyring.log");
        return false;
    }
    {
        CredentialStore secrets(platform::credentials::system_facility());
        // The same constant is what the fake service compares with the bearer token, so a clean-up
        // that succeeds also shows that talvo read its key from the keyring.
        auto stored = secrets.credential_set(kAiApiKeySecret, kApiKey);
        if (!stored) {
            ADD_FAILURE() << "the key could not be stored: " << stored.error().display();
            return false;
        }
    }

    if (run_helper({"pactl", "set-default-source", "microphone"}, home_ / "helpers.log") != 0) {
        ADD_FAILURE() << "the pipe source could not become the default:\n" << read_file(home_ / "helpers.log");
        return false;
    }
    // Needs the pipe source to be loaded already, because opening the pipe fails without a reader.
    mic_ = std::make_unique<Microphone>(home_ / "microphone.fifo");
    if (!mic_->running()) {
        ADD_FAILURE() << "the microphone's pipe could not be opened";
        return false;
    }
    service_ = std::make_unique<ChatService>();

    // Settings as a user leaves them after onboarding: the local recognizer,
    // the own service at the fake, the default hotkeys.
    auto config = app_config_to_value(default_app_config());
    config["general"]["onboardingCompleted"] = true;
    config["stt"]["provider"] = "local";
    config["stt"]["modelId"] = "sensevoice-small";
    config["ai"]["useBuiltin"] = false;
    config["ai"]["baseUrl"] = service_->base_url();
    config["ai"]["model"] = "e2e-model";
    config["polish"]["enabled"] = true;
    // Runs after the defaults above, so a test can override any of them, and before the file is
    // written.
    if (options_.settings) options_.settings(config);
    fs::create_directories(app_dir_ / "models" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17");
    std::ofstream(app_dir_ / "config.json") << config.dump(2);
    for (const char* f : {"model.onnx", "tokens.txt"})
        std::ofstream(app_dir_ / "models" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17" / f) << "stand-in";
    // copy_file throws when the target exists, here and for the two copies below, so start() needs
    // a HOME and data directory that no earlier desk has used.
    fs::copy_file(TALVO_SILERO_VAD_MODEL, app_dir_ / "models" / "silero_vad.onnx");

    // The desktop's first XTest key moves the core keyboard onto the XTest
    // device, which XKB clients hear as a keyboard-mapping change: talvo
    // would then grab its hotkeys anew just as a test holds one, and the
    // chord could reach the focused window instead. That key goes first.
    if (auto x = test::XClient::open()) x->tap("Shift_L");

    // The real executable, with the fake speech library beside it.
    fs::create_directories(bin_);
    fs::copy_file(options_.executable.empty() ? std::string(TALVO_EXECUTABLE) : options_.executable, bin_ / "talvo");
    fs::copy_file(TALVO_FAKE_SHERPA, bin_ / "libsherpa-onnx-c-api.so");
    std::map<std::string, std::string> env = {
        {"TALVO_FAKE_SHERPA_TEXT", kRecognized},
        {"TALVO_FAKE_SHERPA_LOG", (home_ / "sherpa.log").string()},
        {"TALVO_FAKE_SHERPA_REAL", TALVO_REAL_SHERPA},
        {"SPDLOG_LEVEL", "talvo=debug,talvo_lib::platform::shell::desktop=trace"}};
    // Applied last, so a test's value replaces a default of the same name.
    for (const auto& [name, value] : options_.env) env[name] = value;
    talvo_ = spawn_process({(bin_ / "talvo").string()}, env, home_ / "talvo.out");
    // Ready for a hotkey: the main page has registered the hotkeys and shown
    // its window (which takes the focus), and the pages that answer a
    // dictation have loaded (the chat window's loads when a chat starts).
    for (const char* line : {"Page call cmd=register_hotkeys window=main", "Page call cmd=window:show window=main",
                             "Page loaded window=floating",
                             "Page loaded window=fallback", "Page loaded window=dictionary-toast"}) {
        // Each search begins at offset 0, so the lines may have appeared in any order. The limit
        // applies to each line separately.
        if (!wait_log(line, 0, kTalvoStartLimit)) {
            ADD_FAILURE() << "talvo did not become ready (" << line << ")";
            return false;
        }
    }

    x_ = test::XClient::open();
    if (!x_) {
        ADD_FAILURE() << "no display";
        return false;
    }
    // Started after talvo has shown its window; the other way round, that window would take the
    // focus away from the entry again.
    app_ = test::TestGtkApp::start();
    if (!app_) {
        ADD_FAILURE() << "the test application did not come up";
        return false;
    }
    // Asks both sides: the X server must name this window as active, and the application must
    // consider itself active too.
    if (app_->command("own text old") != "ok" || app_->command("focus entry") != "ok" ||
        !wait_until([&] { return x_->active_window() == app_->window_id() && app_->active(); }, kHelperLimit)) {
        ADD_FAILURE() << "the test application did not take the focus";
        return false;
    }
    return true;
}

// The dump comes first, while the screen and the service still exist to be recorded. Talvo is
// stopped before the microphone and the service it uses, and the keyring goes last.
Desk::~Desk() {
    if (::testing::Test::HasFailure()) dump();
    app_.reset();
    stop_process(talvo_, 15s);
    mic_.reset();
    service_.reset();
    end_foreign(keyring_);
}

void Desk::dump() {
    // Null when no test is running, in which case the screenshot is named case-screenshot.png.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path shot = fs::path(TALVO_E2E_ARTIFACTS) /
                          (std::string(info ? info->name() : "case") + "-screenshot.png");
    const int shot_status = run_helper({"import", "-window", "root", shot.string()}, home_ / "helpers.log");
    std::cout << "==== talvo's log ====\n" << read_file(home_ / "talvo.out")
              << "==== the chat service's requests (arrived, answered, kind, body) ====\n"
              << (service_ ? service_->log() : "") << "==== the speech library's log ====\n"
              << read_file(home_ / "sherpa.log") << "==== PulseAudio ====\n" << read_file(home_ / "pulseaudio.log")
              << "==== screenshot ====\n"
              << (shot_status == 0 ? shot.string() : "import failed: " + read_file(home_ / "helpers.log")) << "\n";
}

bool Desk::unload_microphone() {
    return run_helper({"pactl", "unload-module", "module-pipe-source"}, home_ / "helpers.log") == 0;
}

// Performs one dictation with Alt and the given key, and returns the moment the key went up, or
// nothing on failure. With keep_modifier, Alt is still down afterwards and the caller has to
// release it.
std::optional<Micros> Desk::hold_and_speak(const std::string& key, bool keep_modifier,
                                           const std::function<void()>& before_release) {
    // True once the sound server lists a recording stream, one line for each. The rename moves the
    // finished listing into place and leaves the next poll a new file to write.
    auto recording = [&] {
        const pid_t pid = spawn_process({"pactl", "list", "short", "source-outputs"}, {}, home_ / "outputs.txt.tmp");
        (void)wait_process(pid, kHelperLimit);
        std::error_code ec;
        fs::rename(home_ / "outputs.txt.tmp", home_ / "outputs.txt", ec);
        return !read_file(home_ / "outputs.txt").empty();
    };
    x_->key("Alt_L", true);
    x_->key(key, true);
    const Micros pressed = now_us();
    // The speech starts once talvo reads the microphone.
    if (!wait_until(recording, 20s)) {
        // Both keys go up before the early return, so that none stays pressed for whatever
        // follows.
        x_->key(key, false);
        x_->key("Alt_L", false);
        ADD_FAILURE() << "talvo never opened the microphone";
        return std::nullopt;
    }
    const std::uint64_t at = mic_->splice(speech_);
    // The end position on the microphone's count. With at = 32000 and 24000 samples of speech, end
    // is 32000 + 24000 + 4800 = 60800, or 1.8 seconds after the start.
    const std::uint64_t end = at + speech_.size() + kTrailingSamples;
    const bool played = wait_until([&] { return mic_->written() >= end; }, 30s);
    // Runs after the speech and its trailing silence but while the keys are still held.
    if (played && before_release) before_release();
    x_->key(key, false);
    const Micros released = now_us();
    if (!keep_modifier) x_->key("Alt_L", false);
    last_hold_seconds_ = static_cast<double>(released - pressed) / 1e6;
    // Reported only now, after the key has gone up, so a stall does not leave it pressed.
    if (!played) {
        ADD_FAILURE() << "the microphone stalled at " << mic_->written() << " samples, short of " << end
                      << "; source outputs: " << read_file(home_ / "outputs.txt");
        return std::nullopt;
    }
    return released;
}

// Reads home_/talvo.log, a different path from the talvo.out that start() hands to spawn_process
// and dump() prints.
std::string Desk::talvo_log() const { return read_file(home_ / "talvo.log"); }

// Rereads the whole log on each poll and returns the offset of the first match at or after from,
// or nothing when the limit passes. Passing the returned offset plus one finds the next
// occurrence.
std::optional<std::size_t> Desk::wait_log(const std::string& needle, std::size_t from,
                                          std::chrono::milliseconds limit) const {
    std::optional<std::size_t> at;
    wait_until(
        [&] {
            const std::string log = talvo_log();
            const auto p = log.size() > from ? log.find(needle, from) : std::string::npos;
            if (p != std::string::npos) at = p;
            return at.has_value();
        },
        limit);
    return at;
}

std::size_t Desk::count_log(const std::string& needle) const {
    const std::string log = talvo_log();
    std::size_t n = 0;
    // Advances by one character and not by the needle's length, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (auto p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
}

std::string Desk::sherpa_log() const { return read_file(home_ / "sherpa.log"); }

// Text that does not parse gives a null value rather than a failure.
json::Value Desk::config() const {
    auto parsed = json::parse_value(read_file(app_dir_ / "config.json"));
    return parsed ? *parsed : json::Value();
}

// Either side counts as held, so both Control keys must be up.
bool Desk::control_up() { return !x_->key_is_down("Control_L") && !x_->key_is_down("Control_R"); }

// ---- Reading pages through the accessibility bus ----------------------------

namespace {

// Every node costs several calls over the bus, so a very large page is cut off here instead of
// stalling the test.
constexpr int kMaxNodes = 3000;

// Appends names and texts depth first, a parent before its children, one per line. The budget is
// shared by reference across the whole window, while depth limits a single branch. A child that is
// no longer there arrives as null and ends its branch.
void collect(AtspiAccessible* node, std::string& out, int depth, int& budget) {
    if (!node || depth > 60 || --budget < 0) return;
    if (gchar* name = atspi_accessible_get_name(node, nullptr)) {
        if (*name) out += std::string(name) + "\n";
        g_free(name);
    }
    if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
        const gint n = atspi_text_get_character_count(text, nullptr);
        if (n > 0) {
            if (gchar* t = atspi_text_get_text(text, 0, n, nullptr)) {
                out += std::string(t) + "\n";
                g_free(t);
            }
        }
        g_object_unref(text);
    }
    // The count is -1 on failure, so the loop then simply does not run.
    const gint children = atspi_accessible_get_child_count(node, nullptr);
    for (gint i = 0; i < children; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        collect(child, out, depth + 1, budget);
        if (child) g_object_unref(child);
    }
}

}  // namespace

// Gathers the text of every window whose title equals the given one exactly, in all applications
// on the bus. Each matching window gets a node budget of its own.
std::string Desk::accessible_text(const std::string& window_title) {
    static const bool started = [] {
        atspi_init();
        // Milliseconds: two seconds for one call, and ten for an application that is just
        // starting.
        atspi_set_timeout(2000, 10000);
        return true;
    }();
    (void)started;
    std::string out, seen;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint a = 0; a < apps; ++a) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
        // An application can leave between the count and this lookup, and a window likewise below.
        if (!app) continue;
        const gint windows = atspi_accessible_get_child_count(app, nullptr);
        gchar* app_name = atspi_accessible_get_name(app, nullptr);
        seen += "[" + std::string(app_name ? app_name : "?") + ": " + std::to_string(windows) + "] ";
        g_free(app_name);
        for (gint w = 0; w < windows; ++w) {
            AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
            if (!window) continue;
            gchar* name = atspi_accessible_get_name(window, nullptr);
            seen += std::string(name ? name : "?") + "; ";
            if (name && window_title == name) {
                int budget = kMaxNodes;
                collect(window, out, 0, budget);
            }
            g_free(name);
            g_object_unref(window);
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    // Nothing found: which windows there were, for the failure's message.
    return out.empty() ? "(no such window among: " + seen + ")" : out;
}

// Finds processes started with an exact NAME=value entry in their environment, including ones that
// are not children of the test. Whole entries are compared, so A=1 does not match A=10.
std::vector<pid_t> processes_with(const std::string& marker) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Process directories in /proc have purely numeric names; this also keeps std::stol from
        // throwing on the others.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // The test itself may carry the marker and must not be reported.
        if (pid == ::getpid()) continue;
        const std::string environ = read_file(entry.path() / "environ");
        std::size_t start = 0;
        // Entries are separated by NUL bytes. For "A=1", NUL, "B=2", NUL the items start at 0 and
        // 4, and start = 8 equals the size and ends the loop.
        while (start < environ.size()) {
            const auto end = environ.find('\0', start);
            const std::string item = environ.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (item == marker) {
                out.push_back(pid);
                break;
            }
            // A last entry without a closing NUL has been compared by now, and nothing follows it.
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return out;
}

}  // namespace talvo::e2e
