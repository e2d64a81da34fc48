#include "service/core/job-control.h"

#include <sys/socket.h>

#include <iostream>

namespace kestel {

JobControl::JobControl(const JobSetup& setup, Limits limits, std::function<void(int32_t)> onJobEnd)
    : setup_(setup), limits_(limits), onJobEnd_(std::move(onJobEnd)) {}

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
    // Leaves the live set before the descriptor is closed, so stop() never shuts
    // down a descriptor number that was reused meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection.valid()) {
        liveConnections_.erase(connection.fd());
        connection.close();
    }
}

int32_t JobControl::run(int32_t jobNumber, kvz::os::Socket& connection) {
    std::shared_ptr<Para> para;
    OKR_MessageDispatcher dispatcher;
    {
        para = setup_.makePara(jobNumber, connection);
        JobContext job{jobNumber, connection, dispatcher, para.get()};
        setup_.registerHandlers(job);

        bool failed = false;
        try {
            if (!connection.waitReadable(limits_.firstMessageTimeoutMs)) {
                std::cerr << "kestel: job " << jobNumber << ": no message within "
                          << limits_.firstMessageTimeoutMs / 1000.0 << " s; connection closed" << std::endl;
                failed = true;
            }
        } catch (...) {
            failed = true;
        }
        while (!failed && connection.valid()) {
            int32_t result = 0;
            try {
                result = dispatcher.dispatch(connection.fd());
            } catch (...) {
                break;
            }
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
