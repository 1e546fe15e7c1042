#include "EngineWorker.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "EngineResult.h"
#include "ErrorMessages.h"
#include "EventLoop.h"
#include "GatewayCertificates.h"
#include "ITavexAuth.h"
#include "TavexAuth.h"

namespace tavex {

namespace {

// The figures and texts every outcome carries, read after the operation.
void readBack(ITavexAuth& engine, EngineOutcome& o) {
    o.gateway = engine.getGateway();
    if (IEngineDiagnostics* d = engineDiagnostics(&engine)) {
        o.detail = d->lastFailureDetail();
        o.status = d->lastStatusOutcome();
        if (o.kind == EngineOutcome::Kind::Login) {
            o.alreadyOnline =
                o.ok && d->lastLoginPath() == IEngineDiagnostics::LoginPath::AlreadyOnline;
            o.certificateSha256 = d->lastPeerCertificateSha256();
            o.reachedGateway = d->lastLoginReachedGateway();
            o.certificateEndpoint = d->lastCertificateEndpoint();
        }
    }
}

void foldResult(ITavexAuth& engine, EngineOutcome& o, int result) {
    o.code = result > 0 ? 0 : result;
    o.ok = o.code == 0;
    if (!o.ok)
        o.message = errorMessageForCode(o.code, engine.getMessage(), engine.getBoundIp(),
                                        engine.getBoundMac());
    readBack(engine, o);
}

}  // namespace

struct EngineWorker::Shared {
    struct Job {
        std::function<EngineOutcome(ITavexAuth&)> run;
        std::function<void(const EngineOutcome&)> deliver;
    };

    explicit Shared(Engine e) : engine(std::move(e)) {}

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Job> jobs;
    bool stop = false;
    bool running = false;
    // Results go to the loop of the thread that made the worker; closed once nobody waits for
    // them (what was sent and not yet delivered is dropped).
    std::unique_ptr<Mailbox> mailbox;
    Engine engine;
    std::thread thread;

    static void loop(std::shared_ptr<Shared> self) {
        std::unique_lock<std::mutex> lock(self->mutex);
        for (;;) {
            self->wake.wait(lock, [&] { return self->stop || !self->jobs.empty(); });
            if (self->stop) break;
            Job job = std::move(self->jobs.front());
            self->jobs.pop_front();
            self->running = true;
            lock.unlock();
            EngineOutcome outcome = job.run(*self->engine);
            lock.lock();
            self->running = false;
            if (self->mailbox)
                self->mailbox->send(
                    [deliver = std::move(job.deliver), outcome] { deliver(outcome); });
            self->idle.notify_all();
        }
        self->running = false;
        self->idle.notify_all();
    }
};

EngineWorker::EngineWorker(const EngineConfig& config, const std::string& deviceId)
    : EngineWorker(Engine(createTavexAuth(config), destroyTavexAuth)) {
    // Before the thread takes its first job, so this call cannot overlap one.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->engine->setDeviceId(deviceId);
    deviceIds_ = shared_->engine->getDeviceIds();
}

EngineWorker::EngineWorker(Engine engine) : shared_(std::make_shared<Shared>(std::move(engine))) {
    shared_->mailbox = std::make_unique<Mailbox>(&currentLoop());
    deviceIds_ = shared_->engine->getDeviceIds();
    shared_->thread = std::thread(&Shared::loop, shared_);
}

EngineWorker::~EngineWorker() {
    std::unique_ptr<Mailbox> mailbox;
    bool ended = false;
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        shared_->stop = true;
        shared_->jobs.clear();
        shared_->wake.notify_all();
        if (!abandoned_)
            shared_->idle.wait_for(lock, std::chrono::milliseconds(kStopLimitMs),
                                   [&] { return !shared_->running; });
        ended = !shared_->running;
        mailbox = std::move(shared_->mailbox);
    }
    // Results that were posted but not yet delivered go with it.
    mailbox.reset();
    if (ended && shared_->thread.joinable()) {
        shared_->thread.join();
    } else if (shared_->thread.joinable()) {
        // The thread holds its own reference to the engine and ends with its operation.
        shared_->thread.detach();
    }
    // The engine joins the reports its logins started when it is destroyed, with shared_.
}

