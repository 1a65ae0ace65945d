/*
 * Tests a credential store that keeps its secrets as one JSON map of names to texts, in a single
 * entry of a credential facility. An in-memory facility stands in for the real one: it records the
 * calls made to it, fails on request and runs a hook during operations. Tests act through the
 * store, then compare three views: what the store answers, which text the entry holds and which
 * facility calls were made. Much of what they pin concerns the store's cache of the map: when it
 * is filled, when it hides outside changes, and when it must be dropped or left as it was.
 */
#include "config/credential_store.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/credentials/memory_credentials.hpp"

namespace talvo {
namespace {

using platform::credentials::MemoryFacility;
using Op = MemoryFacility::Op;

// GoogleTest builds a new fixture for each test, so no entry, cached map, call record or pending
// failure carries over from one test to the next.
class CredentialStoreTest : public ::testing::Test {
protected:
    // Looks into the facility directly, past the store and its cache, and without adding to the
    // Read count that tests check.
    std::optional<std::string> stored() const { return fake->secret(kCredentialService, kCredentialAccount); }
    void store_text(std::string text) { fake->put_secret(kCredentialService, kCredentialAccount, std::move(text)); }

    // Folds the three outcomes into one text. The "=" in front of a value keeps an empty secret
    // ("=") apart from a missing one ("absent") and from an error.
    std::string get(std::string_view name) {
        auto r = store.credential_get(name);
        if (!r) return "error: " + r.error().display();
        return *r ? "=" + **r : "absent";
    }

