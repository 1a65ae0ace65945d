// The audio input facility over the PulseAudio client library, driven by its
// threaded main loop: every request is made with the loop's lock held and
// waited for on the loop's condition; stream callbacks run on the loop's
// thread.

#include <pulse/pulseaudio.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/audio/audio_input.hpp"

namespace talvo::platform::audio {

namespace {

// The block the server is asked to deliver: 20 ms keeps frames small enough
// for live recognition without waking the loop too often.
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;

constexpr const char* kClientName = "talvo";
constexpr const char* kStreamName = "talvo capture";

// What the device list needs of one source.
struct SourceInfo {
    std::string server_name;  // the server's identifier of the source
    std::string description;  // what people see
    pa_sample_spec spec{};
    bool is_monitor = false;
};

SourceInfo copy_info(const pa_source_info& i) {
    SourceInfo s;
    s.server_name = i.name ? i.name : "";
    s.description = i.description ? i.description : "";
    s.spec = i.sample_spec;
    s.is_monitor = i.monitor_of_sink != PA_INVALID_INDEX;
    return s;
}

// One connection to the sound server with its own loop thread. Shared by the
// devices and streams made through it, so it outlives all of them.
class Connection {
public:
    static Result<std::shared_ptr<Connection>> open() {
        auto c = std::shared_ptr<Connection>(new Connection());
        c->loop_ = pa_threaded_mainloop_new();
        if (c->loop_ == nullptr) return fail(AppError::audio("PulseAudio: cannot create the main loop"));
        c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), kClientName);
        if (c->context_ == nullptr) return fail(AppError::audio("PulseAudio: cannot create a context"));
        pa_context_set_state_callback(c->context_, &Connection::on_context_state, c.get());
        // No autospawn: a missing server is reported, never started by us.
        if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return fail(c->error("PulseAudio connection failed"));
        }
        if (pa_threaded_mainloop_start(c->loop_) < 0) {
            return fail(AppError::audio("PulseAudio: cannot start the main loop"));
        }
        c->started_ = true;
        Locked lock(*c);
        for (;;) {
            const auto state = pa_context_get_state(c->context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return fail(c->error("PulseAudio connection failed"));
            c->wait();
        }
        return c;
    }

    ~Connection() {
        if (context_ != nullptr) {
            if (started_) pa_threaded_mainloop_lock(loop_);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            if (started_) pa_threaded_mainloop_unlock(loop_);
        }
        if (loop_ != nullptr) {
            if (started_) pa_threaded_mainloop_stop(loop_);
            pa_threaded_mainloop_free(loop_);
        }
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Holds the loop's lock for a scope.
    class Locked {
    public:
        explicit Locked(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Locked() { pa_threaded_mainloop_unlock(loop_); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    pa_context* context() const { return context_; }
    // With the lock held: sleeps until a callback signals.
    void wait() { pa_threaded_mainloop_wait(loop_); }
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // With the lock held: waits for the request to finish (or be cancelled
    // because the connection failed).
    bool finish(pa_operation* op) {
        if (op == nullptr) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) wait();
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

    // The library's text for the context's last failure.
    AppError error(std::string_view what) const {
        return AppError::audio(fmt::format("{}: {}", what, pa_strerror(pa_context_errno(context_))));
    }

    // Every source, monitors included, in the server's order.
    Result<std::vector<SourceInfo>> sources() {
        struct Query {
            Connection* self;
            std::vector<SourceInfo> found;
            bool failed = false;
        } q{this, {}, false};
        Locked lock(*this);
        auto* op = pa_context_get_source_info_list(
            context_,
            [](pa_context*, const pa_source_info* i, int eol, void* user) {
                auto* q = static_cast<Query*>(user);
                if (eol < 0) q->failed = true;
                if (eol == 0 && i != nullptr) q->found.push_back(copy_info(*i));
                if (eol != 0) q->self->signal();
            },
            &q);
        if (!finish(op) || q.failed) return fail(error("PulseAudio: cannot list the sources"));
        return std::move(q.found);
    }

    // One source by its server name.
    Result<SourceInfo> source(const std::string& server_name) {
        struct Query {
            Connection* self;
            std::optional<SourceInfo> found;
            bool failed = false;
        } q{this, std::nullopt, false};
        Locked lock(*this);
        auto* op = pa_context_get_source_info_by_name(
            context_, server_name.c_str(),
            [](pa_context*, const pa_source_info* i, int eol, void* user) {
                auto* q = static_cast<Query*>(user);
                if (eol < 0) q->failed = true;
                if (eol == 0 && i != nullptr) q->found = copy_info(*i);
                if (eol != 0) q->self->signal();
            },
            &q);
        if (!finish(op) || q.failed || !q.found) {
            return fail(error(fmt::format("PulseAudio: cannot read the source {}", server_name)));
        }
        return std::move(*q.found);
    }

    // The server's default source name, if it has one.
    Result<std::optional<std::string>> default_source_name() {
        struct Query {
            Connection* self;
            std::optional<std::string> name;
        } q{this, std::nullopt};
        Locked lock(*this);
        auto* op = pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* i, void* user) {
                auto* q = static_cast<Query*>(user);
                if (i != nullptr && i->default_source_name != nullptr && *i->default_source_name != '\0') {
                    q->name = i->default_source_name;
                }
                q->self->signal();
            },
            &q);
        if (!finish(op)) return fail(error("PulseAudio: cannot read the server information"));
        return std::move(q.name);
    }

private:
    Connection() = default;

    static void on_context_state(pa_context*, void* user) { static_cast<Connection*>(user)->signal(); }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool started_ = false;
};

class PulseStream final : public InputStream {
public:
    static Result<std::unique_ptr<InputStream>> build(std::shared_ptr<Connection> conn, const std::string& source,
                                                      const InputConfig& config, DataCallback on_data,
                                                      ErrorCallback on_error) {
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || config.sample_rate == 0 ||
            config.sample_rate > PA_RATE_MAX) {
            return fail(AppError::audio(fmt::format("PulseAudio: unsupported stream format: {} channels at {} Hz",
                                                    config.channels, config.sample_rate)));
        }
        auto s = std::unique_ptr<PulseStream>(new PulseStream(std::move(conn), config.channels,
                                                              std::move(on_data), std::move(on_error)));
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};

        Connection::Locked lock(*s->conn_);
        s->stream_ = pa_stream_new(s->conn_->context(), kStreamName, &spec, nullptr);
        if (s->stream_ == nullptr) return fail(s->conn_->error("PulseAudio: cannot create a stream"));
        pa_stream_set_state_callback(s->stream_, &PulseStream::on_state, s.get());
        pa_stream_set_read_callback(s->stream_, &PulseStream::on_read, s.get());

        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // every field: the server's choice
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
        // A source that goes away fails the stream: moved to whatever is left
        // (often a monitor of the speakers) it would record that instead of
        // the user, and nobody would know.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(s->stream_, source.c_str(), &attr, flags) < 0) {
            return fail(s->conn_->error("PulseAudio: cannot connect the stream"));
        }
        for (;;) {
            const auto state = pa_stream_get_state(s->stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return fail(s->conn_->error("PulseAudio: the stream failed"));
            s->conn_->wait();
        }
        s->ready_ = true;
        return std::unique_ptr<InputStream>(std::move(s));
    }

