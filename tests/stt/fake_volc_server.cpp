#include "fake_volc_server.hpp"

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace talvo::stt::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Appends the most significant byte first: 55000000 is 0x03473BC0 and goes out as 03 47 3B C0.
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The caller must make sure that four bytes exist from `at` on. Each byte is widened to 32
// unsigned bits before the shift, because a plain uint8_t would become a signed int and a top byte
// of 0x80 or more would not fit it.
std::uint32_t get_be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

std::vector<std::uint8_t> gzip_bytes(const std::string& text) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own;
    // gunzip_bytes uses the same sum to read them.
    deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The buffer is sized from deflateBound so that a single deflate call with Z_FINISH can take
    // the whole input; total_out then gives the length really used.
    std::vector<std::uint8_t> out(deflateBound(&zs, text.size()) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Inflates in 16 KiB pieces until the gzip trailer has been read and checked. Input that is not
// gzip, is damaged or stops early gives nullopt, never the part that was decoded.
std::optional<std::string> gunzip_bytes(const std::uint8_t* data, std::size_t size) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
    std::string out;
    char buf[16384];
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
        // Truncated input first returns Z_OK for what it holds; the next round can make no
        // progress and gets Z_BUF_ERROR, which ends the loop and counts as failure below.
        if (rc == Z_BUF_ERROR) break;
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// Checks one client message against the frame layout and decodes it.
ClientFrame decode_client_frame(std::vector<std::uint8_t> bytes, std::vector<std::string>& problems) {
    // The bytes are moved into the frame first, so even a message that fails the checks is kept
    // whole for the test to look at. Problems are collected and not thrown, and one message can
    // add several.
    ClientFrame f;
    f.bytes = std::move(bytes);
    const auto& b = f.bytes;
    if (b.size() < 8) {
        problems.push_back("client frame shorter than 8 bytes");
        return f;
    }
    // Bytes 4 to 7 hold the payload length, so a message of 12 bytes must say 4. A wrong length is
    // only reported: decoding goes on with the length actually received.
    const std::uint32_t size = get_be32(b, 4);
    if (size != b.size() - 8) problems.push_back("client frame size field does not match its length");
    const bool header_ok = b[0] == 0x11 && b[3] == 0x00;
    if (header_ok && b[1] == 0x10 && b[2] == 0x11) {
        f.kind = FrameKind::Start;
        auto json = gunzip_bytes(b.data() + 8, b.size() - 8);
        if (json) {
            f.json = std::move(*json);
        } else {
            problems.push_back("start request is not a gzip member");
        }
    } else if (header_ok && (b[1] == 0x20 || b[1] == 0x22) && b[2] == 0x00) {
        // Byte 1 alone tells the last audio frame (0x22) from the earlier ones (0x20). A sample
        // takes two bytes, so a message of 6408 bytes has a payload of 6400 and counts 3200
        // samples.
        f.kind = b[1] == 0x22 ? FrameKind::LastAudio : FrameKind::Audio;
        if ((b.size() - 8) % 2 != 0) problems.push_back("audio payload of an odd length");
        f.samples = (b.size() - 8) / 2;
    } else {
        problems.push_back("client frame with an unknown header");
    }
    return f;
}

[[noreturn]] void openssl_failed(const char* what) { throw std::runtime_error(std::string("OpenSSL: ") + what); }

void add_extension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is given as both issuer and subject because it signs itself. The "hash" key
    // identifier is computed from the public key, so the key must be set in the certificate before
    // this is called.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) openssl_failed("extension");
    // X509_add_ext stores a copy, at the end of the list because of -1, so the extension made here
    // still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied out before the caller
    // frees the BIO.
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCertificate make_test_certificate(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) openssl_failed("key");
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until a day from now, so a small clock difference does not make it
    // not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("talvo test peer"),
                               -1, -1, 0);
    // Issuer and subject are the same name, and the certificate is marked as a CA below, so a
    // client can be given this one certificate as its trust root.
    X509_set_issuer_name(cert, name);
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(cert, NID_subject_key_identifier, "hash");
    std::string san;
    for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) add_extension(cert, NID_subject_alt_name, san);
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    if (!X509_sign(cert, key, EVP_sha256())) openssl_failed("sign");

    TestCertificate out;
    BIO* cb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, cert);
    out.cert_pem = bio_text(cb);
    BIO_free(cb);
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = bio_text(kb);
    BIO_free(kb);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// Four header bytes, the sequence, the payload length and the payload. The length is that of the
