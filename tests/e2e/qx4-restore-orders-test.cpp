// The sessions of a database's restores in every order a database may start and end them, through
// the real libkvzqx4.so on a real service, driven as a database drives it: in this process (on
// threads, or one after another) and in child processes of this program that run a script of
// session steps and can be killed at any step. In every row the image is delivered exactly once,
// byte-exact, and the next restore delivers it once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/qx4-vendor-driver.h"
#include "tests/support/okr-host.h"
#include "tests/support/pattern-bytes.h"
#include "tests/support/qx4-instance.h"
#include "tests/support/temp-dir.h"
#include "tests/support/terminal-child.h"
#include "tests/support/wait.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kTs = "20261216120000";
const std::string kInitial("\0\0\0\0\1\0\0\0\0\0\0\0\0\0\0\0", 16);

std::string library() {
    return kvztest::Qx4Instance::libDir() + "/libkvzqx4.so";
}

// A child of this program that runs the session steps of its standard input, one a line, and
// reports each as "<step> <code>": "start <alias> <N> <number> [<image>]", "read <file>" (to the
// end, the bytes into the file), "some" (one buffer), "end", "abort", "hold" (waits for the file in
// KVZ_ORDERS_RELEASE).
TEST(Qx4RestoreOrderChild, Steps) {
    const char* script = std::getenv("KVZ_ORDERS_CHILD");
    if (!script) GTEST_SKIP() << "runs as a child of the order table";
    VendorEntries vendor(library());
    ASSERT_TRUE(vendor.loaded()) << ::dlerror();
    Session session(vendor);
    std::istringstream steps(script);
    for (std::string line; std::getline(steps, line);) {
        std::istringstream words(line);
        std::string step, arg;
        words >> step >> arg;
        int code = 0;
        if (step == "start") {
            int sessions = 1, number = 1;
            std::string ts = kTs;
            words >> sessions >> number >> ts;
            code = session.start('R', arg, ts, static_cast<uint16_t>(sessions), number);
        } else if (step == "read") {
            std::string got;
            code = session.readAll(got);
            kvztest::writeFile(arg, got);
        } else if (step == "some") {
            std::string got;
            code = session.readSome(got);
        } else if (step == "end") {
            code = session.end();
        } else if (step == "abort") {
            code = session.end(QX4_VENDOR_ABORT);
        } else if (step == "hold") {
            std::cout << "hold 0" << std::endl;
            kvztest::waitUntil([] { return fs::exists(std::getenv("KVZ_ORDERS_RELEASE")); });
            continue;
        }
        std::cout << step << " " << code << std::endl;
    }
}

