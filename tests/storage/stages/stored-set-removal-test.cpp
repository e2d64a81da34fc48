// The removal of a failed operation's committed objects, on a store of at most 2 objects per
// transaction: it takes exactly the objects the operation's own commits answered, never another
// run's objects of the same names and description committed in between, and a kill or a refusal
// between its transactions leaves a data object only together with a stub of its own (a delete
// finds a data object through a stub of its run, a stub by its own name).
#include "storage/stages/stored-set-removal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/task/ds64.h"
#include "framework/text/wide.h"
#include "platform/os/env.h"
#include "storage/wrapper/object-attributes.h"
#include "storage/wrapper/object-name.h"
#include "storage/wrapper/send-operation.h"
#include "storage/wrapper/session-description.h"
#include "storage/wrapper/transaction.h"
#include "tests/support/store.h"
#include "tests/support/stored-objects.h"

namespace {

using OKR_Vorn::Session;

constexpr const char* kPassword = "Pa55-word";
constexpr const char16_t* kDescription = u"SAP___B403041015_SRV1@DEFAULT#000000 00001";
constexpr const char16_t* kMux = u"\\SAP___B403041015_0";
// The child of a kill case finds the parent's store and the set to remove here.
constexpr const char* kStoreVariable = "KVZ_REMOVAL_TEST_OPTFILE";
constexpr const char* kSetVariable = "KVZ_REMOVAL_TEST_SET";

OKR_Vorn::Session_Description description(const std::string& optionFile) {
    return OKR_Vorn::Session_Description(u"NODE1", u"", u"Pa55-word", u"KVZ ORQ WIN32",
                                         std::u16string(optionFile.begin(), optionFile.end()), u"-se=SRV1",
                                         u"SRV1");
}

// A store of at most 2 objects per transaction with node NODE1 and a default class.
struct Small_Store : kvztest::Store {
    Small_Store() : kvztest::Store({"--max-txn-objects", "2"}) {
        addNode("NODE1", kPassword);
        admin({"define-mc", "--store", storeDir(), "--name", "DEFAULT", "--default"});
    }
};

// One object set as the send stage stores it: its data object in one transaction, then its stubs in
// transactions of the server's size; what the commits answered.
struct Stored {
    std::vector<dsStruct64_t> data;
    std::vector<dsStruct64_t> stubs;
};

std::vector<dsStruct64_t> commitObjects(Session& s, const char* fs,
                                        const std::vector<std::u16string>& names) {
    s.set_filespace(fs, "ZOLTV3", "rr");
    OKR_Vorn::Transaction t(s);
    for (const std::u16string& name : names) {
        EXPECT_EQ(t.next_operation(), 0);
        const OKR_Vorn::Object_Attributes attributes(dsStruct64_t{0, 10}, u"DEFAULT", 0, nullptr, false);
        OKR_Vorn::Archive_Operation op(t, kDescription, OKR_Vorn::new_file_object_name(fs, u"", name),
                                       attributes);
    }
    EXPECT_EQ(t.commit(), 0);
    return t.stored();
}

std::vector<std::u16string> stubNames(const std::string& run, int count) {
    std::vector<std::u16string> names;
    for (int i = 0; i < count; ++i) names.push_back(u"\\\\.\\" + kvz::widen(run + std::to_string(i)));
    return names;
}

uint64_t value(const dsStruct64_t& id) {
    return ds64_value(id);
}

std::set<uint64_t> idsIn(const std::string& optionFile, const char* fs) {
    std::set<uint64_t> ids;
    for (const vlqArchiveResp& r : kvztest::storedObjects(description(optionFile), fs))
        ids.insert(value(kvztest::storedId(r)));
    return ids;
}

std::string encode(const Stored_Set& set) {
    std::string text;
    for (const dsStruct64_t& id : set.data) text += "d" + std::to_string(value(id)) + ",";
    for (const dsStruct64_t& id : set.stubs) text += "s" + std::to_string(value(id)) + ",";
    return text;
}

Stored_Set decode(const std::string& text) {
    Stored_Set set;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find(',', at);
        const uint64_t id = std::stoull(text.substr(at + 1, end - at - 1));
        (text[at] == 'd' ? set.data : set.stubs).push_back(dsStruct64_t{uint32_t(id >> 32), uint32_t(id)});
        at = end + 1;
    }
    return set;
}

// The order and cut of the removal's transactions: each at most the limit, every object once, only
// stubs before the last, which holds the data object and the first stub (at a limit of 1, the data
// object comes just before that stub).
TEST(StoredSetRemoval, TheDataObjectGoesLastWithAStubOfItsOwn) {
    for (int32_t limit : {1, 2, 3, 256}) {
        for (int stubs : {0, 1, 2, 3, 5}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + ", " + std::to_string(stubs) + " stubs");
            Stored_Set set;
            set.data.push_back({0, 100});
            for (int i = 0; i < stubs; ++i) set.stubs.push_back({0, static_cast<uint32_t>(101 + i)});
            const auto transactions = removal_transactions(set, limit);
            const size_t all = 1 + static_cast<size_t>(stubs);
            const size_t size = static_cast<size_t>(limit);
            EXPECT_EQ(transactions.size(), (all + size - 1) / size);
            std::set<uint64_t> seen;
            for (size_t t = 0; t < transactions.size(); ++t) {
                EXPECT_LE(transactions[t].size(), size);
                EXPECT_FALSE(transactions[t].empty());
                for (const dsStruct64_t& id : transactions[t]) {
                    EXPECT_TRUE(seen.insert(value(id)).second);
                    const bool tail =
                        t + 1 == transactions.size() || (limit == 1 && t + 2 == transactions.size());
                    if (value(id) == 100) {
                        EXPECT_TRUE(tail) << "data in transaction " << t;
                    }
                }
            }
            EXPECT_EQ(seen.size(), all);
            const auto& last = transactions.back();
            if (stubs > 0) {
                EXPECT_EQ(value(last.back()), 101u);
            }
            if (limit >= 2 && stubs > 0) {
                EXPECT_EQ(value(last[last.size() - 2]), 100u);
            }
        }
    }
}

