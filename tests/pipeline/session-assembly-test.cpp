// Session pipelines built on real stage threads: which stages exist, their ids, links, head and
// start order, and what a build that cannot complete reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "pipeline/demultiplexor-tasks.h"
#include "tests/pipeline/session-fixture.h"

namespace {

using sessiontest::SessionTest;

// Labels for the stages of a session: v0 the storage stage, moI/miI the multiplexing modules,
// cI the (de)compressors, io0 the file stage, fI its per-file stages, ctl the control task.
std::map<const OKR_Task*, std::string> labels(Control_Session* s, OKR_Task* control) {
    // The control task goes in first because the file stages name it as their successor, which
    // layout() then prints as "ctl".
    std::map<const OKR_Task*, std::string> out{{control, "ctl"}};
    auto add = [&](const Control_Module_List& list, const std::string& prefix) {
        for (size_t i = 0; i < list.entries(); ++i) out[list[i]->getTask()] = prefix + std::to_string(i);
    };
    add(s->vorn_mod_, "v");
    add(s->mux_out_mod_, "mo");
    add(s->mux_in_mod_, "mi");
    add(s->cmpr_mod_, "c");
    add(s->io_mod_, "io");
    // The per-file stages have no entry in a module list, so they are reached through the file
    // stage that owns them. Library callers' sessions have an empty io_mod_, hence the check
    // before [0].
    if (!s->io_mod_.empty()) {
        if (auto* files = dynamic_cast<multifile*>(s->io_mod_[0]->getTask()))
            for (int32_t i = 0; i < files->mux(); ++i) out[files->fileTasks()[i]] = "f" + std::to_string(i);
    }
    return out;
}

// "label=Name>successor" for every stage in creation order, then "fI>successor" of a backup
// fan-out's readers.
std::vector<std::string> layout(Control_Session* s, OKR_Task* control) {
    const auto names = labels(s, control);
    // A null successor reads "-". A task that belongs to none of the lists reads "?", so a wrong
    // link shows up as a text difference in the comparison.
    auto label = [&](const OKR_Task* t) {
        if (!t) return std::string("-");
        auto it = names.find(t);
        return it == names.end() ? std::string("?") : it->second;
    };
    // The lists group stages by role, not by age, so each text is kept with its creation number
    // and sorted on it afterwards.
    std::vector<std::pair<uint32_t, std::string>> stages;
    for (const Control_Module_List* list :
         {&s->vorn_mod_, &s->mux_out_mod_, &s->mux_in_mod_, &s->cmpr_mod_, &s->io_mod_}) {
        for (const auto& m : *list) {
            const OKR_Task* t = m->getTask();
            // Bits 16 to 23 of the id hold the creation number: 0x02030007 is slot 2, number 3,
            // serial 7.
            stages.emplace_back((m->getTaskId() >> 16) & 0xff,
                                label(t) + "=" + t->name() + ">" + label(t->successor()));
        }
    }
    std::sort(stages.begin(), stages.end());
    std::vector<std::string> out;
    for (auto& [k, text] : stages) out.push_back(text);
    // Only a backup's readers pass data on. In a restore the per-file stages are the receiving end
    // and already appear as successors, as in "c0=Compress_Unzip_Task>f0".
    if (!s->io_mod_.empty() && s->getFunction() == 1) {
        if (auto* files = dynamic_cast<multifile*>(s->io_mod_[0]->getTask()))
            for (int32_t i = 0; i < files->mux(); ++i)
                out.push_back("f" + std::to_string(i) + ">" + label(files->fileTasks()[i]->successor()));
    }
    return out;
}

// One configuration and the session expected from it. Function 1 is a backup and 2 a restore; kind
// 5 is the backint caller and 6 the library caller.
struct AssemblyRow {
    const char* name;
    int32_t function;
    int32_t kind;
    int mux;
    int compr;
    // The two switches put in the fake stages: disk gives multifile_restore_fake, storage gives
    // VORN_Fake_Send_Task.
    bool disk;
    bool storage;
    std::vector<std::string> stages;  // creation order
    const char* head;
    // This can differ from the creation order: the four-stream restore creates VORN_Get_Task last
    // but starts it first, and its file stage is not listed at all.
    std::vector<std::string> starts;  // the stages whose start reaches the control task, in order
};

// Data in the first row runs f0>c0>mi0>mo0>v0, with one reader, compressor and input per stream
// meeting in mo0. With one stream the multiplexing stages drop out, and without compression so do
// the cN stages, leaving f0>v0.
const AssemblyRow kAssembly[] = {
    {"backup, backint caller, 4 streams, compressed",
     1,
     5,
     4,
     1,
     false,
     false,
     {"v0=VORN_Send_Task>-", "mo0=Multiplexor_Output_Task>v0", "mi0=Multiplexor_Input_Task>mo0",
      "mi1=Multiplexor_Input_Task>mo0", "mi2=Multiplexor_Input_Task>mo0", "mi3=Multiplexor_Input_Task>mo0",
      "c0=Compress_Zip_Task>mi0", "c1=Compress_Zip_Task>mi1", "c2=Compress_Zip_Task>mi2",
      "c3=Compress_Zip_Task>mi3", "io0=multifile_backup>ctl", "f0>c0", "f1>c1", "f2>c2", "f3>c3"},
     "io0",
     {"VORN_Send_Task", "Multiplexor_Output_Task", "Multiplexor_Input_Task", "Multiplexor_Input_Task",
      "Multiplexor_Input_Task", "Multiplexor_Input_Task", "Compress_Zip_Task", "Compress_Zip_Task",
      "Compress_Zip_Task", "Compress_Zip_Task"}},
    {"restore, backint caller, 4 streams, compressed",
     2,
     5,
     4,
     1,
     false,
     false,
     {"io0=multifile_restore>ctl", "mi0=Demultiplexor_Input_Task>-", "mo0=Demultiplexor_Output_Task>c0",
      "mo1=Demultiplexor_Output_Task>c1", "mo2=Demultiplexor_Output_Task>c2",
      "mo3=Demultiplexor_Output_Task>c3", "c0=Compress_Unzip_Task>f0", "c1=Compress_Unzip_Task>f1",
      "c2=Compress_Unzip_Task>f2", "c3=Compress_Unzip_Task>f3", "v0=VORN_Get_Task>mi0"},
     "v0",
     {"VORN_Get_Task", "Demultiplexor_Input_Task", "Demultiplexor_Output_Task", "Demultiplexor_Output_Task",
      "Demultiplexor_Output_Task", "Demultiplexor_Output_Task", "Compress_Unzip_Task", "Compress_Unzip_Task",
      "Compress_Unzip_Task", "Compress_Unzip_Task"}},
    {"backup, backint caller, 1 stream",
     1,
     5,
     1,
     0,
     false,
     false,
     {"v0=VORN_Send_Task>-", "io0=multifile_backup>ctl", "f0>v0"},
     "io0",
     {"VORN_Send_Task"}},
    {"backup, backint caller, 2 streams, storage test switch",
     1,
     5,
     2,
     0,
     false,
     true,
     {"v0=VORN_Fake_Send_Task>-", "mo0=Multiplexor_Output_Task>v0", "mi0=Multiplexor_Input_Task>mo0",
      "mi1=Multiplexor_Input_Task>mo0", "io0=multifile_backup>ctl", "f0>mi0", "f1>mi1"},
     "io0",
     {"VORN_Fake_Send_Task", "Multiplexor_Output_Task", "Multiplexor_Input_Task", "Multiplexor_Input_Task"}},
    {"backup, library caller, 2 streams",
     1,
     6,
     2,
     0,
     false,
     false,
     {"v0=VORN_Send_Task>-", "mo0=Multiplexor_Output_Task>v0", "mi0=Multiplexor_Input_Task>mo0",
      "mi1=Multiplexor_Input_Task>mo0"},
     "-",
     {"Multiplexor_Output_Task", "Multiplexor_Input_Task", "Multiplexor_Input_Task"}},
    {"backup, library caller, compressed, storage test switch",
     1,
     6,
     1,
     1,
     false,
     true,
     {"v0=VORN_Fake_Send_Task>-", "c0=Compress_Zip_Task>v0"},
     "-",
     {"VORN_Fake_Send_Task", "Compress_Zip_Task"}},
    {"restore, backint caller, 1 stream",
     2,
     5,
     1,
     0,
     false,
     false,
     {"io0=multifile_restore>ctl", "v0=VORN_Get_Task>f0"},
     "v0",
     {"VORN_Get_Task"}},
    {"restore, backint caller, 2 streams, disk test switch",
     2,
     5,
     2,
     0,
     true,
     false,
     {"io0=multifile_restore_fake>ctl", "mi0=Demultiplexor_Input_Task>-", "mo0=Demultiplexor_Output_Task>f0",
      "mo1=Demultiplexor_Output_Task>f1", "v0=VORN_Get_Task>mi0"},
     "v0",
     {"VORN_Get_Task", "Demultiplexor_Input_Task", "Demultiplexor_Output_Task", "Demultiplexor_Output_Task",
      "multifile_restore_fake"}},
    {"restore, library caller, compressed",
     2,
     6,
     1,
     1,
     false,
     false,
     {"c0=Compress_Unzip_Task>-", "v0=VORN_Get_Task>c0"},
     "v0",
     {"Compress_Unzip_Task"}},
};

// Builds each row's session and compares its links, head, ids and thread starts with the table.
// The layout is compared as a whole, so an extra, absent or wrongly linked stage fails the row.
TEST_F(SessionTest, EachConfigurationBuildsLinksAndStartsItsStages) {
    int sess_id = 0;
    for (const AssemblyRow& row : kAssembly) {
        SCOPED_TRACE(row.name);
        // gtest has already run SetUp before the first row, so TearDown has to come first here.
        TearDown();
        SetUp();
        controller_.function = row.function;
        controller_.kind = row.kind;
        controller_.disk = row.disk;
        controller_.storage = row.storage;
        controller_.registered.clear();
        // The slot goes 0, 1, 2, 0, ... over the rows, so the check of the id's top byte cannot
        // pass on a constant.
        const int id = sess_id++ % 3;
        Control_Session* s = build(id, row.mux, row.compr);

        EXPECT_EQ(layout(s, supervisor_.get()), row.stages);
        const auto label = labels(s, supervisor_.get());
        // at() throws if the head is a task outside the session, so a stray head fails the test
        // instead of adding an empty label.
        EXPECT_EQ(s->getHead() ? label.at(s->getHead()) : std::string("-"), row.head);
        // Every id: the slot in the top byte, the creation number 1, 2, ... next, the serial below;
        // a file fan-out's per-file stages take the numbers after its own.
        std::vector<uint32_t> ks;
        // ks collects the creation numbers from all lists; their order does not matter until the
        // sort below.
        for (const Control_Module_List* list :
             {&s->vorn_mod_, &s->mux_out_mod_, &s->mux_in_mod_, &s->cmpr_mod_, &s->io_mod_}) {
            for (const auto& m : *list) {
                EXPECT_EQ(m->getTaskId(), static_cast<uint32_t>(m->getTask()->task_id()));
                EXPECT_EQ(m->getTaskId() >> 24, static_cast<uint32_t>(id));
                EXPECT_EQ(m->getTaskId() & 0xffff, s->getSerial());
                EXPECT_EQ(m->isTaken(), 0);
                // A restore's file stage moves no data and keeps the default.
                if (list != &s->io_mod_ || row.function == 1) {
                    EXPECT_EQ(m->getTask()->block_size(), 4096);
                }
                ks.push_back((m->getTaskId() >> 16) & 0xff);
                if (auto* files = dynamic_cast<multifile*>(m->getTask())) {
                    // File 0 is left out, since it adds no number to the sequence. In the
                    // four-stream restore io0 has 1, files 1 to 3 have 2 to 4, and mi0 follows
                    // with 5.
                    for (int32_t i = 1; i < files->mux(); ++i)
                        ks.push_back((static_cast<uint32_t>(files->fileTaskId(i)) >> 16) & 0xff);
                }
            }
        }
        // Once sorted, the numbers must be exactly 1 to n, which catches gaps and duplicates
        // alike: 1, 2, 2, 4 fails at the third entry, where 3 is expected.
        std::sort(ks.begin(), ks.end());
        for (size_t i = 0; i < ks.size(); ++i) EXPECT_EQ(ks[i], i + 1);
        // The demultiplexor feeds several stages and has no single successor (its row text ends in
        // ">-"), so its links are checked here, stream i to output i. With one stream mux_in_mod_
        // is empty and [0] would be invalid.
        if (s->getFunction() == 2 && row.mux > 1) {
            auto* demux = dynamic_cast<Demultiplexor_Input_Task*>(s->mux_in_mod_[0]->getTask());
            ASSERT_NE(demux, nullptr);
            for (int i = 0; i < row.mux; ++i)
                EXPECT_EQ(demux->streams()[static_cast<size_t>(i)],
                          s->mux_out_mod_[static_cast<size_t>(i)]->getTask());
        }
        // The pattern captures the class name from each thread's start message, so the order of
        // the messages gives the order of the starts.
        EXPECT_EQ(names(R"(\b(\w+)::open\(args\): Starting new thread)", row.starts.size()), row.starts)
            << supervisor_->all_logs();
        // The starts lists of two library caller rows lack the storage stage, so this is what
        // shows that its thread runs there too.
        for (const auto& m : s->vorn_mod_) EXPECT_TRUE(m->getTask()->is_running());
        EXPECT_EQ(controller_.registered, std::vector<uint16_t>{s->getSerial()});
        EXPECT_TRUE(errors().empty()) << log_.all();
        EXPECT_EQ(s->getState(), 0);
        EXPECT_EQ(s->getMux(), row.mux);
        EXPECT_EQ(s->getCompression(), row.compr);
    }
}

// The serial counter is shared by the whole process, so its value here depends on what ran before;
// the test first walks it to a known point.
TEST_F(SessionTest, SerialsSkipNineAndWrapAfter65535) {
    uint16_t v = Control_Session::newSessionSerial();
    // A 16-bit serial has 65536 values, so 70000 draws cover a full cycle, and the bound keeps a
    // counter that never reaches 65535 from looping forever.
    for (int i = 0; i < 70000 && v != 65535; ++i) v = Control_Session::newSessionSerial();
    ASSERT_EQ(v, 65535);
    std::vector<uint16_t> next;
    for (int i = 0; i < 11; ++i) next.push_back(Control_Session::newSessionSerial());
    // Eleven draws end at 11, not 10, because 9 is skipped.
    EXPECT_EQ(next, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11}));
    // A session takes the next one.
    controller_.kind = 6;
    EXPECT_EQ(build(0, 1, 0)->getSerial(), 12);
}