class Qx4RestoreOrders : public ::testing::Test {
  protected:
    void SetUp() override {
        db_.start();
        for (const std::string& e : db_.environment())
            env_.set(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
        vendor_ = std::make_unique<VendorEntries>(library());
        ASSERT_TRUE(vendor_->loaded()) << ::dlerror();
        sample_ = kvztest::patternBytes(700 * 1024 + 13, 5);
        other_ = kvztest::patternBytes(500 * 1024 + 7, 6);
        for (const auto& [alias, image] : {std::pair{"SAMPLE", &sample_}, std::pair{"OTHER", &other_}}) {
            Session backup(*vendor_);
            ASSERT_EQ(backup.start('W', alias, kTs, 1), 0)
                << backup.rc().description << db_.kestel().output();
            ASSERT_EQ(backup.write(*image), 0) << backup.rc().description;
            ASSERT_EQ(backup.end(), 0) << backup.rc().description;
        }
    }

    std::string state(const std::string& alias = "SAMPLE") const {
        return db_.temp() + "/.kvzqx4_res.inst1." + alias;
    }
    std::string record(const std::string& alias = "SAMPLE") const { return kvztest::readFile(state(alias)); }
    const std::string& image(const std::string& alias) const { return alias == "SAMPLE" ? sample_ : other_; }

    // A child running `script` (lines joined by '\n').
    std::unique_ptr<kvztest::TerminalChild> child(const std::string& script,
                                                  const std::vector<std::string>& extraEnv = {}) {
        char self[4096] = {};
        if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return nullptr;
        std::vector<std::string> env{"KVZ_ORDERS_CHILD=" + script, "KVZ_ORDERS_RELEASE=" + release()};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return std::make_unique<kvztest::TerminalChild>(
            std::vector<std::string>{self, "--gtest_filter=Qx4RestoreOrderChild.Steps"}, env,
            kvztest::TerminalChild::Mode::NoTerminal);
    }
    // Kills a child with its group (its tests' process holds the session) and waits until all of
    // it is gone.
    static void killWhole(kvztest::TerminalChild& p) {
        const pid_t group = p.pid();
        // The leader too, which may not lead its group yet when it has only just been started.
        ::kill(group, SIGKILL);
        ::kill(-group, SIGKILL);
        p.wait(kvztest::kHangGuard);
        EXPECT_TRUE(kvztest::waitUntil([&] {
            ::kill(-group, SIGKILL);
            return ::kill(-group, 0) != 0 && errno == ESRCH;
        }));
    }
    // A calm restore of `sessions` sessions, each in a child process of its own, all running at once:
    // the image delivered once, byte-exact, none kept out, the record put back.
    void calmInProcesses(int sessions) {
        std::vector<std::unique_ptr<kvztest::TerminalChild>> ps;
        std::vector<std::string> files;
        for (int i = 1; i <= sessions; ++i) {
            files.push_back(db_.kestel().file("calm-" + std::to_string(++calms_) + "-" + std::to_string(i)));
            ps.push_back(child("start SAMPLE " + std::to_string(sessions) + " " + std::to_string(i) +
                               "\nread " + files.back() + "\nend"));
        }
        std::vector<std::string> got;
        for (size_t i = 0; i < ps.size(); ++i) {
            ASSERT_TRUE(ps[i] && ps[i]->waitFor("end 0", kvztest::kHangGuard))
                << (ps[i] ? ps[i]->output() : "");
            EXPECT_EQ(ps[i]->wait(kvztest::kHangGuard), 0) << ps[i]->output();
            EXPECT_EQ(ps[i]->output().find("start 11"), std::string::npos) << ps[i]->output();
            got.push_back(kvztest::readFile(files[i]));
        }
        deliveredOnce(got);
        EXPECT_EQ(record(), kInitial);
    }
    // The calm restores after a fault: one in processes (two with KVZ_RESTORE_KILL_SWEEP), one on
    // threads here.
    void calmRestoresAfter(int sessions) {
        for (int calm = 1; calm <= (std::getenv("KVZ_RESTORE_KILL_SWEEP") ? 2 : 1); ++calm) {
            SCOPED_TRACE("calm restore " + std::to_string(calm) + " in processes");
            calmInProcesses(sessions);
        }
        const Run run = onThreads("SAMPLE", sessions);
        for (int code : run.starts) EXPECT_EQ(code, 0);
        deliveredOnce(run.got);
        EXPECT_EQ(record(), kInitial);
    }
    std::string release() { return db_.kestel().file("release"); }

    // One restore of `sessions` sessions on threads of this process, all started before any reads:
    // what each session delivered and each start's code.
    struct Run {
        std::vector<std::string> got;
        std::vector<int> starts;
        std::vector<std::string> descriptions;
    };
    Run onThreads(const std::string& alias, int sessions) {
        Run run;
        run.got.resize(static_cast<size_t>(sessions));
        run.starts.resize(static_cast<size_t>(sessions));
        run.descriptions.resize(static_cast<size_t>(sessions));
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < sessions; ++i)
            threads.emplace_back([&, i] {
                Session s(*vendor_);
                run.starts[static_cast<size_t>(i)] =
                    s.start('R', alias, kTs, static_cast<uint16_t>(sessions), i + 1);
                run.descriptions[static_cast<size_t>(i)] = s.rc().description;
                ++started;
                kvztest::waitUntil([&] { return started.load() == sessions; });
                if (s.started()) {
                    const int read = s.readAll(run.got[static_cast<size_t>(i)]);
                    EXPECT_EQ(read, 0) << s.rc().description;
                    EXPECT_EQ(s.end(), 0) << s.rc().description;
                }
            });
        for (auto& t : threads) t.join();
        return run;
    }
    // Sessions one after another in this process, each started, read and ended.
    void inTurn(int from, int to, int sessions, std::vector<std::string>& got,
                const std::string& alias = "SAMPLE") {
        for (int i = from; i <= to; ++i) {
            Session s(*vendor_);
            ASSERT_EQ(s.start('R', alias, kTs, static_cast<uint16_t>(sessions), i), 0)
                << i << " " << s.rc().description;
            std::string bytes;
            EXPECT_EQ(s.readAll(bytes), 0) << s.rc().description;
            EXPECT_EQ(s.end(), 0) << s.rc().description;
            got.push_back(bytes);
        }
    }
    // Exactly one of the sessions delivered the image, byte-exact.
    void deliveredOnce(const std::vector<std::string>& got, const std::string& alias = "SAMPLE") {
        int delivering = 0;
        for (const std::string& g : got)
            if (!g.empty()) {
                ++delivering;
                EXPECT_TRUE(g == image(alias))
                    << alias << ": " << g.size() << " bytes of " << image(alias).size();
            }
        EXPECT_EQ(delivering, 1) << alias << ": sessions that delivered the image";
    }
    // The next restore, one session here, delivers the image once; the record is put back.
    void nextDeliversOnce(const std::string& alias = "SAMPLE") {
        std::vector<std::string> got;
        inTurn(1, 1, 1, got, alias);
        deliveredOnce(got, alias);
        EXPECT_EQ(record(alias), kInitial) << alias;
    }