// Another run's set of the same names and description is committed between this attempt's data
// commit and its stubs: the removal takes this attempt's objects only, and the other run's set,
// whose data object is now the newest of that name and description, stays whole.
TEST(StoredSetRemoval, AnotherRunsObjectsOfTheSameNameAndDescriptionStay) {
    for (int stubs : {0, 1, 3}) {
        SCOPED_TRACE(std::to_string(stubs) + " stubs");
        Small_Store store;
        Session s(description(store.optionFile()));
        Stored_Set mine;
        mine.data = commitObjects(s, "kvzmux", {kMux});
        const std::vector<dsStruct64_t> otherData = commitObjects(s, "kvzmux", {kMux});
        const std::vector<dsStruct64_t> otherStubs = commitObjects(s, "kvz", stubNames("other", 2));
        if (stubs > 0) mine.stubs = commitObjects(s, "kvz", stubNames("mine", stubs));
        ASSERT_EQ(mine.data.size(), 1u);
        ASSERT_EQ(mine.stubs.size(), static_cast<size_t>(stubs));
        ASSERT_GT(value(otherData[0]), value(mine.data[0]));
        s.set_filespace("kvzmux", "ZOLTV3", "rr");
        EXPECT_EQ(remove_stored_set(s, mine), 1 + stubs);
        EXPECT_EQ(idsIn(store.optionFile(), "kvzmux"), std::set<uint64_t>{value(otherData[0])});
        EXPECT_EQ(idsIn(store.optionFile(), "kvz"),
                  (std::set<uint64_t>{value(otherStubs[0]), value(otherStubs[1])}));
    }
}

// The removal of a data object and 3 stubs takes two transactions at this store's limit; a kill
// before the first commit, a kill between the two, and a refusal of the second leave this attempt's
// data object only with a stub of its own, and the other run's objects whole.
TEST(StoredSetRemoval, AKillBetweenItsTransactionsLeavesNoDataObjectWithoutItsStubs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kvz::os::Env& env = kvz::os::Env::standard();
    if (const auto optionFile = env.environmentValue(kStoreVariable)) {
        // The child: the removal alone, under the case's fault rules.
        Session s(description(*optionFile));
        s.set_filespace("kvzmux", "ZOLTV3", "rr");
        remove_stored_set(s, decode(env.environmentValue(kSetVariable).value_or("")));
        std::_Exit(0);
    }
    const struct {
        const char* faults;
        bool killed;
        size_t gone;  // objects of the attempt removed
    } cases[] = {
        {"vlqEndTxn:1:kill", true, 0},
        {"vlqEndTxn:2:kill", true, 2},
        {"vlqEndTxn:2:2302:reason=2900", false, 2},
        {"vlqDeleteObj:3:2232", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        Small_Store store;
        Stored_Set mine;
        std::vector<dsStruct64_t> other;
        {
            Session s(description(store.optionFile()));
            mine.data = commitObjects(s, "kvzmux", {kMux});
            other = commitObjects(s, "kvzmux", {kMux});
            for (const dsStruct64_t& id : commitObjects(s, "kvz", stubNames("other", 1))) other.push_back(id);
            mine.stubs = commitObjects(s, "kvz", stubNames("mine", 3));
        }
        ::setenv(kStoreVariable, store.optionFile().c_str(), 1);
        ::setenv(kSetVariable, encode(mine).c_str(), 1);
        ::setenv("VRQ_FAULTS", c.faults, 1);
        // The child runs this test anew and takes the branch above before it gets here.
        auto child = [] { std::_Exit(3); };
        if (c.killed)
            EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGKILL), "");
        else
            EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
        ::unsetenv("VRQ_FAULTS");
        ::unsetenv(kSetVariable);
        ::unsetenv(kStoreVariable);

        const std::set<uint64_t> mux = idsIn(store.optionFile(), "kvzmux");
        const std::set<uint64_t> stubs = idsIn(store.optionFile(), "kvz");
        for (const dsStruct64_t& id : other)
            EXPECT_TRUE(mux.count(value(id)) + stubs.count(value(id)) == 1) << "another run's " << value(id);
        size_t left = mux.count(value(mine.data[0]));
        size_t myStubs = 0;
        for (const dsStruct64_t& id : mine.stubs) myStubs += stubs.count(value(id));
        left += myStubs;
        EXPECT_EQ(left, 4 - c.gone);
        if (mux.count(value(mine.data[0])) != 0) {
            EXPECT_GE(myStubs, 1u) << "a data object without stubs";
        }
    }
}

}  // namespace
