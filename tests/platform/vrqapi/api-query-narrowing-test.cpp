// Object queries narrowed in SQL by the patterns' fixed prefixes answer
// exactly what matching every row of the node answers, at 10k objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/vrqapi/catalog.h"
#include "platform/vrqapi/pattern.h"
#include "platform/vrqapi/vrqapi.h"
#include "vrq-test-support.h"

namespace {

using vrqtest::StoreFixture;

constexpr int kObjects = 10000;

struct Row {
    uint64_t id;
    std::string fs, hl, ll;
};

// Archive objects of NODE1 written straight into the catalog in one
// transaction (no data files: queries do not read them).
void addObjects(const StoreFixture& fx, const std::vector<std::string>& spaces) {
    vrq::Catalog c(fx.storeDir + "/catalog.db", false);
    vrq::Catalog::WriteTxn txn(c);
    std::vector<int64_t> fsIds;
    for (const auto& name : spaces) {
        vrq::Statement s = c.prepare("SELECT id FROM filespaces WHERE name = ?1");
        s.bind(1, name);
        ASSERT_TRUE(s.step()) << name;
        fsIds.push_back(s.i64(0));
    }
    const char* hls[] = {"", "\\oracle", "\\ora\\x", "\xff\xff", "/a*b"};
    vrq::Statement ins = c.prepare(
        "INSERT INTO objects(fs_id, kind, hl, ll, obj_type, owner, descr, obj_info, mc, ins_date, exp_date,"
        " size_estimate, size, compressed, state) VALUES(?1, ?2, ?3, ?4, 1, '', 'd', '', 'DEFAULT', 1, 0, 0, "
        "0, 0, "
        "0)");
    for (int i = 0; i < kObjects; ++i) {
        std::string ll;
        switch (i % 5) {
            case 0:
                ll = "\\KEY_" + std::to_string(i);
                break;
            case 1:
                ll = "\\\\.\\stub" + std::to_string(i);
                break;
            case 2:
                ll = "/data/file" + std::to_string(i) + ".dbf";
                break;
            case 3:
                ll = "\xff" + std::to_string(i) + "\xff";
                break;
            default:
                ll = "?*" + std::to_string(i % 100);
                break;
        }
        ins.reset();
        ins.bind(1, fsIds[static_cast<size_t>(i) % fsIds.size()])
            .bind(2, int64_t{i % 7 == 0 ? 0 : 1})  // a few backup objects, never in archive answers
            .bind(3, std::string_view(hls[(i / 5) % 5]))
            .bind(4, ll);
        ins.run();
    }
    txn.commit();
}

// What matching every archive row of the node gives, in id order.
std::vector<uint64_t> matchEveryRow(const StoreFixture& fx, const std::string& fs, const std::string& hl,
                                    const std::string& ll) {
    vrq::Catalog c(fx.storeDir + "/catalog.db", false);
    vrq::Statement s = c.prepare(
        "SELECT o.id, f.name, o.hl, o.ll FROM objects o JOIN filespaces f ON f.id = o.fs_id JOIN nodes n ON "
        "n.id "
        "= f.node_id WHERE n.name = 'NODE1' AND o.kind = 1 ORDER BY o.id");
    std::vector<uint64_t> ids;
    while (s.step())
        if (vrq::patternMatch(fs, s.text(1)) && vrq::patternMatch(hl, s.text(2)) &&
            vrq::patternMatch(ll, s.text(3)))
            ids.push_back(static_cast<uint64_t>(s.i64(0)));
    return ids;
}

TEST(QueryNarrowing, AnswersAsMatchingEveryRow) {
    StoreFixture fx;
    const std::vector<std::string> spaces = {"kvz", "kvzmux", "kvz\xff", "k\\v"};
    uint32_t h = fx.signOn();
    for (const auto& fs : spaces) ASSERT_EQ(vrqtest::registerFs(h, fs), 0);
    addObjects(fx, spaces);

    struct Case {
        const char *fs, *hl, *ll;
    };
    const Case cases[] = {
        {"kvz", "", "\\KEY_100"},                  // exact, and a prefix of other names
        {"kvz", "", "\\KEY_1000"},                 // exact
        {"kvzmux", "\\oracle", "\\KEY_1*"},        // trailing *
        {"kvz*", "*", "\\KEY_2*"},                 // prefixes in two columns
        {"*", "*", "*16"},                         // leading *
        {"*", "*", "*"},                           // everything
        {"kvzmu?", "\\ora?le", "\\\\.\\stub1?1"},  // ? inside
        {"k\\v", "\\ora\\x", "\\\\.\\*"},          // backslashes
        {"kvz\xff", "\xff\xff", "\xff*"},          // prefixes of 0xff bytes: no upper bound
        {"kvz", "",
         "\xff"
         "1*\xff"},             // 0xff then more
        {"*", "/a*", "?*1"},    // names holding * and ?
        {"*", "", ""},          // empty low-level pattern: empty names only
        {"kvz", "", "\\KEY_"},  // a prefix of names, as an exact name
        {"none", "*", "*"},
    };
    for (const auto& c : cases) {
        std::vector<uint64_t> expected = matchEveryRow(fx, c.fs, c.hl, c.ll);
        int16_t rc = 0;
        std::vector<uint64_t> got;
        for (const auto& f : vrqtest::queryArchive(h, c.fs, c.hl, c.ll, nullptr, &rc)) got.push_back(f.id);
        EXPECT_EQ(got, expected) << c.fs << " " << c.hl << " " << c.ll;
        EXPECT_EQ(rc, expected.empty() ? VLQ_RC_ABORT_NO_MATCH : VLQ_RC_FINISHED) << c.ll;
    }
    vlqTerminate(h);
}

TEST(QueryNarrowing, PrefixesAndTheirEnds) {
    EXPECT_EQ(vrq::patternPrefix("\\KEY_1*"), "\\KEY_1");
    EXPECT_EQ(vrq::patternPrefix("ab?c*"), "ab");
    EXPECT_EQ(vrq::patternPrefix("*x"), "");
    EXPECT_EQ(vrq::patternPrefix("abc"), "abc");
    EXPECT_EQ(vrq::prefixEnd("ab"), "ac");
    EXPECT_EQ(vrq::prefixEnd("a\xff\xff"), "b");
    EXPECT_EQ(vrq::prefixEnd("\xff"), std::nullopt);
    EXPECT_EQ(vrq::prefixEnd(""), std::nullopt);
}

}  // namespace