    // Must stay declared before the store, since members are initialised in declaration order and
    // the store is built from this pointer.
    std::shared_ptr<MemoryFacility> fake = std::make_shared<MemoryFacility>();
    CredentialStore store{fake};
};

std::string display(const Result<void>& r) { return r ? "ok" : r.error().display(); }

TEST_F(CredentialStoreTest, WithoutAnEntryEveryNameIsAbsentAndNothingIsCreated) {
    EXPECT_EQ(get("oauth_access_token"), "absent");
    EXPECT_EQ(get("ai_api_key"), "absent");
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(fake->count(Op::Write), 0u);
    // Two lookups but one read: the second was answered from the cached empty map.
    EXPECT_EQ(fake->count(Op::Read), 1u) << "the empty map is cached too";
}

TEST_F(CredentialStoreTest, FirstSetCreatesTheEntryHoldingThatOneSecret) {
    ASSERT_TRUE(store.credential_set("oauth_access_token", "tok-1").ok());
    EXPECT_EQ(stored(), R"({"oauth_access_token":"tok-1"})");
    // The names are spelled out here, while stored() goes through the constants. A changed
    // constant would otherwise pass unnoticed, although secrets already saved would no longer be
    // found.
    EXPECT_EQ(fake->calls()[0], (MemoryFacility::Call{Op::Open, "talvo", "credentials", ""}));

    ASSERT_TRUE(store.credential_set("ai_api_key", "").ok());
    ASSERT_TRUE(store.credential_set("oauth_access_token", "tok-2").ok());
    // The map is written in name order, not in order of setting: "ai_api_key" was added second yet
    // comes first.
    EXPECT_EQ(stored(), R"({"ai_api_key":"","oauth_access_token":"tok-2"})");
    EXPECT_EQ(get("ai_api_key"), "=") << "an empty value is a value, not an absence";
    EXPECT_EQ(get("oauth_access_token"), "=tok-2");
}

TEST_F(CredentialStoreTest, TextsNeedingEscapesSurviveTheRoundTrip) {
    // Mixes characters JSON must escape (quote, backslash, newline, tab, a control character) with
    // multi-byte ones. The space after \x01 also ends the hex escape, which would otherwise take
    // in any hex digits that followed.
    const std::string value = "a\"b\\c\n\t\x01 中文 😀";
    ASSERT_TRUE(store.credential_set("name \"quoted\"", value).ok());
    // A second store on the same facility has no cache yet, so the value must come back by parsing
    // the entry's text.
    CredentialStore fresh{fake};
    EXPECT_EQ(fresh.credential_get("name \"quoted\"")->value_or("absent"), value);
}

TEST_F(CredentialStoreTest, AStoredNameGivenTwiceKeepsItsLastValue) {
    // The white space around the map and after its commas is part of the test too: it must not
    // make the parse fail.
    store_text(R"( {"a":"1", "b":"x", "a":"2"} )");
    EXPECT_EQ(get("a"), "=2");
    EXPECT_EQ(get("b"), "=x");
}

TEST_F(CredentialStoreTest, DeletingTheLastSecretDeletesTheEntry) {
    ASSERT_TRUE(store.credential_set("a", "1").ok());
    ASSERT_TRUE(store.credential_set("b", "2").ok());

    ASSERT_TRUE(store.credential_delete("a").ok());
    EXPECT_EQ(stored(), R"({"b":"2"})");
    // While a secret remains, a deletion rewrites the entry with the smaller map; Remove is kept
    // for the moment the map becomes empty.
    EXPECT_EQ(fake->count(Op::Remove), 0u);

    ASSERT_TRUE(store.credential_delete("b").ok());
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(fake->count(Op::Remove), 1u);
    const auto reads = fake->count(Op::Read);
    EXPECT_EQ(get("b"), "absent");
    EXPECT_EQ(fake->count(Op::Read), reads + 1) << "the cache was emptied with the entry";
}

TEST_F(CredentialStoreTest, DeletingAnUnknownNameWritesNothing) {
    ASSERT_TRUE(store.credential_delete("never_stored").ok());
    EXPECT_EQ(stored(), std::nullopt);

    ASSERT_TRUE(store.credential_set("a", "1").ok());
    // Forgets the calls made by the set above, so the empty record below shows that deleting an
    // unknown name from a cached map does not even open the facility.
    fake->clear_calls();
    ASSERT_TRUE(store.credential_delete("never_stored").ok());
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_EQ(stored(), R"({"a":"1"})");
}

TEST_F(CredentialStoreTest, OutsideChangesAreUnseenWhileTheCacheHoldsAMap) {
    ASSERT_TRUE(store.credential_set("a", "1").ok());
    store_text(R"({"a":"changed outside"})");
    EXPECT_EQ(get("a"), "=1");
    // The save starts from the cached map, so the outside value of "a" is overwritten with "1"
    // rather than merged.
    ASSERT_TRUE(store.credential_set("b", "2").ok());
    EXPECT_EQ(stored(), R"({"a":"1","b":"2"})");
}

// A set must fail here as well, even though it could replace the bad text: overwriting would
// destroy something the store did not understand.
TEST_F(CredentialStoreTest, AStoredTextThatIsNotAMapOfTextsFailsEveryOperation) {
    struct Row {
        const char* text;
        const char* detail;
    };
    // Columns count from 1 and point at the end of what was read: in {"a":1} the number is the 6th
    // character, and in {"a":null} the null ends at the 9th.
    const Row rows[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
        {R"({"a":1})", "invalid type: integer `1`, expected a string at line 1 column 6"},
        {R"({"a":null})", "invalid type: null, expected a string at line 1 column 9"},
        {R"({"a":"1")", "EOF while parsing an object at line 1 column 8"},
        {R"({"a":"1"} x)", "trailing characters at line 1 column 11"},
        {"sk-live-123", "expected value at line 1 column 1"},
        // A bare string may be a token put there by hand: its text stays out.
        {R"("sk-live-123")", "invalid type: string, expected a map at line 1 column 13"},
    };
    for (const auto& row : rows) {
        // Each row gets its own facility, so the call counts below start from zero.
        auto fake_for_row = std::make_shared<MemoryFacility>();
        fake_for_row->put_secret(kCredentialService, kCredentialAccount, row.text);
        CredentialStore s{fake_for_row};
        const std::string expected = std::string("Config error: Keyring JSON parse error: ") + row.detail;

        auto got = s.credential_get("a");
        ASSERT_FALSE(got.ok()) << row.text;
        EXPECT_EQ(got.error().display(), expected) << row.text;
        EXPECT_EQ(got.error().kind(), AppError::Kind::Config);
        EXPECT_EQ(display(s.credential_set("a", "repair")), expected) << row.text;
        EXPECT_EQ(display(s.credential_delete("a")), expected) << row.text;
        EXPECT_EQ(fake_for_row->count(Op::Write), 0u) << row.text;
        EXPECT_EQ(fake_for_row->count(Op::Remove), 0u) << row.text;
        // Get, set and delete each load again, hence three reads. An entry mended from outside can
        // therefore be picked up without a new store.
        EXPECT_EQ(fake_for_row->count(Op::Read), 3u) << "a failed load is not cached: " << row.text;
        EXPECT_EQ(fake_for_row->secret(kCredentialService, kCredentialAccount), row.text);
    }
}

// Each row: secrets stored before, whether the store has loaded them, the
// facility operation that fails (once, on its next call), the store's
// operation, the error text, and what the entry and the store hold after.
TEST_F(CredentialStoreTest, FacilityFailuresSurfaceWithTheirTextsAndChangeNothing) {
    using Action = std::function<Result<void>(CredentialStore&)>;
    // Drops the value so that a read fits the same Action signature as the changes; only the error
    // matters in this table.
    const Action get_a = [](CredentialStore& s) -> Result<void> {
        auto r = s.credential_get("a");
        if (!r) return r.take_error();
        return {};
    };
    const Action set_a = [](CredentialStore& s) { return s.credential_set("a", "new"); };
    const Action set_b = [](CredentialStore& s) { return s.credential_set("b", "new"); };
    const Action delete_a = [](CredentialStore& s) { return s.credential_delete("a"); };
    struct Row {
        const char* name;
        const char* before;  // nullptr: no entry
        // Decides which step the failure hits. With the map already cached, the next Open belongs
        // to the save or the removal; without it, to the load.
        bool preloaded;
        Op failing;
        Action action;
        const char* error;
        // Null exactly where before is null; the check below relies on this, since a std::string
        // cannot be built from a null pointer.
        const char* entry_after;
        const char* a_after;  // what credential_get("a") answers afterwards
    };
    const Row rows[] = {
        {"open on first read", R"({"a":"1"})", false, Op::Open, get_a, "Config error: Keyring error: boom",
         R"({"a":"1"})", "=1"},
        {"read", R"({"a":"1"})", false, Op::Read, get_a, "Config error: Failed to read keychain: boom",
         R"({"a":"1"})", "=1"},
        {"read before a set", nullptr, false, Op::Read, set_a, "Config error: Failed to read keychain: boom",
         nullptr, "absent"},
        {"open before a save", R"({"a":"1"})", true, Op::Open, set_a, "Config error: Keyring error: boom",
         R"({"a":"1"})", "=1"},
        {"write of a changed value", R"({"a":"1"})", true, Op::Write, set_a,
         "Config error: Failed to write keychain: boom", R"({"a":"1"})", "=1"},
        {"write of the first secret", nullptr, true, Op::Write, set_a, "Config error: Failed to write keychain: boom",
         nullptr, "absent"},
        {"write after deleting one of two", R"({"a":"1","b":"2"})", true, Op::Write, delete_a,
         "Config error: Failed to write keychain: boom", R"({"a":"1","b":"2"})", "=1"},
        {"deleting the entry", R"({"a":"1"})", true, Op::Remove, delete_a,
         "Config error: Failed to delete keychain: boom", R"({"a":"1"})", "=1"},
        {"open before deleting the entry", R"({"a":"1"})", true, Op::Open, delete_a,
         "Config error: Keyring error: boom", R"({"a":"1"})", "=1"},
        {"write of a second name", R"({"a":"1"})", true, Op::Write, set_b,
         "Config error: Failed to write keychain: boom", R"({"a":"1"})", "=1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto f = std::make_shared<MemoryFacility>();
        if (row.before) f->put_secret(kCredentialService, kCredentialAccount, row.before);
        CredentialStore s{f};
        if (row.preloaded) {
            ASSERT_TRUE(s.credential_get("a").ok());
        }

        // Armed only after the preload, which would otherwise use up the single failure. Failing
        // just once also lets the credential_get below succeed.
        f->fail(row.failing, "boom", 1);
        auto result = row.action(s);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display(), row.error);
        EXPECT_EQ(f->secret(kCredentialService, kCredentialAccount),
                  row.before ? std::optional<std::string>(row.entry_after) : std::nullopt);

        // Asks the same store again: a change whose save failed must not linger in its cache as if
        // it had been stored.
        auto after = s.credential_get("a");
        ASSERT_TRUE(after.ok()) << after.error().display();
        EXPECT_EQ(*after ? "=" + **after : "absent", row.a_after);
    }
}

// After a failed removal the cached map is not kept. The outside change to "c" shows up at once,
// whereas a cached map would have hidden it.
TEST_F(CredentialStoreTest, AFailedDeletionOfTheEntryRereadsItNextTime) {
    ASSERT_TRUE(store.credential_set("a", "1").ok());
    fake->fail(Op::Remove, "denied", 1);
    EXPECT_EQ(display(store.credential_delete("a")), "Config error: Failed to delete keychain: denied");

    store_text(R"({"a":"1","c":"set by another process"})");
    EXPECT_EQ(get("c"), "=set by another process");
}

// The JSON text of the map may take at most 1280 UTF-16 code units; `{"k":""}`
// takes 8 of them.
TEST_F(CredentialStoreTest, AMapBeyondTheEntrysLimitIsRefusedAndTheOldValueStays) {
    auto repeat = [](std::string_view unit, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += unit;
        return s;
    };
    struct Row {
        const char* name;
        std::string value;
        std::size_t units;  // of the whole text
    };
    // With the 8 units of the frame, 1272 remain for the value: 1272 of "x" or "中", or 636 of "😀"
    // (a surrogate pair) or of a newline (written as a backslash and an n). Counting UTF-8 bytes
    // instead would refuse the "中" row, at three bytes each.
    const Row rows[] = {
        {"ascii at the limit", repeat("x", 1272), 1280},
        {"ascii one over", repeat("x", 1273), 1281},
        {"three-byte characters count one each", repeat("中", 1272), 1280},
        {"four-byte characters count two each", repeat("😀", 636), 1280},
        {"a surrogate pair crossing the limit", repeat("😀", 636) + "x", 1281},
        {"escapes count as written", repeat("\n", 636), 1280},
        {"escapes one over", repeat("\n", 636) + "x", 1281},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto f = std::make_shared<MemoryFacility>();
        CredentialStore s{f};
        ASSERT_TRUE(s.credential_set("k", "old").ok());

        auto result = s.credential_set("k", row.value);
        if (row.units <= 1280) {
            ASSERT_TRUE(result.ok()) << result.error().display();
            EXPECT_EQ(s.credential_get("k")->value_or(""), row.value);
            continue;
        }
        // The text names 1281, so rows over the limit must be over by exactly one unit.
        EXPECT_EQ(display(result), "Config error: Failed to write keychain: secret of 1281 UTF-16 code units "
                                   "exceeds the limit of 1280");
        EXPECT_EQ(s.credential_get("k")->value_or(""), "old");
        EXPECT_EQ(f->secret(kCredentialService, kCredentialAccount), R"({"k":"old"})");
    }
}

// Each save writes the whole map, so two changes that started from the same map would lose one of
// them. All 30 names must survive, and the deleted one must not come back through another thread's
// save.
TEST_F(CredentialStoreTest, ConcurrentChangesKeepEveryOnesSecret) {
    // Widen the window between a load and its save.
    fake->set_hook([](Op op) {
        if (op == Op::Write) std::this_thread::sleep_for(std::chrono::microseconds(300));
    });
    ASSERT_TRUE(store.credential_set("doomed", "x").ok());
    constexpr int kThreads = 6, kEach = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it while the threads run; the other
        // captures outlive the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_TRUE(store.credential_set(fmt::format("t{}_{}", t, i), "v").ok());
            }
            if (t == 0) {
                EXPECT_TRUE(store.credential_delete("doomed").ok());
            }
        });
    }
    for (auto& th : threads) th.join();

    // Reads the entry afresh, so a secret present only in the shared store's cache would not
    // count.
    CredentialStore fresh{fake};
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(fresh.credential_get(fmt::format("t{}_{}", t, i))->value_or(""), "v");
        }
    }
    EXPECT_EQ(fresh.credential_get("doomed")->value_or("absent"), "absent");
}