    // The sessions of one restore of image `ts` in child processes, one after another, each read to
    // the end: what each delivered.
    std::vector<std::string> inChildren(const std::string& ts, int sessions) {
        std::vector<std::string> got;
        for (int i = 1; i <= sessions; ++i) {
            const std::string into = db_.kestel().file("child-" + std::to_string(i));
            auto p = child("start SAMPLE " + std::to_string(sessions) + " " + std::to_string(i) + " " + ts +
                           "\nread " + into + "\nend");
            EXPECT_TRUE(p && p->waitFor("end 0", kvztest::kHangGuard)) << (p ? p->output() : "");
            if (p) {
                EXPECT_EQ(p->wait(kvztest::kHangGuard), 0) << p->output();
            }
            got.push_back(kvztest::readFile(into));
        }
        return got;
    }

    kvztest::Qx4Instance db_{4};
    int calms_ = 0;
    kvztest::ScopedEnv env_;
    std::unique_ptr<VendorEntries> vendor_;
    std::string sample_, other_;
};

// Each row leaves the record put back, and the next row's restore (the failed start's row: a
// restore of one session, here and in a second process) is the next restore that delivers once.
TEST_F(Qx4RestoreOrders, EveryOrderOfOneToThreeSessionsDeliversTheImageOnce) {
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE("sessions " + std::to_string(n));
        {
            SCOPED_TRACE("all at once on threads");
            const Run run = onThreads("SAMPLE", n);
            for (int code : run.starts) EXPECT_EQ(code, 0);
            deliveredOnce(run.got);
            EXPECT_EQ(record(), kInitial);
        }
        {
            SCOPED_TRACE("one after another in one process");
            std::vector<std::string> got;
            inTurn(1, n, n, got);
            deliveredOnce(got);
            EXPECT_EQ(record(), kInitial);
        }
        if (n > 1) {
            SCOPED_TRACE("one after another in two processes, the first living");
            fs::remove(release());
            const std::string first = db_.kestel().file("first");
            auto p = child("start SAMPLE " + std::to_string(n) + " 1\nread " + first + "\nend\nhold");
            ASSERT_TRUE(p && p->waitFor("hold 0", kvztest::kHangGuard)) << (p ? p->output() : "");
            std::vector<std::string> got{kvztest::readFile(first)};
            inTurn(2, n, n, got);
            deliveredOnce(got);
            EXPECT_EQ(record(), kInitial);
            kvztest::writeFile(release(), "");
            EXPECT_EQ(p->wait(kvztest::kHangGuard), 0) << p->output();
        }
        {
            SCOPED_TRACE("a failed first start, then its siblings");
            Session failed(*vendor_);
            EXPECT_EQ(failed.start('R', "SAMPLE", "19990101000000", static_cast<uint16_t>(n)), 2)
                << failed.rc().description;
            EXPECT_EQ(record(), kInitial) << "nothing of the failed restore lives";
            for (int i = 2; i <= n; ++i) {
                Session sibling(*vendor_);
                EXPECT_EQ(sibling.start('R', "SAMPLE", "19990101000000", static_cast<uint16_t>(n), i), 0)
                    << i << " " << sibling.rc().description;
                std::string got;
                EXPECT_EQ(sibling.readAll(got), 0) << sibling.rc().description;
                EXPECT_TRUE(got.empty());
                EXPECT_EQ(sibling.end(QX4_VENDOR_ABORT), 0) << sibling.rc().description;
            }
            EXPECT_EQ(record(), kInitial) << "every session of the failed restore ended";
            if (n == 2) {
                SCOPED_TRACE("a failed first start whose sibling never comes");
                Session alone(*vendor_);
                EXPECT_EQ(alone.start('R', "SAMPLE", "19990101000000", 2), 2) << alone.rc().description;
                // The next restore in a second process, this one living, takes the failed one's place.
                const std::string there = db_.kestel().file("there");
                auto p = child("start SAMPLE 1 1\nread " + there + "\nend");
                ASSERT_TRUE(p && p->waitFor("end 0", kvztest::kHangGuard)) << (p ? p->output() : "");
                EXPECT_EQ(p->wait(kvztest::kHangGuard), 0) << p->output();
                deliveredOnce({kvztest::readFile(there)});
                EXPECT_EQ(record(), kInitial);
            }
            nextDeliversOnce();
        }
    }
}