void EngineWorker::abandon() {
    abandoned_ = true;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->jobs.clear();
    shared_->mailbox.reset();
}

void EngineWorker::submit(std::function<EngineOutcome(ITavexAuth&)> job, Done done) {
    ++pending_;
    auto deliver = [this, done = std::move(done)](const EngineOutcome& outcome) {
        --pending_;
        if (done) done(outcome);
    };
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (abandoned_ || shared_->stop) return;
    shared_->jobs.push_back({std::move(job), std::move(deliver)});
    shared_->wake.notify_all();
}

void EngineWorker::login(const LoginRequest& request, Done done) {
    // What strict mode pins is read here, on the caller's thread; the engine's thread only
    // compares.
    std::optional<GatewayCertificates::Pins> pins;
    // The worker's own copy remembers what the login met: the file is written on the engine's
    // thread, never on the caller's (a window's GUI thread), and the copy's error stays its own.
    std::shared_ptr<GatewayCertificates> certificates;
    if (certificates_) {
        pins = certificates_->strictPins();
        certificates = std::make_shared<GatewayCertificates>(*certificates_);
    }
    submit(
        [request, pins, certificates](ITavexAuth& engine) {
            EngineOutcome o;
            o.kind = EngineOutcome::Kind::Login;
            IEngineCertificateCheck* check = engineCertificateCheck(&engine);
            if (check) {
                IEngineCertificateCheck::Check accept;
                if (pins)
                    accept = [pins](const std::string& endpoint, const std::string& sha256) {
                        return GatewayCertificates::accepts(*pins, endpoint, sha256);
                    };
                check->setCertificateCheck(std::move(accept));
            }
            if (IEngineUpdateReport* report = engineUpdateReport(&engine))
                report->setUpdateReport(request.report);
            engine.setSsid(request.ssid);
            int result = engine.login(request.gateway, request.account, request.password);
            foldResult(engine, o, result);
            o.certificateRefused = o.code == engine_result::kCertificateRefused;
            if (o.certificateRefused && pins) {
                o.certificateChanged = true;
                const std::vector<std::string> known = pins->forEndpoint(o.certificateEndpoint);
                o.previousCertificateSha256 = known.empty() ? std::string() : known.front();
                o.message = GatewayCertificates::refusalMessage(
                    o.certificateEndpoint, o.previousCertificateSha256, o.certificateSha256);
            }
            if (certificates) noteCertificate(*certificates, o);
            return o;
        },
        std::move(done));
}

void EngineWorker::noteCertificate(GatewayCertificates& certificates, EngineOutcome& o) {
    // A certificate met over TLS is remembered, and a change told, whatever the gateway made of
    // the login: an impostor that refuses the login must not pass unnoticed. A refused one is
    // neither.
    if (o.certificateSha256.empty() || o.certificateRefused) return;
    GatewayCertificates::Seen seen;
    if (!certificates.remember(o.certificateEndpoint, o.certificateSha256, seen))
        o.certificateNotSaved = certificates.lastError();
    o.certificateChanged = seen.changed;
    o.previousCertificateSha256 = seen.previous;
}

void EngineWorker::logout(const std::string& gateway, Done done) {
    submit(
        [gateway](ITavexAuth& engine) {
            EngineOutcome o;
            o.kind = EngineOutcome::Kind::Logout;
            engine.setGateway(gateway);
            foldResult(engine, o, engine.logout());
            return o;
        },
        std::move(done));
}

void EngineWorker::queryStatus(const std::string& gateway, Done done) {
    submit(
        [gateway](ITavexAuth& engine) {
            EngineOutcome o;
            o.kind = EngineOutcome::Kind::Status;
            engine.setGateway(gateway);
            o.ok = engine.queryStatus() == 1;
            o.code = o.ok ? 1 : 0;
            readBack(engine, o);
            if (o.ok) {
                o.status = IEngineDiagnostics::StatusOutcome::Online;
                o.timeText = engine.getTimeText();
                o.flowText = engine.getFlowText();
                if (IEngineDiagnostics* d = engineDiagnostics(&engine)) {
                    o.timeIsCount = d->timeIsCount();
                    o.flowIsCount = d->flowIsCount();
                }
            }
            return o;
        },
        std::move(done));
}

}  // namespace tavex
