// Archive queries per second at 1k, 10k and 100k objects of a node: exact
// names and prefix patterns (each matching ten objects), answered through the
// API (the query narrowed in SQL by the pattern's fixed prefix) against the
// former way of reading every row of the node with the pattern's matcher on
// each, run here on the same catalog over an open connection.  "before"
// leaves out the API's own costs per query (its connection for the query, the
// response records), so the ratio understates the gain.  The catalog is
// filled straight in one transaction; queries read no object data.
//
//   bench_vrqapi_query [--dir DIR] [--objects N,N,...] [--rounds N] [--ms MS]
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/vrqapi/bench-support.h"
#include "platform/vrqapi/catalog.h"
#include "platform/vrqapi/option-file.h"
#include "platform/vrqapi/pattern.h"
#include "platform/vrqapi/store.h"
#include "platform/vrqapi/vrq-error.h"
#include "platform/vrqapi/vrqapi.h"

namespace {

using vrqbench::Clock;
using vrqbench::seconds;

const char* kUsage = "usage: bench_vrqapi_query [--dir DIR] [--objects N,N,...] [--rounds N] [--ms MS]";

using vrqbench::check;
using vrqbench::die;
using vrqbench::removeTree;

std::string name(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "\\KEY_%07d", i);
    return buf;
}

// A store with `count` archive objects "\KEY_nnnnnnn" in file space "kvzmux" of node BENCH.
void fill(const std::string& store, int count) {
    vrq::Catalog c(store + "/catalog.db", false);
    vrq::Catalog::WriteTxn txn(c);
    vrq::Statement fs = c.prepare("SELECT id FROM filespaces WHERE name = 'kvzmux'");
    if (!fs.step()) die("no file space");
    const int64_t fsId = fs.i64(0);
    vrq::Statement ins = c.prepare(
        "INSERT INTO objects(fs_id, kind, hl, ll, obj_type, owner, descr, obj_info, mc, ins_date, exp_date,"
        " size_estimate, size, compressed, state) VALUES(?1, 1, '', ?2, 1, '', 'SAP___2412151030 #1.COPY "
        "001',"
        " '', 'DEFAULT', 1, 0, 0, 0, 0, 0)");
    for (int i = 0; i < count; ++i) {
        ins.reset();
        ins.bind(1, fsId).bind(2, name(i));
        ins.run();
    }
    txn.commit();
}

// Through the API: the number of objects the pattern gives.
size_t apiQuery(uint32_t h, const std::string& ll) {
    vlqObjName n{};
    std::strcpy(n.fs, "kvzmux");
    std::strncpy(n.ll, ll.c_str(), sizeof n.ll - 1);
    n.objType = VLQ_OBJ_ANY;
    vlqQryArchiveData q{};
    q.stVersion = 1;
    q.objName = &n;
    q.owner = "";
    q.insDateUpperBound.year = 65535;
    q.expDateUpperBound.year = 65535;
    check(vlqBeginQuery(h, qtArchive, &q), "vlqBeginQuery");
    vlqArchiveResp resp{};
    resp.stVersion = 2;
    vlqDataBlk b{1, sizeof resp, 0, reinterpret_cast<char*>(&resp)};
    size_t found = 0;
    while (vlqGetNextQObj(h, &b) == VLQ_RC_MORE_DATA) ++found;
    vlqEndQuery(h);
    return found;
}

// The former way: every row of the node (an exact name compared in SQL,
// though without the index), the matcher on each.
size_t everyRowQuery(vrq::Catalog& c, int64_t nodeId, const std::string& ll) {
    vrq::Statement s = c.prepare(
        "SELECT o.id, f.name, o.hl, o.ll, o.obj_type, o.owner, o.descr, o.obj_info, o.mc, o.ins_date, "
        "o.exp_date, o.size_estimate, o.state, o.deact_date FROM objects o JOIN filespaces f ON f.id = "
        "o.fs_id"
        " WHERE f.node_id = ?1 AND o.kind = ?2 AND (?3 IS NULL OR f.name = ?3) AND (?4 IS NULL OR o.ll = ?4)"
        " ORDER BY o.id");
    s.bind(1, nodeId).bind(2, int64_t{1}).bind(3, std::string_view("kvzmux"));
    if (vrq::patternIsLiteral(ll)) s.bind(4, ll);
    size_t found = 0;
    while (s.step()) {
        std::string fs = s.text(1), hl = s.text(2), name = s.text(3), owner = s.text(5), descr = s.text(6);
        if (vrq::patternMatch("kvzmux", fs) && vrq::patternMatch("", hl) && vrq::patternMatch(ll, name)) {
            std::string info = s.text(7), mc = s.text(8);
            ++found;
        }
    }
    return found;
}