// Each of 1 to 4 sessions of a restore killed in its own process at each step (after its start,
// after part of the image, after all of it, before its end), its siblings started before it (open
// here while it dies) and after it: the restore delivers the image at most once, byte-exact, and
// only if its delivering session lived; its last end puts the record back (the file of a restore
// never started), or, with none after the killed one, the next restore finds it over and delivers
// once; the calm restores after them all (2 on threads here, 1 and 2 in processes of their own)
// deliver once.
TEST_F(Qx4RestoreOrders, ASessionKilledAtEachStepCostsOnlyItsRestore) {
    struct Step {
        const char* name;
        const char* script;
    };
    const Step steps[] = {{"its start", ""},
                          {"part of the image", "\nsome"},
                          {"all of it", "\nread /dev/null"},
                          {"all of it, before its end", "\nread /dev/null\nsome"}};
    for (int n = 1; n <= 4; ++n)
        for (int killed = 1; killed <= n; ++killed)
            for (const Step& step : steps) {
                SCOPED_TRACE("session " + std::to_string(killed) + " of " + std::to_string(n) +
                             " killed after " + step.name);
                std::vector<std::unique_ptr<Session>> before;
                std::vector<std::string> got;
                for (int i = 1; i < killed; ++i) {
                    before.push_back(std::make_unique<Session>(*vendor_));
                    ASSERT_EQ(before.back()->start('R', "SAMPLE", kTs, static_cast<uint16_t>(n), i), 0)
                        << before.back()->rc().description;
                    got.emplace_back();
                    EXPECT_EQ(before.back()->readAll(got.back()), 0) << before.back()->rc().description;
                }
                fs::remove(release());
                auto p = child("start SAMPLE " + std::to_string(n) + " " + std::to_string(killed) +
                               step.script + "\nhold");
                ASSERT_TRUE(p && p->waitFor("hold 0", kvztest::kHangGuard)) << (p ? p->output() : "");
                EXPECT_EQ(p->output().find("start 0"), p->output().rfind("start ")) << p->output();
                // The child leads its group; its tests' process (under the program's watchdog) is in
                // it and holds the session: all of it is gone before the next start looks.
                const pid_t group = p->pid();
                ::kill(-group, SIGKILL);
                p->wait(kvztest::kHangGuard);
                ASSERT_TRUE(kvztest::waitUntil([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }));
                inTurn(killed + 1, n, n, got);
                for (auto& s : before) EXPECT_EQ(s->end(), 0) << s->rc().description;
                int delivering = 0;
                for (const std::string& g : got) {
                    delivering += g.empty() ? 0 : 1;
                    if (!g.empty()) {
                        EXPECT_TRUE(g == sample_) << g.size() << " bytes";
                    }
                }
                EXPECT_EQ(delivering, killed == 1 ? 0 : 1) << "sessions of the broken restore that delivered";
                // Its last end put the record back; with none after the killed one the next start
                // finds the restore over and begins.
                if (record() != kInitial) {
                    EXPECT_EQ(killed, n) << "the record left by a restore whose sessions did not all end";
                    nextDeliversOnce();
                }
            }
    const Run run = onThreads("SAMPLE", 2);
    for (int code : run.starts) EXPECT_EQ(code, 0);
    deliveredOnce(run.got);
    deliveredOnce(inChildren(kTs, 1));
    deliveredOnce(inChildren(kTs, 2));
    EXPECT_EQ(record(), kInitial);
}