TEST_F(CredentialStoreTest, AFirstReadRacingASetDoesNotPutBackTheOlderMap) {
    store_text(R"({"a":"1"})");
    std::atomic<bool> first_read{true};
    std::promise<void> set_done;
    auto set_finished = set_done.get_future();
    std::thread setter;
    // While the first read is under way, another thread stores "b". Give it
    // time to finish if the store let it in; it must not be undone.
    fake->set_hook([&](Op op) {
        // exchange lets only the first read through, so a read made by the setter itself starts no
        // further thread. The flag is atomic because the hook can run on both threads.
        if (op != Op::Read || !first_read.exchange(false)) return;
        setter = std::thread([&] {
            EXPECT_TRUE(store.credential_set("b", "2").ok());
            set_done.set_value();
        });
        // The wait has to be bounded: a store that makes the setter wait for this read would never
        // finish it, and the read would hang here.
        set_finished.wait_for(std::chrono::milliseconds(100));
    });
    EXPECT_EQ(get("a"), "=1");
    // Joined before "b" is looked up, so the set has surely finished; destroying a thread still
    // joinable would also end the program.
    setter.join();
    EXPECT_EQ(get("b"), "=2");
    EXPECT_EQ(stored(), R"({"a":"1","b":"2"})");
}

}  // namespace
}  // namespace talvo
