// The control task's tests: a real controller against the scripted service peer, a recording host
// table, and scripted sessions in place of the session pool.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/control/ctrl-task.h"
#include "engine/control/run-ops.h"
#include "framework/log/message-table.h"
#include "framework/task/object-description.h"
#include "framework/task/zuq-exception.h"
#include "tests/engine/control/control-fixture.h"
#include "tests/engine/control/recording-host.h"

namespace ctrltest {

// Sessions by index: state, operation index, the stages' current descriptions; records what the
// control task does to them.
class ScriptedSessions : public ZOLT_RunOps {
  public:
    // The description pointers here are borrowed, so the test's OwnedSet must stay alive while the
    // control task may still ask for them. In the tests a session with a set under way has state
    // 1, and state 2 once the set is complete.
    struct Session {
        int32_t state = 2;
        int32_t operationIndex = 0;
        // The current description of each per-file stage, by its task id.
        std::map<int32_t, OKR_Object_Description*> fileTasks;
        OKR_Object_Description* storage = nullptr;
    };

    // Clears what was recorded but leaves onReinit and throwOnTrace as the test set them.
    void reset() {
        std::lock_guard lock(mutex_);
        sessions_.clear();
        calls_.clear();
        traces_.clear();
    }
    // Replaces the whole entry of that index, so a test can add the same session again to put its
    // state back to 1 for a retry.
    void add(int32_t index, Session s) {
        std::lock_guard lock(mutex_);
        sessions_[index] = s;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    size_t count(const std::string& call) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const std::string& c : calls_)
            if (c == call) ++n;
        return n;
    }
    std::vector<std::u16string> traces() const {
        std::lock_guard lock(mutex_);
        return traces_;
    }
    // An unknown index is created here with the default state 2, and hasSession then reports it.
    // state() below returns 0 instead and adds nothing.
    int32_t stateOf(int32_t index) {
        std::lock_guard lock(mutex_);
        return sessions_[index].state;
    }

    // This is the highest index plus one, not the number of entries: with only session 1 added it
    // returns 2, although hasSession(0) is false.
    int32_t sessionCount() override {
        std::lock_guard lock(mutex_);
        return sessions_.empty() ? 0 : sessions_.rbegin()->first + 1;
    }
    bool hasSession(int32_t index) override {
        std::lock_guard lock(mutex_);
        return sessions_.count(index) > 0;
    }
    int32_t state(int32_t index) override {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(index);
        return it == sessions_.end() ? 0 : it->second.state;
    }
    void setState(int32_t index, int32_t state) override {
        // record() locks mutex_ itself and the mutex is not recursive, so this call has to stay
        // before the lock below.
        record("state " + std::to_string(index) + " " + std::to_string(state));
        std::lock_guard lock(mutex_);
        sessions_[index].state = state;
    }
    int32_t operationIndex(int32_t index) override {
        std::lock_guard lock(mutex_);
        return sessions_[index].operationIndex;
    }
    // Returns null when the stage has no entry. The lookup of the session itself creates a missing
    // one with default values.
    OKR_Object_Description* fileTaskDescription(int32_t index, int32_t originator) override {
        std::lock_guard lock(mutex_);
        const auto& stages = sessions_[index].fileTasks;
        const auto it = stages.find(originator);
        return it == stages.end() ? nullptr : it->second;
    }
    // Returns the task id of the first stage that holds this very description, compared by
    // address, or 0. The check of od keeps a null argument from matching a stage whose stored
    // pointer is null.
    int32_t fileTaskOf(int32_t index, const OKR_Object_Description* od) override {
        std::lock_guard lock(mutex_);
        for (const auto& [id, stage] : sessions_[index].fileTasks)
            if (od && stage == od) return id;
        return 0;
    }
    OKR_Object_Description* storageDescription(int32_t index) override {
        std::lock_guard lock(mutex_);
        return sessions_[index].storage;
    }
    void signalClose(int32_t index) override { record("close " + std::to_string(index)); }
    void signalError(int32_t index) override { record("error " + std::to_string(index)); }
    void reinitSession(int32_t index) override {
        record("reinit " + std::to_string(index));
        // The mutex is free again at this point, so the hook may call methods of this object
        // without a deadlock.
        if (onReinit) onReinit();
    }
    // Runs inside reinitSession, on the caller's (the control task's) thread.
    std::function<void()> onReinit;
    void sendTrace(const std::u16string& text) override {
        std::lock_guard lock(mutex_);
        // release() empties throwOnTrace, so only one "throw" raises; a later one is recorded as
        // an ordinary trace text. Unwinding frees the mutex.
        if (text == u"throw" && throwOnTrace) throw ZUQException(throwOnTrace.release());
        traces_.push_back(text);
    }
    // The trace text "throw" raises this message as a ZUQException.
    std::unique_ptr<ZOLT_LOG_Message> throwOnTrace;
    void queueStatistics() override { record("statistics"); }

  private:
    // Takes the mutex for one append; a caller must not hold it already.
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::map<int32_t, Session> sessions_;
    std::vector<std::string> calls_;
    std::vector<std::u16string> traces_;
};