// Two orders, one process per session: a 3-session restore whose first session delivered
// and ended, its second killed after its start, its third started after; a 2-session restore whose
// first session was killed after part of the image, its second started after; then four calm
// restores of 2 sessions in processes of their own. Each broken restore delivers at most once, and
// every calm restore after it delivers once.
TEST_F(Qx4RestoreOrders, LateSiblingsOfAKilledSessionReadNothingAndTheCalmRestoresAfterSucceed) {
    auto killedChild = [&](int n, int number, const std::string& steps) {
        fs::remove(release());
        auto p = child("start SAMPLE " + std::to_string(n) + " " + std::to_string(number) + steps + "\nhold");
        ASSERT_TRUE(p && p->waitFor("hold 0", kvztest::kHangGuard)) << (p ? p->output() : "");
        const pid_t group = p->pid();
        ::kill(-group, SIGKILL);
        p->wait(kvztest::kHangGuard);
        ASSERT_TRUE(kvztest::waitUntil([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }));
    };
    {
        SCOPED_TRACE("3 sessions: 1 delivers, 2 killed after its start, 3 after it");
        const std::string first = db_.kestel().file("first");
        auto p1 = child("start SAMPLE 3 1\nread " + first + "\nend");
        ASSERT_TRUE(p1 && p1->waitFor("end 0", kvztest::kHangGuard)) << (p1 ? p1->output() : "");
        EXPECT_EQ(p1->wait(kvztest::kHangGuard), 0) << p1->output();
        deliveredOnce({kvztest::readFile(first)});
        ASSERT_NO_FATAL_FAILURE(killedChild(3, 2, ""));
        const std::string third = db_.kestel().file("third");
        auto p = child("start SAMPLE 3 3\nread " + third + "\nend");
        ASSERT_TRUE(p && p->waitFor("end 0", kvztest::kHangGuard)) << (p ? p->output() : "");
        EXPECT_EQ(p->wait(kvztest::kHangGuard), 0) << p->output();
        EXPECT_EQ(kvztest::readFile(third), "") << "the image delivered twice";
        EXPECT_EQ(record(), kInitial);
    }
    {
        SCOPED_TRACE("2 sessions: 1 killed after part of the image, 2 after it");
        ASSERT_NO_FATAL_FAILURE(killedChild(2, 1, "\nsome"));
        const std::string second = db_.kestel().file("second");
        auto p = child("start SAMPLE 2 2\nread " + second + "\nend");
        ASSERT_TRUE(p && p->waitFor("end 0", kvztest::kHangGuard)) << (p ? p->output() : "");
        EXPECT_EQ(p->wait(kvztest::kHangGuard), 0) << p->output();
        EXPECT_EQ(kvztest::readFile(second), "") << "the image delivered after part of it";
        EXPECT_EQ(record(), kInitial);
    }
    for (int calm = 1; calm <= 4; ++calm) {
        SCOPED_TRACE("calm restore " + std::to_string(calm));
        std::vector<std::unique_ptr<kvztest::TerminalChild>> sessions;
        std::vector<std::string> files;
        for (int i = 1; i <= 2; ++i) {
            files.push_back(db_.kestel().file("calm-" + std::to_string(i)));
            sessions.push_back(
                child("start SAMPLE 2 " + std::to_string(i) + "\nread " + files.back() + "\nend"));
        }
        std::vector<std::string> got;
        for (size_t i = 0; i < sessions.size(); ++i) {
            ASSERT_TRUE(sessions[i] && sessions[i]->waitFor("end 0", kvztest::kHangGuard))
                << (sessions[i] ? sessions[i]->output() : "");
            EXPECT_EQ(sessions[i]->wait(kvztest::kHangGuard), 0) << sessions[i]->output();
            got.push_back(kvztest::readFile(files[i]));
        }
        deliveredOnce(got);
        EXPECT_EQ(record(), kInitial);
    }
}

// A restore in progress in another process keeps a restore of the same database out that cannot
// belong to it; the kept-out start leaves its record alone, and the restore in progress delivers the
// image once. Restores of two databases at once each deliver their own image once.
TEST_F(Qx4RestoreOrders, AKeptOutRestoreLeavesTheOneInProgressAndTwoDatabasesRunApart) {
    for (int n = 2; n <= 3; ++n) {
        SCOPED_TRACE("sessions " + std::to_string(n));
        fs::remove(release());
        const std::string first = db_.kestel().file("first");
        auto a = child("start SAMPLE " + std::to_string(n) + " 1\nhold\nread " + first + "\nend");
        ASSERT_TRUE(a && a->waitFor("hold 0", kvztest::kHangGuard)) << (a ? a->output() : "");
        const std::string before = record();
        Session kept(*vendor_);
        EXPECT_EQ(kept.start('R', "SAMPLE", kTs, 1), 11);
        EXPECT_STREQ(kept.rc().description, "a restore runs: retry at end");
        EXPECT_EQ(record().substr(0, 16), before.substr(0, 16)) << "the kept-out start changed the restore";
        kvztest::writeFile(release(), "");
        ASSERT_TRUE(a->waitFor("end 0", kvztest::kHangGuard)) << a->output();
        EXPECT_EQ(a->wait(kvztest::kHangGuard), 0) << a->output();
        std::vector<std::string> got{kvztest::readFile(first)};
        inTurn(2, n, n, got);
        deliveredOnce(got);
        EXPECT_EQ(record(), kInitial);
    }
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE("two databases, sessions " + std::to_string(n));
        Run sample, other;
        std::thread t([&] { other = onThreads("OTHER", n); });
        sample = onThreads("SAMPLE", n);
        t.join();
        deliveredOnce(sample.got, "SAMPLE");
        deliveredOnce(other.got, "OTHER");
        EXPECT_EQ(record("SAMPLE"), kInitial);
        EXPECT_EQ(record("OTHER"), kInitial);
    }
    nextDeliversOnce("SAMPLE");
    nextDeliversOnce("OTHER");
}

// Sessions kept out while another restore runs, with siblings that start after it ended, two
// restores of two images ordered, and the advice of a kept-out start followed: every restore that
// is not kept out delivers its image once, byte-exact, no session of a kept-out restore reads it,
// and the next restores of 1 and N sessions, here and in other processes, deliver once.
class Qx4KeptOutRestores : public Qx4RestoreOrders {
  protected:
    const std::string runs_ = "a restore runs: retry at end";

