#include "data_collector/uploader/passes.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "data_collector/uploader/access.hpp"
#include "data_collector/uploader/bookkeeping.hpp"
#include "data_collector/writer/record_store.hpp"

namespace talvo::data_collector {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserIdRequired = "History sync requires a user ID";

// Where the records past the first `skip` begin.
template <class T>
std::size_t first_new(const std::vector<T>& records, std::uint64_t skip) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(skip, records.size()));
}

// Appends the records past the first `skip` of `records` as envelopes.
template <class T>
void append_past(std::vector<T>& records, std::uint64_t skip, std::vector<DataRecord>& out) {
    for (std::size_t i = first_new(records, skip); i < records.size(); ++i) out.emplace_back(std::move(records[i]));
}

// What the JSON-lines pass read: the counters, the numbers of records in the
// three files and the envelopes past the counters.
struct NewRecords {
    UploadOffsets loaded;
    UploadOffsets on_disk;
    std::vector<DataRecord> envelopes;
};

// The three files in one hold of the folder's lock (one moment's content).
Result<NewRecords> collect_new_records(const fs::path& data_dir) {
    NewRecords out;
    out.loaded = load_upload_offsets(data_dir);
    DataDirLock held(data_dir);
    auto sessions = read_sessions(held);
    if (!sessions) return fail(AppError::config(*sessions.error));
    auto samples = read_judge_samples(held);
    if (!samples) return fail(AppError::config(*samples.error));
    auto pairs = read_corrections(held);
    if (!pairs) return fail(AppError::config(*pairs.error));
    out.on_disk = {sessions.records.size(), samples.records.size(), pairs.records.size()};
    out.envelopes.reserve(sessions.records.size() - first_new(sessions.records, out.loaded.sessions) +
                          samples.records.size() - first_new(samples.records, out.loaded.judge_samples) +
                          pairs.records.size() - first_new(pairs.records, out.loaded.corrections));
    append_past(sessions.records, out.loaded.sessions, out.envelopes);
    append_past(samples.records, out.loaded.judge_samples, out.envelopes);
    append_past(pairs.records, out.loaded.corrections, out.envelopes);
    return out;
}

// A blocking file job run on the pool; one that threw fails as Io.
template <class R, class F>
runtime::Task<Result<R>> on_pool(F f) {
    auto joined = co_await runtime::spawn_blocking(std::move(f));
    if (!joined) co_return IoError::other(joined.error().display());
    co_return std::move(joined).value();
}

// Each id once, in sequence order.
template <class T>
std::vector<std::string> distinct_ids(const std::vector<T>& items) {
    std::vector<std::string> ids;
    std::set<std::string_view> seen;
    for (const auto& item : items)
        if (seen.insert(item.id).second) ids.push_back(item.id);
    return ids;
}

// What one envelope of the incremental pass changes in the sync state.
struct SyncChange {
    enum Kind { History, HistoryGone, Word, WordGone } kind;
    std::string id;
    bool poor_quality = false;
    std::uint32_t frequency = 0;
};

// Applies the changes of one batch: each list of ids is looked at once.
void apply_changes(SyncState& state, std::span<const SyncChange> changes) {
    const auto apply = [&](std::vector<std::string>& ids, SyncChange::Kind added, SyncChange::Kind gone,
                           const auto& note, const auto& forget) {
        std::set<std::string> listed(ids.begin(), ids.end()), removed;
        for (const SyncChange& c : changes) {
            if (c.kind == added) {
                if (listed.insert(c.id).second) ids.push_back(c.id);
                note(c);
            } else if (c.kind == gone) {
                listed.erase(c.id);
                removed.insert(c.id);
                forget(c);
            }
        }
        std::erase_if(ids, [&](const std::string& id) { return removed.contains(id); });
    };
    apply(
        state.history_ids, SyncChange::History, SyncChange::HistoryGone,
        [&](const SyncChange& c) { state.history_poor_quality.insert_or_assign(c.id, c.poor_quality); },
        [&](const SyncChange& c) { state.history_poor_quality.erase(c.id); });
    apply(
        state.dictionary_ids, SyncChange::Word, SyncChange::WordGone,
        [&](const SyncChange& c) { state.dictionary_frequencies.insert_or_assign(c.id, c.frequency); },
        [&](const SyncChange& c) { state.dictionary_frequencies.erase(c.id); });
}

// The token for the next batch; none when the run stops here. Without an
// access, the caller's token.
runtime::Task<std::optional<std::string>> batch_token(UploadAccess* access, const std::string& token) {
    if (!access) co_return token;
    co_return co_await token_for_next(*access);
}

