#include "service/core/job-control.h"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kestel {

// What the job threads share with the control. Each job thread holds it, so a thread given up at
// stop still finds it when its job ends.
struct JobControl::Core {
    struct Pending {
        kvz::os::Socket connection;
        int32_t jobNumber;
    };
    struct Worker {
        std::thread thread;
        bool done = false;
    };

    Core(const JobSetup& s, Limits l, std::function<void(int32_t)> e)
        : setup(s), limits(l), onJobEnd(std::move(e)) {}

    void worker(Worker& self);
    int32_t run(int32_t jobNumber, kvz::os::Socket& connection);
    void stop();
    void closeConnection(kvz::os::Socket& connection);
    // The first-message watchdog: arm before the first dispatch; disarm after it answers
    // false when the time-out struck first.
    void armFirstMessage(int fd);
    bool disarmFirstMessage(int fd);
    void watchFirstMessages();

    const JobSetup& setup;
    const Limits limits;
    std::function<void(int32_t)> onJobEnd;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;  // a worker has left its loop
    std::deque<Pending> queue;
    std::list<Worker> workers;    // a list: each thread keeps a reference to its entry
    std::map<int, int32_t> live;  // descriptor and job number of each running job
    int idle = 0;
    int running = 0;
    bool stopping = false;
    bool stopped = false;
    bool abandoned = false;  // stop gave up on jobs still running
    std::map<int, std::chrono::steady_clock::time_point> firstMessageDeadlines;
    std::set<int> firstMessageExpired;
    std::condition_variable watchdogWake;
    std::thread watchdog;
};

JobControl::JobControl(const JobSetup& setup, Limits limits, std::function<void(int32_t)> onJobEnd)
    : core_(std::make_shared<Core>(setup, limits, std::move(onJobEnd))) {
    Core* core = core_.get();
    core->watchdog = std::thread([core] { core->watchFirstMessages(); });
}

JobControl::~JobControl() {
    stop();
}

void JobControl::enqueue(kvz::os::Socket connection, int32_t jobNumber) {
    Core& core = *core_;
    std::unique_lock<std::mutex> lock(core.mutex);
    if (core.stopping) {
        lock.unlock();
        if (core.onJobEnd) core.onJobEnd(jobNumber);
        return;  // the connection closes with its Socket
    }
    core.queue.push_back(Core::Pending{std::move(connection), jobNumber});
    if (static_cast<int>(core.queue.size()) > core.idle &&
        static_cast<int>(core.workers.size()) < core.limits.maxJobs) {
        Core::Worker& worker = core.workers.emplace_back();
        worker.thread = std::thread([shared = core_, &worker] { shared->worker(worker); });
    }
    core.wake.notify_one();
}

int32_t JobControl::run(int32_t jobNumber, kvz::os::Socket& connection) {
    return core_->run(jobNumber, connection);
}

void JobControl::stop() {
    core_->stop();
}

int JobControl::runningJobs() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->running;
}

int JobControl::threads() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return static_cast<int>(core_->workers.size());
}

void JobControl::Core::worker(Worker& self) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        ++idle;
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        --idle;
        if (stopping) break;
        Pending job = std::move(queue.front());
        queue.pop_front();
        live[job.connection.fd()] = job.jobNumber;
        ++running;
        lock.unlock();
        try {
            run(job.jobNumber, job.connection);
        } catch (...) {
            // A job's failure ends that job only.
        }
        closeConnection(job.connection);
        lock.lock();
        // Under the lock, so that no call starts once stop has given up on this job.
        if (!abandoned && onJobEnd) onJobEnd(job.jobNumber);
        --running;
    }
    self.done = true;
    ended.notify_all();
}

void JobControl::Core::closeConnection(kvz::os::Socket& connection) {
    // Leaves the live set and the watchdog before the descriptor is closed, so neither stop()
    // nor the watchdog ever shuts down a descriptor number that was reused meanwhile.
    std::lock_guard<std::mutex> lock(mutex);
    if (connection.valid()) {
        live.erase(connection.fd());
        firstMessageDeadlines.erase(connection.fd());
        firstMessageExpired.erase(connection.fd());
        connection.close();
    }
}