    // One session of `ts` started here and read to the end: its start's code.
    int startAndRead(Session& s, const std::string& ts, int sessions, int number, std::string& got) {
        const int code = s.start('R', "SAMPLE", ts, static_cast<uint16_t>(sessions), number);
        if (code == 0) {
            EXPECT_EQ(s.readAll(got), 0) << s.rc().description;
        }
        return code;
    }
    // A child that starts a session of `ts` and holds it before it reads into `into`.
    std::unique_ptr<kvztest::TerminalChild> holding(const std::string& ts, int sessions,
                                                    const std::string& into) {
        fs::remove(release());
        auto p =
            child("start SAMPLE " + std::to_string(sessions) + " 1 " + ts + "\nhold\nread " + into + "\nend");
        EXPECT_TRUE(p && p->waitFor("hold 0", kvztest::kHangGuard)) << (p ? p->output() : "");
        return p;
    }
    void releaseAndEnd(kvztest::TerminalChild& p) {
        kvztest::writeFile(release(), "");
        EXPECT_TRUE(p.waitFor("end 0", kvztest::kHangGuard)) << p.output();
        EXPECT_EQ(p.wait(kvztest::kHangGuard), 0) << p.output();
    }
    // The next restores of SAMPLE's image: 1 and 2 sessions here, then in other processes.
    void nextRestores() {
        SCOPED_TRACE("the next restores");
        nextDeliversOnce();
        const Run run = onThreads("SAMPLE", 2);
        for (int code : run.starts) EXPECT_EQ(code, 0);
        deliveredOnce(run.got);
        deliveredOnce(inChildren(kTs, 1));
        deliveredOnce(inChildren(kTs, 2));
        EXPECT_EQ(record(), kInitial);
    }
};

// A restore of 2 beside a running restore of 1 in another process: its first session is kept
// out, its second starts after the running one ended (committed here, or aborted in another
// process), reads nothing and ends the kept-out restore.
TEST_F(Qx4KeptOutRestores, TheLateSiblingOfAKeptOutSessionEndsItsRestore) {
    for (const bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "the sibling aborted, in another process" : "the sibling committed, here");
        const std::string c = db_.kestel().file("c");
        auto running = holding(kTs, 1, c);
        ASSERT_TRUE(running);
        Session a(*vendor_);
        EXPECT_EQ(a.start('R', "SAMPLE", kTs, 2), 11);
        EXPECT_STREQ(a.rc().description, runs_.c_str());
        releaseAndEnd(*running);
        deliveredOnce({kvztest::readFile(c)});
        if (abort) {
            const std::string b = db_.kestel().file("b");
            auto sibling = child("start SAMPLE 2 2\nread " + b + "\nabort");
            ASSERT_TRUE(sibling && sibling->waitFor("abort 0", kvztest::kHangGuard))
                << (sibling ? sibling->output() : "");
            EXPECT_EQ(sibling->wait(kvztest::kHangGuard), 0) << sibling->output();
            EXPECT_EQ(kvztest::readFile(b), "") << "a session of the kept-out restore read the image";
        } else {
            Session b(*vendor_);
            std::string got;
            EXPECT_EQ(startAndRead(b, kTs, 2, 2, got), 0) << b.rc().description;
            EXPECT_EQ(got, "") << "a session of the kept-out restore read the image";
            EXPECT_EQ(b.end(), 0) << b.rc().description;
        }
        EXPECT_EQ(record(), kInitial);
        nextRestores();
    }
}

