#include "SettingsWriter.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "EventLoop.h"

namespace tavex {

struct SettingsWriter::Shared {
    struct Work {
        Job job;
        std::function<void(const Result&)> deliver;
    };

    Shared(const std::string& dataDir, PasswordKeyring* keyring) : settings(dataDir, keyring) {}

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Work> queue;
    bool stop = false;
    // Results go to the loop of the thread that made the writer; closed once nobody waits for
    // them. Guarded by mutex.
    std::unique_ptr<Mailbox> mailbox;
    ClientSettings settings;  // used on the thread only
    std::thread thread;

    void loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stop || !queue.empty(); });
            // What was asked before the stop is still written: a change must not be lost.
            if (queue.empty()) break;
            Work work = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            const Result result = work.job(settings);
            lock.lock();
            if (mailbox)
                mailbox->send([deliver = std::move(work.deliver), result] { deliver(result); });
        }
    }
};

SettingsWriter::SettingsWriter(const std::string& dataDir, bool offThread,
                               PasswordKeyring* keyring) {
    if (!offThread) {
        inline_ = std::make_unique<ClientSettings>(dataDir, keyring);
        return;
    }
    shared_ = std::make_shared<Shared>(dataDir, keyring);
    shared_->mailbox = std::make_unique<Mailbox>(&currentLoop());
    shared_->thread = std::thread([shared = shared_] { shared->loop(); });
}

SettingsWriter::~SettingsWriter() {
    if (!shared_) return;
    std::unique_ptr<Mailbox> mailbox;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stop = true;
        mailbox = std::move(shared_->mailbox);
        shared_->wake.notify_all();
    }
    // Results not yet delivered are dropped.
    mailbox.reset();
    // Each queued change waits for the lock at most its bound, so this ends.
    if (shared_->thread.joinable()) shared_->thread.join();
}

SettingsWriter::Result SettingsWriter::outcome(bool ok, const ClientSettings& settings) {
    Result r;
    r.ok = ok;
    if (!ok) r.error = settings.lastError();
    r.note = settings.passwordNote();
    return r;
}

void SettingsWriter::run(Job job, Done done) {
    ++pending_;
    auto deliver = [this, done = std::move(done)](const Result& result) {
        --pending_;
        if (done) done(result);
    };
    if (inline_) {
        deliver(job(*inline_));
        return;
    }
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->queue.push_back({std::move(job), std::move(deliver)});
    shared_->wake.notify_all();
}

}  // namespace tavex