void JobControl::Core::armFirstMessage(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    firstMessageExpired.erase(fd);
    firstMessageDeadlines[fd] =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.firstMessageTimeoutMs);
    watchdogWake.notify_one();
}

bool JobControl::Core::disarmFirstMessage(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    firstMessageDeadlines.erase(fd);
    return firstMessageExpired.erase(fd) == 0;
}

void JobControl::Core::watchFirstMessages() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        if (firstMessageDeadlines.empty()) {
            watchdogWake.wait(lock);
            continue;
        }
        auto next = firstMessageDeadlines.begin();
        for (auto it = firstMessageDeadlines.begin(); it != firstMessageDeadlines.end(); ++it)
            if (it->second < next->second) next = it;
        if (std::chrono::steady_clock::now() < next->second) {
            // A copy: the wait reads its deadline again after waking, when the entry may be gone.
            const std::chrono::steady_clock::time_point deadline = next->second;
            watchdogWake.wait_until(lock, deadline);
            continue;
        }
        // The descriptor is still the job's: it leaves this map before it is closed. Only the
        // reading side: a message already read whole can still be answered.
        ::shutdown(next->first, SHUT_RD);
        firstMessageExpired.insert(next->first);
        firstMessageDeadlines.erase(next);
    }
}

int32_t JobControl::Core::run(int32_t jobNumber, kvz::os::Socket& connection) {
    std::shared_ptr<Para> para;
    OKR_MessageDispatcher dispatcher;
    {
        para = setup.makePara(jobNumber, connection);
        JobContext job{jobNumber, connection, dispatcher, para.get()};
        setup.registerHandlers(job);

        // The whole first message must arrive within the time-out; a peer that sends a
        // few bytes and stalls holds its job thread no longer than that. The watch ends once
        // the message is in: its handling may take as long as the work it asks for.
        armFirstMessage(connection.fd());
        bool first = true;
        while (connection.valid()) {
            int32_t result = 0;
            bool failed = false;
            try {
                if (first) {
                    first = false;
                    OKR_MessageBlock block(u"message");
                    const int32_t received = dispatcher.receive(connection.fd(), block);
                    const bool inTime = disarmFirstMessage(connection.fd());
                    if (received != 0 && !inTime) {
                        std::cerr << "kestel: job " << jobNumber << ": no complete message within "
                                  << limits.firstMessageTimeoutMs / 1000.0 << " s; connection closed"
                                  << std::endl;
                        break;
                    }
                    result = received != 0 ? received : dispatcher.dispatchBlock(block, connection.fd());
                } else {
                    result = dispatcher.dispatch(connection.fd());
                }
            } catch (...) {
                failed = true;
            }
            if (failed) break;
            const int32_t type = dispatcher.getDispatchedMessageType();
            if (type == kEndType || type == kStopOkType) break;
            if (result != 0) break;
        }
        closeConnection(connection);
        para.reset();  // before the dispatcher, which frees the handlers
    }
    return jobNumber;
}

void JobControl::Core::stop() {
    std::deque<Pending> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped) return;
        stopped = true;
        stopping = true;
        dropped.swap(queue);
        for (const auto& [fd, jobNumber] : live) ::shutdown(fd, SHUT_RDWR);
    }
    wake.notify_all();
    watchdogWake.notify_all();
    if (watchdog.joinable()) watchdog.join();
    for (auto& p : dropped)
        if (onJobEnd) onJobEnd(p.jobNumber);
    dropped.clear();

    std::list<Worker> finished;
    {
        std::unique_lock<std::mutex> lock(mutex);
        const auto allDone = [this] {
            for (const Worker& w : workers)
                if (!w.done) return false;
            return true;
        };
        ended.wait_for(lock, std::chrono::milliseconds(limits.stopGraceMs), allDone);
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done) {
                finished.splice(finished.end(), workers, it++);
            } else {
                it->thread.detach();  // keeps its entry, and the core, until it ends
                ++it;
            }
        }
        if (!workers.empty()) {
            abandoned = true;
            for (const auto& [fd, jobNumber] : live)
                std::cerr << "kestel: job " << jobNumber << " did not end within "
                          << limits.stopGraceMs / 1000.0 << " s of the stop; given up" << std::endl;
        }
    }
    for (Worker& w : finished) w.thread.join();
}

}  // namespace kestel