// Two 2-session restores of two images of one database, ordered: 1 of A, 1 of B (kept out), 2 of
// A, then 2 of B while A runs (in another process: kept out) or after A ended (here, aborted: it
// reads nothing and ends B). A delivers once; afterwards both images restore once.
TEST_F(Qx4KeptOutRestores, TwoRestoresOfTwoImagesOrderedLeaveNothingBehind) {
    const std::string kTs2 = "20261216130000";
    const std::string second = kvztest::patternBytes(300 * 1024 + 3, 7);
    {
        Session backup(*vendor_);
        ASSERT_EQ(backup.start('W', "SAMPLE", kTs2, 1), 0) << backup.rc().description;
        ASSERT_EQ(backup.write(second), 0) << backup.rc().description;
        ASSERT_EQ(backup.end(), 0) << backup.rc().description;
    }
    for (const bool secondWhileRunning : {false, true}) {
        SCOPED_TRACE(secondWhileRunning ? "2 of B while A runs" : "2 of B after A ended");
        Session a1(*vendor_), b1(*vendor_), a2(*vendor_);
        std::vector<std::string> gotA(2);
        EXPECT_EQ(a1.start('R', "SAMPLE", kTs, 2), 0) << a1.rc().description;
        EXPECT_EQ(b1.start('R', "SAMPLE", kTs2, 2), 11);
        EXPECT_STREQ(b1.rc().description, runs_.c_str());
        EXPECT_EQ(a2.start('R', "SAMPLE", kTs, 2, 2), 0) << a2.rc().description;
        if (secondWhileRunning) {
            auto b2 = child("start SAMPLE 2 2 " + kTs2);
            ASSERT_TRUE(b2 && b2->waitFor("start 11", kvztest::kHangGuard)) << (b2 ? b2->output() : "");
            b2->wait(kvztest::kHangGuard);
        }
        EXPECT_EQ(a1.readAll(gotA[0]), 0) << a1.rc().description;
        EXPECT_EQ(a2.readAll(gotA[1]), 0) << a2.rc().description;
        EXPECT_EQ(a2.end(), 0) << a2.rc().description;
        EXPECT_EQ(a1.end(), 0) << a1.rc().description;
        deliveredOnce(gotA);
        if (!secondWhileRunning) {
            Session b2(*vendor_);
            std::string got;
            EXPECT_EQ(startAndRead(b2, kTs2, 2, 2, got), 0) << b2.rc().description;
            EXPECT_EQ(got, "") << "a session of the kept-out restore read the image";
            EXPECT_EQ(b2.end(QX4_VENDOR_ABORT), 0) << b2.rc().description;
        }
        EXPECT_EQ(record(), kInitial);
        nextRestores();
        Session b(*vendor_);
        std::string got;
        EXPECT_EQ(startAndRead(b, kTs2, 1, 1, got), 0) << b.rc().description;
        EXPECT_TRUE(got == second) << got.size() << " bytes of the second image's " << second.size();
        EXPECT_EQ(b.end(), 0) << b.rc().description;
    }
}

// The advice followed: a restore of 1 kept out while a restore of 2 runs (one session in another
// process, one here) is told so, and started again once that restore ended it delivers once.
TEST_F(Qx4KeptOutRestores, TheAdviceOfAKeptOutStartFollowedDeliversOnce) {
    const std::string first = db_.kestel().file("first");
    auto running = holding(kTs, 2, first);
    ASSERT_TRUE(running);
    Session joined(*vendor_);
    EXPECT_EQ(joined.start('R', "SAMPLE", kTs, 2, 2), 0) << joined.rc().description;
    Session kept(*vendor_);
    EXPECT_EQ(kept.start('R', "SAMPLE", kTs, 1), 11);
    EXPECT_STREQ(kept.rc().description, runs_.c_str());
    // Kept out in a second process too, whose session log lies in this test's folder.
    auto other = child("start SAMPLE 1 1");
    ASSERT_TRUE(other && other->waitFor("start 11", kvztest::kHangGuard)) << (other ? other->output() : "");
    other->wait(kvztest::kHangGuard);
    const std::string log = kvztest::readFile(db_.diag() + "/kvzqx4_log." + kTs);
    EXPECT_NE(log.find("Start the restore again when that restore has ended."), std::string::npos);
    EXPECT_EQ(log.find("remove the file"), std::string::npos);
    releaseAndEnd(*running);
    std::vector<std::string> got{kvztest::readFile(first), ""};
    EXPECT_EQ(joined.readAll(got[1]), 0) << joined.rc().description;
    EXPECT_EQ(joined.end(), 0) << joined.rc().description;
    deliveredOnce(got);
    EXPECT_EQ(record(), kInitial);
    nextRestores();
}