// A failed build still returns a session object. Each row checks how far it got, what it logged,
// which error states it set, and that it can be destroyed.
TEST_F(SessionTest, ABuildThatCannotCompleteReportsAndSetsTheErrorState) {
    struct Row {
        const char* name;
        int32_t function;
        int32_t kind;
        int mux;
        int compr;
        int32_t verbosity;
        const char* phrase;  // "" for none
        // Counts the ZUQ9001E lines, not the error states: with 0 reports the error state is still
        // expected once.
        int reports;
        bool registered;
        // Shows where the build stopped: nine streams fail before the storage stage exists, a
        // backup without streams fails after it.
        size_t storageStages;
    };
    const Row rows[] = {
        {"function 3", 3, 5, 1, 0, 50, "Panic: unknown function!!", 1, true, 0},
        {"function 3 at verbosity 40", 3, 5, 1, 0, 40, "", 0, true, 0},
        {"backup without streams", 1, 5, 0, 0, 50, "Kernel Panic: internal error", 1, false, 1},
        {"restore without streams", 2, 5, 0, 0, 50, "Internal Error: Please report how you got this.", 2,
         true, 1},
        {"nine streams", 1, 5, 9, 0, 50, "(mux <= 8) not satisfied.", 1, true, 0},
        {"backup, backint caller, disk test switch", 1, 5, 1, 0, 50, "starting multifile: ", 1, true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // This loop keeps one fixture for all rows, so the log and the controller's records must
        // be emptied by hand or counts would carry over.
        log_.clear();
        log_.setVerbosity(row.verbosity);
        controller_.errors.clear();
        controller_.registered.clear();
        controller_.released.clear();
        controller_.function = row.function;
        controller_.kind = row.kind;
        // The switch is read from the row's name, so the word "disk" in a name changes the case
        // being tested.
        controller_.disk = std::string(row.name).find("disk") != std::string::npos;
        Control_Session* s = build(1, row.mux, row.compr);
        const std::string all = log_.all();
        if (*row.phrase) {
            EXPECT_EQ(log_.count("ZUQ9001E"), row.reports) << all;
            // The phrase must occur once even where two reports are expected, so the second report
            // of "restore without streams" has a different text.
            EXPECT_EQ(log_.count(std::string("Control_Session(control,sess_id,mux,compr): ") + row.phrase), 1)
                << all;
        } else {
            EXPECT_EQ(log_.count("ZUQ9001E"), 0) << all;
        }
        // At least one error state of 2 is expected even if verbosity 40 hides the report;
        // "restore without streams" expects two.
        EXPECT_EQ(errors(), std::vector<int32_t>(static_cast<size_t>(std::max(row.reports, 1)), 2));
        EXPECT_EQ(controller_.registered.size(), row.registered ? 1u : 0u);
        EXPECT_EQ(s->vorn_mod_.entries(), row.storageStages);
        // Every restore has a head even when its build fails; the failed backups and function 3
        // have none.
        EXPECT_EQ(s->getHead() != nullptr, row.function == 2);
        // Read before destroy(), after which s must not be used.
        const uint16_t serial = s->getSerial();
        destroy(s);  // also a session whose stages never started goes down
        // The release is expected for every row, including "backup without streams", which never
        // registered its serial.
        EXPECT_EQ(controller_.released, std::vector<uint16_t>{serial});
    }
}

}  // namespace