// payload as sent, after any compression. Sequence 1 with "{}" uncompressed gives 11 90 10 00, 00
// 00 00 01, 00 00 00 02, 7B 7D, 14 bytes in all; a sequence of -2 is written as FF FF FF FE.
std::vector<std::uint8_t> result_frame(std::int32_t sequence, const std::string& json, bool gzip) {
    std::vector<std::uint8_t> payload = gzip ? gzip_bytes(json) : std::vector<std::uint8_t>(json.begin(), json.end());
    std::vector<std::uint8_t> out = {0x11, 0x90, static_cast<std::uint8_t>(gzip ? 0x11 : 0x10), 0x00};
    put_be32(out, static_cast<std::uint32_t>(sequence));
    put_be32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> text_frame(std::int32_t sequence, const std::string& text) {
    // Plain texts only: the tests use no characters that need escaping.
    return result_frame(sequence, R"({"result":{"text":")" + text + R"("}})");
}

// Differs from a result frame in its second byte, and the error code stands where the sequence
// would be. The message is never compressed, which the third byte, 0x10, says.
std::vector<std::uint8_t> error_frame(std::uint32_t code, const std::string& message) {
    std::vector<std::uint8_t> out = {0x11, 0xF0, 0x10, 0x00};
    put_be32(out, code);
    put_be32(out, static_cast<std::uint32_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// The text goes out only after the start request and one audio message have been read, so the
// client is in the middle of its stream when the error follows.
std::vector<Step> broken_after_text(const std::string& text) {
    return {Step::read_start(), Step::send(result_frame(1, "{}")), Step::read_audio(1),
            Step::send(text_frame(2, text)), Step::send(error_frame(55000000, "internal error"))};
}

// Header names compare without regard to case, as HTTP requires. If a name was sent more than
// once, the first value is returned.
std::optional<std::string> Recorded::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (beast::iequals(n, name)) return v;
    }
    return std::nullopt;
}

// The options and the port are set before the thread starts and not changed afterwards, so they
// are read without the lock; rec, done and conn_fd are touched by both threads and need m.
struct FakeVolcServer::Impl {
    Options options;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex m;
    std::condition_variable done_cv;
    bool done = false;
    Recorded rec;
    int conn_fd = -1;  // guarded by m; -1 once the socket is about to go

    // Runs f with m held. The mutex is not recursive, so f must not call record() or problem(), or
    // the thread would block on itself.
    template <class F>
    void record(F&& f) {
        std::lock_guard lock(m);
        f(rec);
    }

    void problem(std::string text) {
        record([&](Recorded& r) { r.problems.push_back(std::move(text)); });
    }

    // Reads one whole message and returns false once the connection gives no more. A text message
    // is noted as a problem but returns true and leaves *kind as it was, so it still counts as one
    // message in a ReadAudio step.
    template <class Ws>
    bool read_frame(Ws& ws, FrameKind* kind) {
        beast::flat_buffer buffer;
        error_code ec;
        ws.read(buffer, ec);
        if (ec) {
            // Only a completed WebSocket closing handshake counts as the client closing; a
            // connection that merely breaks off does not set the flag.
            if (ec == websocket::error::closed) record([](Recorded& r) { r.client_closed = true; });
            return false;
        }
        if (!ws.got_binary()) {
            problem("client sent a text message");
            return true;
        }
        const auto data = buffer.cdata();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        // Decoding fills a local list, which is added together with the frame under a single lock,
        // so a snapshot never shows the one without the other.
        std::vector<std::string> problems;
        ClientFrame f = decode_client_frame(std::vector<std::uint8_t>(p, p + data.size()), problems);
        if (kind) *kind = f.kind;
        record([&](Recorded& r) {
            r.frames.push_back(std::move(f));
            r.problems.insert(r.problems.end(), problems.begin(), problems.end());
        });
        return true;
    }

    template <class Ws>
    void run_script(Ws& ws) {
        for (const Step& step : options.script) {
            error_code ec;
            FrameKind kind = FrameKind::Other;
            switch (step.kind) {
                case Step::Kind::ReadStart:
                    // A failed read ends the script without a problem being noted: the client may
                    // leave at any point, and the test judges that from the record.
                    if (!read_frame(ws, &kind)) return;
                    if (kind != FrameKind::Start) problem("the first frame is not the start request");
                    break;
                case Step::Kind::ReadAudio:
                    for (std::size_t i = 0; i < step.count; ++i) {
                        if (!read_frame(ws, &kind)) return;
                    }
                    break;
                case Step::Kind::ReadUntilLast:
                    // The kind starts as Other in each step, and text messages do not change it,
                    // so the loop ends only at a message with the last-audio header.
                    do {
                        if (!read_frame(ws, &kind)) return;
                    } while (kind != FrameKind::LastAudio);
                    break;
                case Step::Kind::SendBinary:
                    ws.binary(true);
                    ws.write(asio::buffer(step.bytes), ec);
                    break;
                case Step::Kind::SendText:
                    ws.text(true);
                    ws.write(asio::buffer(step.bytes), ec);
                    break;
                case Step::Kind::Ping:
                    ws.ping({}, ec);
                    break;
                case Step::Kind::Close:
                    // close() sends the close frame and then reads until the client's own arrives;
                    // messages that come in between are discarded and not recorded.
                    ws.close(websocket::close_code::normal, ec);
                    record([](Recorded& r) { r.client_closed = true; });
                    return;
                case Step::Kind::Pause:
                    std::this_thread::sleep_for(std::chrono::milliseconds(step.count));
                    break;
                case Step::Kind::Drop:
                    // Works on the TCP socket beneath WebSocket and TLS, so the client sees the
                    // connection end with neither a close frame nor a TLS closing message.
                    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
                    beast::get_lowest_layer(ws).close(ec);
                    return;
                case Step::Kind::StopReading: {
                    // Until the client's end of the stream or finish()'s shutdown.
                    pollfd p{beast::get_lowest_layer(ws).native_handle(), POLLRDHUP, 0};
                    // Only POLLRDHUP is asked for, so unread data does not wake the poll. Nothing
                    // is taken from the socket meanwhile, so its receive buffer fills and the
                    // client's writes stall in the end, sooner with a small
                    // options.receive_buffer. A signal only restarts the wait.
                    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
                    }
                    return;
                }
            }
            if (ec) {
                problem("step failed: " + ec.message());
                return;
            }
        }
        // Silence: read whatever comes until the client leaves.
        while (read_frame(ws, nullptr)) {
        }
    }

    // Reads the request head, keeping its raw text, and records it.
    template <class Stream>
    std::optional<http::request<http::empty_body>> read_request(Stream& stream) {
        std::string raw;
        error_code ec;
        const std::size_t n = asio::read_until(stream, asio::dynamic_buffer(raw), "\r\n\r\n", ec);
        if (ec) return std::nullopt;
        // read_until may take in more than it looked for; n ends just after the blank line, so the
        // recorded text is the request head alone.
        raw.resize(n);
        http::request_parser<http::empty_body> parser;
        parser.eager(true);
        parser.put(asio::buffer(raw), ec);
        if (ec || !parser.is_header_done()) {
            problem("unparsable request head");
            return std::nullopt;
        }
        auto req = parser.release();
        record([&](Recorded& r) {
            r.got_request = true;
            r.raw_request = raw;
            r.target = std::string(req.target());
            for (const auto& field : req) r.headers.emplace_back(field.name_string(), field.value());
        });
        return req;
    }

    template <class Ws>
    void serve(Ws& ws) {
        // The head is read from the layer below WebSocket, before any answer, so the request is
        // recorded even when the handshake is then refused or stalled.
        auto req = read_request(ws.next_layer());
        if (!req) return;
        error_code ec;
        if (options.handshake == Handshake::Reject401) {
            const std::string answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            asio::write(ws.next_layer(), asio::buffer(answer), ec);
            return;
        }
        if (options.handshake == Handshake::Stall) {
            // Never answer; wait for the client to give up.
            char c;
            // Blocks until the client sends another byte or the connection ends, by the client or
            // by finish(); either way the connection is then dropped unanswered.
            ws.next_layer().read_some(asio::buffer(&c, 1), ec);
            return;
        }
        if (options.log_id) {
            // Must be set before accept(), which builds and sends the handshake response that the
            // decorator changes.
            ws.set_option(websocket::stream_base::decorator(
                [id = *options.log_id](websocket::response_type& res) { res.set("X-Tt-Logid", id); }));
        }
        // Takes the request already read: an accept() without it would wait for a second one.
        ws.accept(*req, ec);
        if (ec) {
            problem("accept: " + ec.message());
            return;
        }
        run_script(ws);
    }

    // Declared after the stream it guards, so it goes first: finish() never
    // shuts down a descriptor number that has been closed and reused.
    struct ForgetConnection {
        Impl* impl;
        ~ForgetConnection() {
            impl->record([&](Recorded&) { impl->conn_fd = -1; });
        }
    };

    void run() {
        error_code ec;
        tcp::socket socket(ioc);
        acceptor.accept(socket, ec);
        // finish() shuts the listening socket down when no client came, which makes accept fail;
        // that is a normal end and not a problem to record.
        if (ec) return;
        if (options.tls) {
            ssl::context ctx(ssl::context::tls_server);
            ctx.use_certificate_chain(asio::buffer(options.tls->cert_pem));
            ctx.use_private_key(asio::buffer(options.tls->key_pem), ssl::context::pem);
            websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), ctx);
            ForgetConnection forget{this};
            // Uses record() only for its lock. The descriptor is published before the TLS
            // handshake, so finish() can also unblock a client that stalls there.
            record([&](Recorded&) { conn_fd = beast::get_lowest_layer(ws).native_handle(); });
            ws.next_layer().handshake(ssl::stream_base::server, ec);
            // Read before the handshake's result is looked at, so the name a client asked for is
            // kept even if it then rejects the certificate. A client that sent no name leaves sni
            // unset here.
            if (const char* sni = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name)) {
                record([&](Recorded& r) { r.sni = sni; });
            }
            if (!ec) serve(ws);
        } else {
            websocket::stream<tcp::socket> ws(std::move(socket));
            ForgetConnection forget{this};
            record([&](Recorded&) { conn_fd = beast::get_lowest_layer(ws).native_handle(); });
            serve(ws);
        }
    }
};