// A restore of 1 to 4 sessions, each in a process of its own, all killed at a moment: at once, after
// each session's start, after part of the image; and a refused opening of session 1 (an image the
// store does not hold) that the database gives up on (no sibling ever starts). The next calm
// restores in processes and on threads deliver the image once, byte-exact. CI runs two moments of 2
// sessions and one calm restore in processes; KVZ_RESTORE_KILL_SWEEP=1 runs every moment of 1 to 4
// sessions and two.
TEST_F(Qx4RestoreOrders, ARestoreInProcessesKilledAtAnyMomentCostsNoCalmRestore) {
    const bool sweep = std::getenv("KVZ_RESTORE_KILL_SWEEP") != nullptr;
    for (int n = sweep ? 1 : 2; n <= (sweep ? 4 : 2); ++n)
        for (int moment = 0; moment <= n + 1; ++moment) {
            // CI: after session 1's start and after part of the image.
            if (!sweep && moment != 1 && moment != n + 1) continue;
            // 0: at once; k: after session k's start; n + 1: after session 1 read part of the image.
            SCOPED_TRACE(std::to_string(n) + " sessions, moment " + std::to_string(moment));
            fs::remove(release());
            std::vector<std::unique_ptr<kvztest::TerminalChild>> ps;
            // At once: every child runs, none has started its session.
            for (int i = 1; i <= n; ++i)
                ps.push_back(child(std::string(moment == 0 ? "hold\n" : "") + "start SAMPLE " +
                                   std::to_string(n) + " " + std::to_string(i) + (i == 1 ? "\nsome" : "") +
                                   "\nhold"));
            for (auto& p : ps) ASSERT_TRUE(p);
            if (moment == 0) {
                for (auto& p : ps) EXPECT_TRUE(p->waitFor("hold 0", kvztest::kHangGuard)) << p->output();
            } else if (moment <= n) {
                EXPECT_TRUE(ps[static_cast<size_t>(moment - 1)]->waitFor("start 0", kvztest::kHangGuard))
                    << ps[static_cast<size_t>(moment - 1)]->output();
            } else if (moment == n + 1) {
                EXPECT_TRUE(ps[0]->waitFor("some 0", kvztest::kHangGuard)) << ps[0]->output();
            }
            for (auto& p : ps) killWhole(*p);
            calmRestoresAfter(n);
        }
    {
        SCOPED_TRACE("a refused opening of session 1, the database gives up");
        // The store has no object of that image: the opening is refused, no sibling ever starts.
        auto p = child("start SAMPLE 2 1 19990101000000");
        ASSERT_TRUE(p && p->waitFor("start ", kvztest::kHangGuard)) << (p ? p->output() : "");
        EXPECT_EQ(p->wait(kvztest::kHangGuard), 0) << p->output();
        EXPECT_NE(p->output().find("start 2"), std::string::npos) << p->output();
        EXPECT_EQ(record(), kInitial);
        calmRestoresAfter(2);
    }
}

// A session started twice (before and after the others), a number given twice, one started again
// after it ended while its sibling reads, and a block ended twice: the image arrives once,
// byte-exact; a start whose number lives is kept out, one whose number ended reads nothing; the
// second end is refused; the calm restores after it deliver once.
TEST_F(Qx4RestoreOrders, ASessionStartedOrEndedTwiceDeliversTheImageOnce) {
    struct Row {
        const char* what;
        int sessions;
        std::vector<int> numbers;  // the starts in order
        std::vector<int> codes;    // their codes
        int endFirstBefore = 0;    // the first start read and ended before the start of this index
    };
    const Row rows[] = {
        {"session 1 twice, before the others", 2, {1, 1, 2}, {0, 11, 0}},
        {"session 1 twice, after the others", 3, {1, 2, 3, 1}, {0, 0, 0, 11}},
        {"number 2 given twice", 3, {1, 2, 2, 3}, {0, 0, 11, 0}},
        {"session 1 again after it ended, its sibling reading", 2, {1, 2, 1}, {0, 0, 0}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::unique_ptr<Session>> sessions;
        std::vector<std::string> got(row.numbers.size());
        for (size_t i = 0; i < row.numbers.size(); ++i) {
            if (row.endFirstBefore > 0 && i == static_cast<size_t>(row.endFirstBefore)) {
                EXPECT_EQ(sessions[0]->readAll(got[0]), 0) << sessions[0]->rc().description;
                EXPECT_EQ(sessions[0]->end(), 0) << sessions[0]->rc().description;
            }
            sessions.push_back(std::make_unique<Session>(*vendor_));
            EXPECT_EQ(
                sessions[i]->start('R', "SAMPLE", kTs, static_cast<uint16_t>(row.sessions), row.numbers[i]),
                row.codes[i])
                << "start " << i << ": " << sessions[i]->rc().description;
        }
        for (size_t i = 0; i < sessions.size(); ++i)
            if (sessions[i]->started()) {
                EXPECT_EQ(sessions[i]->readAll(got[i]), 0) << sessions[i]->rc().description;
            }
        for (size_t i = sessions.size(); i-- > 0;)
            if (sessions[i]->started()) {
                void* block = sessions[i]->block();
                EXPECT_EQ(sessions[i]->end(), 0) << sessions[i]->rc().description;
                SessionInitOutput out{};
                ReturnCode rc{};
                EXPECT_EQ(vendor_->end(QX4_VENDOR_COMMIT, block, &out, &rc), QX4_VENDOR_INVALID)
                    << "a second end of the block";
            }
        deliveredOnce(got);
        EXPECT_EQ(record(), kInitial);
        const Run calm = onThreads("SAMPLE", row.sessions);
        for (int code : calm.starts) EXPECT_EQ(code, 0);
        deliveredOnce(calm.got);
        EXPECT_EQ(record(), kInitial);
    }
    calmRestoresAfter(3);
}

}  // namespace
}  // namespace e2e