// POSTs one body; success is any 2xx reply, whose body is dropped.
runtime::Task<Result<void>> send_upload_request(std::string body, std::string_view base_url, std::string_view token,
                                                std::string_view prefix, const http::Options& options,
                                                UploadAccess* access) {
    std::string url = fmt::format("{}{}", trim_trailing_slashes(base_url), kUploadPath);
    auto sent = co_await send_renewing(http::Request::Method::Post, std::move(url), std::string(token),
                                       std::move(body), options, access);
    if (!sent) co_return sent.take_error();
    if (sent->status < 200 || sent->status > 299) co_return refusal_error(prefix, *sent);
    co_return Result<void>();
}

}  // namespace

std::vector<UploadBatch> upload_batches(std::span<const DataRecord> records) {
    std::vector<UploadBatch> out;
    std::string open;  // the records of the batch being filled, comma-separated
    std::size_t count = 0;
    std::string piece;
    const auto close = [&](std::size_t end) {
        out.push_back({end, "{\"records\":[" + open + "]}"});
        open.clear();
        count = 0;
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
        piece.clear();
        serialize_data_record(records[i], piece);
        if (count > 0 && (count == kUploadBatchRecords || open.size() + 1 + piece.size() > kUploadBatchBytes)) close(i);
        if (count > 0) open += ',';
        open += piece;
        ++count;
    }
    if (count > 0) close(records.size());
    return out;
}

std::string upload_request_body(std::span<const DataRecord> records) {
    std::string body = "{\"records\":";
    serialize_data_records(records, body);
    body += '}';
    return body;
}

runtime::Task<Result<http::Response>> send_on_blocking_pool(http::Request request, http::Options options) {
    auto exchange = [request = std::move(request), options] { return http::Client(options).send(request); };
    auto joined = co_await runtime::spawn_blocking(std::move(exchange));
    if (!joined) co_return HttpError{joined.error().display()};
    co_return std::move(joined).value();
}

runtime::Task<Result<http::Response>> send_renewing(http::Request::Method method, std::string url, std::string token,
                                                   std::string body, http::Options options, UploadAccess* access) {
    auto sent = co_await send_on_blocking_pool(http::json_request(method, url, token, body), options);
    if (!sent || sent->status != 401 || !access) co_return sent;
    auto renew = [access, token] { return access->after_refusal(token); };
    auto renewed = co_await runtime::spawn_blocking(std::move(renew));
    if (!renewed || !renewed.value()) co_return sent;
    co_return co_await send_on_blocking_pool(http::json_request(method, std::move(url), *renewed.value(), std::move(body)),
                                             options);
}

http::Options upload_http_options() {
    http::Options options;
    options.total_timeout = kUploadCallLimit;
    options.max_reply_bytes = kUploadReplyBytes;
    return options;
}

AppError refusal_error(std::string_view prefix, const http::Response& response) {
    const std::string body =
        response.body_error ? std::string() : http::excerpt(utf8_lossy(response.body), kRefusalBodyBytes);
    return AppError::polish(fmt::format("{} {}: {}", prefix, http::status_display(response.status), body));
}

runtime::Task<Result<std::uint64_t>> upload_new_records(fs::path data_dir, std::string base_url, std::string token,
                                                        http::Options http, UploadAccess* access) {
    if (base_url.empty() || token.empty()) co_return fail(AppError::auth(std::string(kUploadSignInRequired)));

    auto collect = [data_dir] { return collect_new_records(data_dir); };
    auto collected = co_await on_pool<NewRecords>(std::move(collect));
    if (!collected) co_return collected.take_error();
    NewRecords& fresh = *collected;
    log::info(kUploaderLog, "data sync: total on disk sessions={}, judges={}, corrections={}, offsets={}, new_records={}",
              fresh.on_disk.sessions, fresh.on_disk.judge_samples, fresh.on_disk.corrections,
              upload_offsets_display(fresh.loaded), fresh.envelopes.size());
    if (fresh.envelopes.empty()) co_return std::uint64_t{0};

    // The counters after the first `sent` envelopes, which are the sessions,
    // then the judge samples, then the corrections past the counters. They
    // grow from what was read, not from the old counters: a file that shrank
    // must not leave a counter past its end. All sent: what was read.
    const UploadOffsets& loaded = fresh.loaded;
    const UploadOffsets& disk = fresh.on_disk;
    const auto counters_after = [&](std::uint64_t sent) {
        UploadOffsets at;
        std::uint64_t left = sent;
        const auto advance = [&left](std::uint64_t from, std::uint64_t total) {
            const std::uint64_t start = std::min(from, total);
            const std::uint64_t taken = std::min(left, total - start);
            left -= taken;
            return start + taken;
        };
        at.sessions = advance(loaded.sessions, disk.sessions);
        at.judge_samples = advance(loaded.judge_samples, disk.judge_samples);
        at.corrections = advance(loaded.corrections, disk.corrections);
        return at;
    };

    // Batch by batch, each stored once it went up: a batch refused stops the
    // pass, and the next one starts from it, not from the whole backlog.
    std::size_t taken = 0;
    for (UploadBatch& batch : upload_batches(fresh.envelopes)) {
        auto with = co_await batch_token(access, token);
        if (!with) break;
        auto sent = co_await send_upload_request(std::move(batch.body), base_url, *with, "upload", http, access);
        if (!sent) co_return sent.take_error();
        auto save = [data_dir, counters = counters_after(batch.end)] { return save_upload_offsets(data_dir, counters); };
        auto saved = co_await on_pool<void>(std::move(save));
        if (!saved) co_return saved.take_error();
        taken = batch.end;
    }
    co_return static_cast<std::uint64_t>(taken);
}