FakeVolcServer::FakeVolcServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), impl_->options.port);
    impl_->acceptor.open(at.protocol());
    if (impl_->options.receive_buffer) {
        // Set on the listening socket before listen(), since accepted connections take their
        // buffer size from it.
        impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(*impl_->options.receive_buffer));
    }
    // A fixed port is taken again by the next test at once.
    if (impl_->options.port != 0) impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    // With options.port 0 the system picks a free port at bind, so the real number is known only
    // now.
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Started last, with the socket already listening, so a client can connect as soon as the
    // constructor returns. The thread holds a bare pointer to the Impl, which stays valid because
    // the destructor joins the thread first.
    impl_->thread = std::thread([impl = impl_.get()] {
        // An exception leaving a thread would end the whole test program. Caught here it becomes a
        // recorded problem, and done is still set, so finish() does not wait for ever.
        try {
            impl->run();
        } catch (const std::exception& e) {
            impl->problem(std::string("server failed: ") + e.what());
        }
        std::lock_guard lock(impl->m);
        impl->done = true;
        impl->done_cv.notify_all();
    });
}

FakeVolcServer::~FakeVolcServer() {
    (void)finish(std::chrono::milliseconds(0));
    // finish() returns once done is set, which is shortly before the thread function ends;
    // destroying a std::thread that has not been joined would terminate the program.
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeVolcServer::port() const { return impl_->port; }

std::string FakeVolcServer::url(const std::string& host) const {
    return std::string(impl_->options.tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->port) + "/api";
}

// Returns a copy of the record once the thread is done. A limit of 0 checks once and goes straight
// to the shutdown; a script that ends in time is left undisturbed.
Recorded FakeVolcServer::finish(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->m);
    if (!impl_->done_cv.wait_for(lock, limit, [&] { return impl_->done; })) {
        // Unblocks the server's pending accept or read; the sockets
        // themselves stay with the server thread.
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
        if (impl_->conn_fd >= 0) ::shutdown(impl_->conn_fd, SHUT_RDWR);
        // This wait has no limit and releases m, which the thread needs to record its last entries
        // and set done. A Pause step under way runs to its end first.
        impl_->done_cv.wait(lock, [&] { return impl_->done; });
    }
    return impl_->rec;
}

// A copy of what has been recorded so far, taken without waiting, so a test can look on while the
// script is still running.
Recorded FakeVolcServer::snapshot() const {
    std::lock_guard lock(impl_->m);
    return impl_->rec;
}

bool FakeVolcServer::finished() const {
    std::lock_guard lock(impl_->m);
    return impl_->done;
}

}  // namespace talvo::stt::testing