    ~PulseStream() override {
        if (stream_ == nullptr) return;
        Connection::Locked lock(*conn_);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    Result<void> play() override {
        struct Done {
            Connection* conn;
            bool success = false;
        } done{conn_.get(), false};
        Connection::Locked lock(*conn_);
        auto* op = pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int success, void* user) {
                auto* d = static_cast<Done*>(user);
                d->success = success != 0;
                d->conn->signal();
            },
            &done);
        if (!conn_->finish(op) || !done.success) return fail(conn_->error("PulseAudio: cannot start the stream"));
        return {};
    }

private:
    PulseStream(std::shared_ptr<Connection> conn, std::uint16_t channels, DataCallback on_data,
                ErrorCallback on_error)
        : conn_(std::move(conn)), frame_bytes_(channels * sizeof(float)), on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}

    static void on_state(pa_stream* stream, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        if (self->ready_ && pa_stream_get_state(stream) == PA_STREAM_FAILED && self->on_error_) {
            self->on_error_(fmt::format("PulseAudio: the stream failed: {}",
                                        pa_strerror(pa_context_errno(self->conn_->context()))));
        }
        self->conn_->signal();
    }

    static void on_read(pa_stream* stream, std::size_t, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // A null pointer with a length is a hole in the recording: skipped.
            if (data != nullptr && self->on_data_) {
                const std::size_t whole = bytes - bytes % self->frame_bytes_;
                self->on_data_(std::span(static_cast<const float*>(data), whole / sizeof(float)));
            }
            pa_stream_drop(stream);
        }
    }

    std::shared_ptr<Connection> conn_;
    std::size_t frame_bytes_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
};

class PulseDevice final : public InputDevice {
public:
    PulseDevice(std::shared_ptr<Connection> conn, SourceInfo info) : conn_(std::move(conn)), info_(std::move(info)) {}

    // The description people know the source by; the server's identifier
    // when it has none.
    std::optional<std::string> name() const override {
        return info_.description.empty() ? info_.server_name : info_.description;
    }

    // Asked afresh: the source may have changed since it was listed.
    Result<InputConfig> default_input_config() const override {
        auto info = conn_->source(info_.server_name);
        if (!info) return info.take_error();
        return InputConfig{info->spec.channels, info->spec.rate};
    }

    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback on_data,
                                                            ErrorCallback on_error) override {
        return PulseStream::build(conn_, info_.server_name, config, std::move(on_data), std::move(on_error));
    }

private:
    std::shared_ptr<Connection> conn_;
    SourceInfo info_;
};

class PulseHost final : public AudioHost {
public:
    // Microphones only: the monitors of the outputs are left out.
    Result<std::vector<std::unique_ptr<InputDevice>>> input_devices() override {
        auto conn = Connection::open();
        if (!conn) return conn.take_error();
        auto sources = (*conn)->sources();
        if (!sources) return sources.take_error();
        std::vector<std::unique_ptr<InputDevice>> out;
        for (auto& s : *sources) {
            if (!s.is_monitor) out.push_back(std::make_unique<PulseDevice>(*conn, std::move(s)));
        }
        return out;
    }

    std::unique_ptr<InputDevice> default_input_device() override {
        auto conn = Connection::open();
        if (!conn) return nullptr;
        auto name = (*conn)->default_source_name();
        if (!name || !*name) return nullptr;
        auto info = (*conn)->source(**name);
        if (!info) return nullptr;
        return std::make_unique<PulseDevice>(*conn, std::move(*info));
    }
};

}  // namespace

std::unique_ptr<AudioHost> system_host() { return std::make_unique<PulseHost>(); }

}  // namespace talvo::platform::audio