runtime::Task<Result<std::uint64_t>> incremental_sync(std::shared_ptr<const AppConfig> settings, fs::path data_dir,
                                                      std::string base_url, std::string token, http::Options http,
                                                      UploadAccess* access) {
    if (base_url.empty() || token.empty()) co_return fail(AppError::auth(std::string(kUploadSignInRequired)));
    const AppConfig& config = *settings;
    if (!config.auth.user || config.auth.user->sub.empty())
        co_return fail(AppError::auth(std::string(kUserIdRequired)));

    auto load = [data_dir] { return load_sync_state(data_dir); };
    auto loaded = co_await on_pool<SyncState>(std::move(load));
    if (!loaded) co_return loaded.take_error();
    SyncState state = sync_state_for_account(std::move(*loaded), config.auth.user->sub, base_url);

    const auto& records = config.history.records;
    const auto& words = config.dictionary.words;
    std::set<std::string_view> current_history, current_words;
    for (const auto& r : records) current_history.insert(r.id);
    for (const auto& w : words) current_words.insert(w.id);
    const std::set<std::string_view> synced_history(state.history_ids.begin(), state.history_ids.end());
    const std::set<std::string_view> synced_words(state.dictionary_ids.begin(), state.dictionary_ids.end());

    // Room for every entry of the settings: an envelope is large, and
    // growing the list would move them all again and again.
    std::vector<DataRecord> envelopes;
    envelopes.reserve(records.size() + words.size());
    // What each envelope changes in the state once the server took it.
    std::vector<SyncChange> changes;
    for (const auto& r : records) {
        const auto flag = state.history_poor_quality.find(r.id);
        const bool previous = flag != state.history_poor_quality.end() && flag->second;
        if (synced_history.contains(r.id) && previous == r.poor_quality) continue;
        envelopes.push_back(history_record_envelope(r));
        changes.push_back({SyncChange::History, r.id, r.poor_quality, 0});
    }
    for (const auto& id : state.history_ids) {
        if (current_history.contains(id)) continue;
        envelopes.emplace_back(HistoryDelete{id});
        changes.push_back({SyncChange::HistoryGone, id});
    }
    for (const auto& w : words) {
        if (synced_words.contains(w.id)) {
            const auto freq = state.dictionary_frequencies.find(w.id);
            const std::uint32_t previous = freq != state.dictionary_frequencies.end() ? freq->second : 0;
            if (previous == w.frequency) continue;
        }
        envelopes.push_back(dictionary_word_envelope(w));
        changes.push_back({SyncChange::Word, w.id, false, w.frequency});
    }
    for (const auto& id : state.dictionary_ids) {
        if (current_words.contains(id)) continue;
        envelopes.emplace_back(DictionaryDelete{id});
        changes.push_back({SyncChange::WordGone, id});
    }

    log::info(kUploaderLog,
              "incremental sync: history_in_config={}, dict_in_config={}, synced_history={}, synced_dict={}, "
              "new_records={}",
              records.size(), words.size(), state.history_ids.size(), state.dictionary_ids.size(), envelopes.size());
    if (envelopes.empty()) co_return std::uint64_t{0};

    // Batch by batch, the state stored after each one the server took; once
    // all went, it is what the settings held.
    auto batches = upload_batches(envelopes);
    std::size_t applied = 0;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        auto with = co_await batch_token(access, token);
        if (!with) co_return static_cast<std::uint64_t>(applied);
        auto sent =
            co_await send_upload_request(std::move(batches[b].body), base_url, *with, "incremental sync", http, access);
        if (!sent) co_return sent.take_error();
        if (b + 1 < batches.size()) {
            apply_changes(state, std::span<const SyncChange>(changes).subspan(applied, batches[b].end - applied));
        } else {
            state.history_ids = distinct_ids(records);
            state.history_poor_quality = history_poor_quality_map(records);
            state.dictionary_ids = distinct_ids(words);
            state.dictionary_frequencies = dictionary_frequency_map(words);
        }
        auto save = [data_dir, state] { return save_sync_state(data_dir, state); };
        auto saved = co_await on_pool<void>(std::move(save));
        if (!saved) co_return saved.take_error();
        applied = batches[b].end;
    }
    co_return static_cast<std::uint64_t>(envelopes.size());
}

}  // namespace talvo::data_collector
