#include "service/core/job-control.h"

#include <sys/socket.h>

#include <iostream>

namespace kestel {

JobControl::JobControl(const JobSetup& setup, Limits limits, std::function<void(int32_t)> onJobEnd)
    : setup_(setup), limits_(limits), onJobEnd_(std::move(onJobEnd)) {
    watchdog_ = std::thread([this] { watchFirstMessages(); });
}

JobControl::~JobControl() {
    stop();
}

void JobControl::enqueue(kvz::os::Socket connection, int32_t jobNumber) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
        lock.unlock();
        if (onJobEnd_) onJobEnd_(jobNumber);
        return;  // the connection closes with its Socket
    }
    queue_.push_back(Pending{std::move(connection), jobNumber});
    if (static_cast<int>(queue_.size()) > idle_ && static_cast<int>(threads_.size()) < limits_.maxJobs) {
        threads_.emplace_back([this] { worker(); });
    }
    wake_.notify_one();
}

void JobControl::worker() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        Pending job = std::move(queue_.front());
        queue_.pop_front();
        liveConnections_.insert(job.connection.fd());
        ++running_;
        lock.unlock();
        try {
            run(job.jobNumber, job.connection);
        } catch (...) {
            // A job's failure ends that job only.
        }
        closeConnection(job.connection);
        if (onJobEnd_) onJobEnd_(job.jobNumber);
        lock.lock();
        --running_;
    }
}

void JobControl::closeConnection(kvz::os::Socket& connection) {
    // Leaves the live set and the watchdog before the descriptor is closed, so neither stop()
    // nor the watchdog ever shuts down a descriptor number that was reused meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection.valid()) {
        liveConnections_.erase(connection.fd());
        firstMessageDeadlines_.erase(connection.fd());
        firstMessageExpired_.erase(connection.fd());
        connection.close();
    }
}

void JobControl::armFirstMessage(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    firstMessageExpired_.erase(fd);
    firstMessageDeadlines_[fd] =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.firstMessageTimeoutMs);
    watchdogWake_.notify_one();
}

bool JobControl::disarmFirstMessage(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    firstMessageDeadlines_.erase(fd);
    return firstMessageExpired_.erase(fd) == 0;
}

void JobControl::watchFirstMessages() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (firstMessageDeadlines_.empty()) {
            watchdogWake_.wait(lock);
            continue;
        }
        auto next = firstMessageDeadlines_.begin();
        for (auto it = firstMessageDeadlines_.begin(); it != firstMessageDeadlines_.end(); ++it)
            if (it->second < next->second) next = it;
        if (std::chrono::steady_clock::now() < next->second) {
            // A copy: the wait reads its deadline again after waking, when the entry may be gone.
            const std::chrono::steady_clock::time_point deadline = next->second;
            watchdogWake_.wait_until(lock, deadline);
            continue;
        }
        // The descriptor is still the job's: it leaves this map before it is closed.
        ::shutdown(next->first, SHUT_RDWR);
        firstMessageExpired_.insert(next->first);
        firstMessageDeadlines_.erase(next);
    }
}

int32_t JobControl::run(int32_t jobNumber, kvz::os::Socket& connection) {
    std::shared_ptr<Para> para;
    OKR_MessageDispatcher dispatcher;
    {
        para = setup_.makePara(jobNumber, connection);
        JobContext job{jobNumber, connection, dispatcher, para.get()};
        setup_.registerHandlers(job);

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
                    if (!disarmFirstMessage(connection.fd())) {
                        std::cerr << "kestel: job " << jobNumber << ": no complete message within "
                                  << limits_.firstMessageTimeoutMs / 1000.0 << " s; connection closed"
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

void JobControl::stop() {
    std::vector<std::thread> threads;
    std::deque<Pending> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        for (int fd : liveConnections_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    wake_.notify_all();
    watchdogWake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    for (auto& p : dropped)
        if (onJobEnd_) onJobEnd_(p.jobNumber);
    dropped.clear();
    for (auto& t : threads) t.join();
}

int JobControl::runningJobs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

int JobControl::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(threads_.size());
}

}  // namespace kestel
