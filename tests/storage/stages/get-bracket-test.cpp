// The get stage when the server refuses to open the get bracket of an object set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "storage/stages/vorn-get-task.h"
#include "tests/storage/stages/stage-fixture.h"

namespace {

// Runs in a child process (the fault rules are read once per process): a get stage on
// the embedded server whose read ends with `code`. The child exits 0 when the parent heard
// ZUQ5002E with the server's text and nothing else, downstream got BEGIN_OPERATION but no
// END_OPERATION, and the set is marked gone exactly when its object is not there.
int refused_bracket_scenario(int16_t code) {
    OKR_Log_Context context(50);
    kvz::FastClock clock;
    kvz::ScopedClock scoped_clock(clock);
    TempStore store;
    OKR_CountedPtr<Recording_Supervisor> supervisor(new Recording_Supervisor(&context));
    if (supervisor->open() != 0) return 2;
    OKR_CountedPtr<Recording_Sink> sink(new Recording_Sink(supervisor.get()));
    if (sink->open() != 0) return 2;
    OKR_CountedPtr<VORN_Get_Task> get(new VORN_Get_Task("VORN_Get_Task", supervisor.get(), 50, 2));
    get->set_successor(sink.get());
    if (get->open() != 0) return 2;

    Object_Set set(1);
    const auto sd = store.description();
    get->put(VORN_Task::new_session_description_block(ENSURE_SESSION, &sd));
    get->put(OKR_Task::make_message(BEGIN_OPERATION, set.set.get()));
    const bool heard = supervisor->events.wait([&] { return !supervisor->logs.empty(); });
    get->stop();
    sink->stop();
    supervisor->stop();

    const std::string expected = "ZUQ5002E: Vorquay Error:\n";
    const std::string rc = " (rc=" + std::to_string(code) + ").\n";
    std::lock_guard<std::mutex> lock(sink->events.mutex);
    const bool ok = heard && supervisor->logs.size() == 1 && supervisor->numbers[0] == 210 &&
                    supervisor->logs[0].find(expected) != std::string::npos &&
                    supervisor->logs[0].find(rc) != std::string::npos &&
                    sink->kinds == std::vector<std::string>{"BEGIN"} &&
                    set.set->storedObjectGone() == (code == VLQ_RC_ABORT_NO_MATCH);
    if (!ok) {
        fprintf(stderr, "expected: %s\n", expected.c_str());
        for (const auto& l : supervisor->logs) fprintf(stderr, "log: %s\n", l.c_str());
        for (const auto& k : sink->kinds) fprintf(stderr, "downstream: %s\n", k.c_str());
    }
    return ok ? 0 : 1;
}

TEST(GetBracketTest, RefusedBracketReportsTheServerText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* faults;
        int16_t code;
    } cases[] = {
        // Refused twice: the read and its one retry on a new session.
        {"vlqBeginGetData:1-2:2900", 2900},
        {"vlqBeginGetData:1-2:2041", 2041},
        // Refused once: asked again, and the set's object (none is stored) is not there.
        {"vlqBeginGetData:1:2900", VLQ_RC_ABORT_NO_MATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        setenv("VRQ_FAULTS", c.faults, 1);
        EXPECT_EXIT(std::exit(refused_bracket_scenario(c.code)), ::testing::ExitedWithCode(0), "");
        unsetenv("VRQ_FAULTS");
    }
}

}  // namespace