// An object set that owns its descriptions.
class OwnedSet {
  public:
    OwnedSet(std::vector<std::pair<std::u16string, std::u16string>> objects, int32_t index) {
        for (auto& [file, description] : objects) {
            owned_.push_back(std::make_unique<OKR_Object_Description>(
                dsStruct64_t{0, 0}, u"MC", u"\\save", file, description, dsStruct64_t{0, 0},
                OKR_Object_Description::RestoreOrder{}));
            pointers_.push_back(owned_.back().get());
        }
        // The set is given the address and the length of the pointer array, so both loops' order
        // matters: the array must be complete before this line. A move of the OwnedSet keeps the
        // array and the objects at their addresses.
        set_ = std::make_unique<ObjSetDescr>(pointers_.data(), static_cast<int32_t>(pointers_.size()), u"MC",
                                             u"\\mux", u"desc", index);
        // The parent link can only be set now, because the set did not exist while the
        // descriptions were built.
        for (auto* od : pointers_) od->set_parent(set_.get());
    }
    OKR_Object_Description* at(size_t i) const { return pointers_.at(i); }
    ObjSetDescr* set() const { return set_.get(); }

  private:
    // Members are destroyed in reverse order, so the set goes first and the descriptions it refers
    // to go last.
    std::vector<std::unique_ptr<OKR_Object_Description>> owned_;
    std::vector<OKR_Object_Description*> pointers_;
    std::unique_ptr<ObjSetDescr> set_;
};

// Tests call start(), feed the queue with put() or handle(), call settle() before they check
// effects, and end with frames(), which destroys the controller.
class CtrlTaskTest : public ControlTest {
  public:
    // Public because constants outside the fixture, such as kDoneId, are built from these. The
    // serial fills the low 16 bits of an originator, and start() registers it so that messages
    // from that originator are accepted.
    static constexpr uint16_t kSerial = 5;
    static constexpr int32_t kSession = 1;
    // Session 1, stage 2, serial 5.
    static constexpr int32_t kOriginator = (kSession << 24) | (2 << 16) | kSerial;

  protected:
    // A controller of the kind (5 backint, 6 library) with the host table and scripted sessions.
    ZOLT_Control& start(int32_t kind, std::vector<int32_t> hostTypes = {7}) {
        // The peer must come first: it writes its port into env_, and the controller is built with
        // that environment.
        startPeer({Peer::collect()});
        ZOLT_Control& c = kind == 5 ? backint() : library(kind);
        host_ = std::make_unique<RecordingHost>(std::move(hostTypes));
        c.setCallbacks(host_->table());
        // The sessions are put in place before the test queues its first message, since handling
        // one may already ask for them.
        c.ctrl_task->setRunOps(&sessions_);
        c.ctrl_task->registerSessionId(kSerial);
        return c;
    }
    // Puts a user message into the control task's queue.
    void put(int32_t number, const std::u16string& text, int32_t originator = kOriginator) {
        // The cast gives the block a pointer of the base type LOG_Message, the same type that a
        // plain trace line is queued with.
        auto* m = new ZOLT_LOG_Message(2, okr_msg_verbosity(number), number, 0, originator, text);
        ASSERT_NE(ctrl_->ctrl_task->put(
                      OKR_Task::make_message(OKR_Task::LOG_MESSAGE, static_cast<LOG_Message*>(m))),
                  -1);
    }
    // Puts the message and waits until the control task has handled it (its text is unique).
    void handle(int32_t number, const std::u16string& text, int32_t originator = kOriginator) {
        put(number, text, originator);
        // The wait ends when the text shows up in the log, so a text logged earlier would end it
        // at once. Effects that follow the log line need a settle() or a wait of their own.
        ASSERT_TRUE(log_.waitFor(kvz::narrow(text))) << kvz::narrow(text);
    }
    // Waits until everything put before is handled.
    void settle() {
        // The counter runs on across the tests of the process, so the text is new each time. As
        // the queue is worked off in order, its arrival shows that the earlier blocks are done.
        // Originator 9 is accepted without registration.
        static int n = 0;
        handle(171, u"settled " + kvz::widen(std::to_string(++n)), 9);
    }
    // Ends the run and returns the frames the service received, without the last (Stop_OK) ones
    // that the shutdown writes.
    std::vector<kvztest::PeerFrame> frames() {
        // Destroying the controller makes it write its last frames and lets the peer finish. A
        // reference returned by start() dangles from here on, so checks on the controller must
        // come before this call.
        ctrl_.reset();
        EXPECT_TRUE(peer_->finish()) << ::testing::PrintToString(peer_->failures());
        std::vector<kvztest::PeerFrame> out;
        for (const kvztest::PeerFrame& f : peer_->received())
            if (f.type != 221) out.push_back(f);
        return out;
    }
    // Turns the frame types into one string, so that kinds and order are compared together: "Eb"
    // is an ErrorMessage followed by a Backup_OK_Message. A type not listed becomes '?' and so
    // fails the comparison.
    static std::string letters(const std::vector<kvztest::PeerFrame>& frames) {
        std::string s;
        for (const kvztest::PeerFrame& f : frames) {
            switch (f.type) {
                case 223:
                    s += 'E';
                    break;
                case 239:
                    s += 'I';
                    break;
                case 207:
                    s += 'B';
                    break;
                case 211:
                    s += 'R';
                    break;
                case 205:
                    s += 'b';
                    break;
                case 209:
                    s += 'r';
                    break;
                case 225:
                    s += 'P';
                    break;
                default:
                    s += '?';
                    break;
            }
        }
        return s;
    }
    // Host lines that hold `part`.
    size_t hostLines(const std::string& part) const {
        // A line counts once however often it holds the part. With a trailing newline in the part,
        // only lines with that ending match.
        size_t n = 0;
        for (const std::string& l : host_->lines())
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }

    // The control task keeps a pointer to this object. The base class's TearDown destroys the
    // controller before these members go, which the order of destruction alone would not do.
    ScriptedSessions sessions_;
    std::unique_ptr<RecordingHost> host_;
};

}  // namespace ctrltest