// Queries per second of `query` over random keys, for at least `ms` milliseconds.
double rate(const std::function<size_t(int)>& query, int count, int ms, size_t expect) {
    std::mt19937 gen(7);
    size_t n = 0;
    auto t0 = Clock::now();
    double elapsed = 0;
    while (n < 3 || elapsed * 1000 < ms) {
        int key = static_cast<int>(gen() % static_cast<unsigned>(count));
        if (query(key) != expect) die("a query answered a wrong number of objects");
        ++n;
        elapsed = seconds(t0, Clock::now());
    }
    return static_cast<double>(n) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args = {
        {"dir", ""}, {"objects", "1000,10000,100000"}, {"rounds", "3"}, {"ms", "300"}};
    vrqbench::parseOptions(argc, argv, kUsage, args);
    const int rounds = static_cast<int>(vrqbench::positive(args, "rounds", kUsage));
    const int ms = static_cast<int>(vrqbench::positive(args, "ms", kUsage));
    std::vector<int> counts;
    {
        std::istringstream in(args["objects"]);
        for (std::string item; std::getline(in, item, ',');) {
            char* end = nullptr;
            long v = std::strtol(item.c_str(), &end, 10);
            if (item.empty() || *end || v < 10 || v > 10000000) {
                std::fprintf(stderr, "--objects takes counts from 10 to 10000000\n%s\n", kUsage);
                return 2;
            }
            counts.push_back(static_cast<int>(v));
        }
    }
    const std::string base = vrqbench::baseFolder(args["dir"]);

    std::printf(
        "queries per second, %d rounds of at least %d ms each; before: every row of the node matched\n",
        rounds, ms);
    std::printf("%9s %-7s %5s %12s %12s\n", "objects", "names", "round", "before q/s", "after q/s");
    for (int count : counts) {
        const std::string dir = vrqbench::makeBenchFolder(base), store = dir + "/store",
                          opt = dir + "/bench.opt";
        const uint32_t h = vrqbench::openBenchStore(store, opt, "kvzmux");
        fill(store, count);
        vrq::Catalog c(store + "/catalog.db", false);
        vrq::Statement node = c.prepare("SELECT id FROM nodes WHERE name = 'BENCH'");
        if (!node.step()) die("no node");
        const int64_t nodeId = node.i64(0);

        struct Kind {
            const char* label;
            std::function<std::string(int)> pattern;
            size_t matches;
        };
        const Kind kinds[] = {
            {"exact", [](int key) { return name(key); }, 1},
            // "\KEY_nnnnnn*": the ten names of one decade.
            {"prefix", [](int key) { return name(key).substr(0, 11) + "*"; }, 10},
        };
        for (const Kind& k : kinds) {
            vrqbench::Series before, after;
            const int keys = k.matches == 1 ? count : count / 10;
            auto keyOf = [&](int key) { return k.matches == 1 ? key : key * 10; };
            for (int round = 0; round < rounds; ++round) {
                before.add(rate([&](int key) { return everyRowQuery(c, nodeId, k.pattern(keyOf(key))); },
                                keys, ms, k.matches));
                after.add(
                    rate([&](int key) { return apiQuery(h, k.pattern(keyOf(key))); }, keys, ms, k.matches));
                std::printf("%9d %-7s %5d %12.1f %12.1f\n", count, k.label, round + 1, before.last(),
                            after.last());
            }
            std::printf(
                "%9d %-7s %5s %12s %12s  before min/median %.1f/%.1f, after min/median %.1f/%.1f, "
                "after/before %.1f\n",
                count, k.label, "all", "", "", before.min(), before.median(), after.min(), after.median(),
                after.median() / before.median());
        }
        vlqTerminate(h);
        removeTree(dir);
    }
    return 0;
}
