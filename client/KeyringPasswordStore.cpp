#include "KeyringPasswordStore.h"

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "RuntimeLibrary.h"

namespace tavex {

namespace {

// The few GLib and libsecret declarations used, written out so that building needs neither
// library's headers. They are the libraries' stable ABI (libsecret 0.18 and later, GLib 2.x).
using gboolean = int;
using GQuark = std::uint32_t;
struct GError {
    GQuark domain;
    int code;
    char* message;
};
struct GCancellable;
struct GList;

struct SecretSchemaAttribute {
    const char* name;
    int type;  // SECRET_SCHEMA_ATTRIBUTE_STRING = 0
};
struct SecretSchema {
    const char* name;
    int flags;  // SECRET_SCHEMA_NONE = 0: items must carry this schema's name
    SecretSchemaAttribute attributes[32];
    int reserved;
    void* reserved1;
    void* reserved2;
    void* reserved3;
    void* reserved4;
    void* reserved5;
    void* reserved6;
    void* reserved7;
};

constexpr int kBusTypeSession = 2;           // G_BUS_TYPE_SESSION
constexpr int kServiceOpenSession = 1 << 1;  // SECRET_SERVICE_OPEN_SESSION
constexpr int kSearchAll = 1 << 1;           // SECRET_SEARCH_ALL (without UNLOCK: no prompt)
constexpr int kIoErrorClosed = 18;           // G_IO_ERROR_CLOSED: the session bus went away
constexpr int kIoErrorCancelled = 19;        // G_IO_ERROR_CANCELLED
constexpr int kIoErrorTimedOut = 24;         // G_IO_ERROR_TIMED_OUT
constexpr int kSecretErrorIsLocked = 2;      // SECRET_ERROR_IS_LOCKED
// GDBusError codes.
constexpr int kDBusServiceUnknown = 2;
constexpr int kDBusNameHasNoOwner = 3;
constexpr int kDBusNoReply = 4;
constexpr int kDBusNoServer = 11;
constexpr int kDBusTimeout = 12;
constexpr int kDBusDisconnected = 15;
constexpr int kDBusTimedOut = 20;
constexpr int kDBusSpawnFirst = 23;  // Spawn.ExecFailed ... Spawn.NoMemory: activation failed
constexpr int kDBusSpawnLast = 34;

const SecretSchema kSchema = {KeyringPasswordStore::kSchemaName,
                              0,
                              {{KeyringPasswordStore::kAccountAttribute, 0}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// After a cancel, how long the call gets to unwind before the caller stops waiting for it.
constexpr std::chrono::milliseconds kCancelGrace{500};

}  // namespace

struct KeyringApi {
    gboolean (*password_store_sync)(const SecretSchema*, const char* collection, const char* label,
                                    const char* password, GCancellable*, GError**, ...);
    char* (*password_lookup_sync)(const SecretSchema*, GCancellable*, GError**, ...);
    gboolean (*password_clear_sync)(const SecretSchema*, GCancellable*, GError**, ...);
    // libsecret 0.19 and later; without it a locked item is reported as not found.
    GList* (*password_search_sync)(const SecretSchema*, int flags, GCancellable*, GError**, ...);
    void (*password_free)(char*);
    void* (*service_get_sync)(int flags, GCancellable*, GError**);
    // Drops the service object libsecret keeps for the process (optional: absent, none is kept
    // anew).
    void (*service_disconnect)();
    GQuark (*secret_error_get_quark)();

    GCancellable* (*cancellable_new)();
    void (*cancellable_cancel)(GCancellable*);
    void (*object_unref)(void*);
    void (*error_free)(GError*);
    void* (*bus_get_sync)(int busType, GCancellable*, GError**);
    void (*connection_set_exit_on_close)(void* connection, gboolean exitOnClose);
    GQuark (*dbus_error_quark)();
    GQuark (*io_error_quark)();
    gboolean (*utf8_validate)(const char* text, ssize_t length, const char** end);
    void (*list_free_full)(GList*, void (*)(void*));
};

namespace {

using Api = KeyringApi;

const RuntimeApi<Api>& loadApi(const std::string& soname) {
    return loadRuntimeApi<Api>(soname, [](RuntimeLibrary& lib, Api& a) {
        // GLib, GObject and GIO are libsecret's own dependencies: dlsym on its handle finds them.
        lib.find(a.password_store_sync, "secret_password_store_sync");
        lib.find(a.password_lookup_sync, "secret_password_lookup_sync");
        lib.find(a.password_clear_sync, "secret_password_clear_sync");
        lib.find(a.password_search_sync, "secret_password_search_sync", false);
        lib.find(a.password_free, "secret_password_free");
        lib.find(a.service_get_sync, "secret_service_get_sync");
        lib.find(a.service_disconnect, "secret_service_disconnect", false);
        lib.find(a.secret_error_get_quark, "secret_error_get_quark");
        lib.find(a.cancellable_new, "g_cancellable_new");
        lib.find(a.cancellable_cancel, "g_cancellable_cancel");
        lib.find(a.object_unref, "g_object_unref");
        lib.find(a.error_free, "g_error_free");
        lib.find(a.bus_get_sync, "g_bus_get_sync");
        lib.find(a.connection_set_exit_on_close, "g_dbus_connection_set_exit_on_close");
        lib.find(a.dbus_error_quark, "g_dbus_error_quark");
        lib.find(a.io_error_quark, "g_io_error_quark");
        lib.find(a.utf8_validate, "g_utf8_validate");
        lib.find(a.list_free_full, "g_list_free_full");
    });
}

using Outcome = KeyringResult::Outcome;
using Operation = KeyringResult::Operation;

KeyringResult makeResult(Operation op, Outcome outcome, std::string reason = {}) {
    KeyringResult r;
    r.operation = op;
    r.outcome = outcome;
    r.reason = std::move(reason);
    return r;
}

// Turns a GError into a result and frees it.
KeyringResult fromError(const Api& api, Operation op, GError* error) {
    const GQuark domain = error->domain;
    const int code = error->code;
    std::string message = error->message ? error->message : "unknown error";
    api.error_free(error);
    // GDBus prefixes errors it could not map with their D-Bus name; the rest is the message.
    static const std::string kRemote = "GDBus.Error:";
    if (message.compare(0, kRemote.size(), kRemote) == 0) {
        const auto colon = message.find(": ", kRemote.size());
        if (colon != std::string::npos) message.erase(0, colon + 2);
    }

    Outcome outcome = Outcome::Failed;
    if (domain == api.io_error_quark()) {
        if (code == kIoErrorCancelled || code == kIoErrorTimedOut) outcome = Outcome::NoAnswer;
        if (code == kIoErrorClosed) outcome = Outcome::NoService;
    } else if (domain == api.dbus_error_quark()) {
        if (code == kDBusServiceUnknown || code == kDBusNameHasNoOwner || code == kDBusNoServer ||
            code == kDBusDisconnected || (code >= kDBusSpawnFirst && code <= kDBusSpawnLast))
            outcome = Outcome::NoService;
        else if (code == kDBusNoReply || code == kDBusTimeout || code == kDBusTimedOut)
            outcome = Outcome::NoAnswer;
    } else if (domain == api.secret_error_get_quark()) {
        if (code == kSecretErrorIsLocked) outcome = Outcome::Locked;
    }
    return makeResult(op, outcome, message);
}

// The session bus, reached first so that its absence reads as "no service" and so that the
// shared connection that libsecret then uses does not end this process when the bus goes away
// (GLib's shared connections raise SIGTERM on close by default).
std::optional<KeyringResult> reachBus(const Api& api, Operation op, GCancellable* cancel) {
    GError* error = nullptr;
    void* bus = api.bus_get_sync(kBusTypeSession, cancel, &error);
    if (!bus) {
        if (!error) return makeResult(op, Outcome::NoService, "no session bus");
        KeyringResult r = fromError(api, op, error);
        if (r.outcome != Outcome::NoAnswer) {
            r.outcome = Outcome::NoService;
            r.reason = "no session bus: " + r.reason;
        }
        return r;
    }
    api.connection_set_exit_on_close(bus, 0);
    api.object_unref(bus);
    return std::nullopt;
}

// Text the Secret Service can carry: UTF-8 without NUL.
bool isText(const Api& api, const std::string& s) {
    return api.utf8_validate(s.data(), static_cast<ssize_t>(s.size()), nullptr) != 0;
}

}  // namespace

std::string KeyringResult::describe() const {
    const auto with = [this](const char* head) {
        return reason.empty() ? std::string(head) : std::string(head) + ": " + reason;
    };
    switch (outcome) {
        case Outcome::Done:
            switch (operation) {
                case Operation::Available:
                    return "available";
                case Operation::Store:
                    return "stored";
                case Operation::Lookup:
                    return "found";
                case Operation::Erase:
                    return "erased";
            }
            return "done";
        case Outcome::NotFound:
            return "not found";
        case Outcome::NoService:
            return with("no service");
        case Outcome::Locked:
            return "locked";
        case Outcome::NoAnswer:
            return with("no answer");
        case Outcome::Failed:
            return with("failed");
    }
    return with("failed");
}

// Runs one libsecret call at a time on a thread of its own, so that the caller's wait can be
// bounded: at the bound the call's GCancellable is cancelled, and the caller returns after a
// short grace whether or not the call has unwound by then. A call that has not is left to
// finish on the worker; the next caller waits for it within its own bound.
class KeyringPasswordStore::Worker {
  public:
    using Job = std::function<KeyringResult(const Api&, GCancellable*)>;

    explicit Worker(const Api& api) : api_(api) {}

    ~Worker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            if (cancel_) api_.cancellable_cancel(cancel_);
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    KeyringResult run(Operation op, Job call, std::chrono::milliseconds bound) {
        // libsecret keeps one service object per process, tied to the daemon it first met (and
        // the session opened with it). When that daemon has gone, perhaps replaced by another
        // (a desktop session that ended and began again under a long-running program), the
        // object is dropped and the call made once more, against whoever answers now.
        Job job = [call = std::move(call)](const Api& a, GCancellable* cancel) {
            KeyringResult r = call(a, cancel);
            if (r.outcome == Outcome::NoService && a.service_disconnect &&
                r.reason.rfind("no session bus", 0) != 0) {
                a.service_disconnect();
                r = call(a, cancel);
            }
            return r;
        };
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wake_.wait_until(lock, deadline, [this] { return !busy_; }))
            return makeResult(op, Outcome::NoAnswer,
                              "the keyring has not yet answered an earlier request");
        if (!thread_.joinable()) thread_ = std::thread(&Worker::loop, this);
        job_ = std::move(job);
        cancel_ = api_.cancellable_new();
        busy_ = true;
        const std::uint64_t mine = ++serial_;
        wake_.notify_all();
        const auto finished = [this, mine] { return doneSerial_ == mine; };
        if (!wake_.wait_until(lock, deadline, finished)) {
            api_.cancellable_cancel(cancel_);
            wake_.wait_for(lock, kCancelGrace, finished);
            return makeResult(op, Outcome::NoAnswer,
                              "the keyring did not answer within " + boundText(bound));
        }
        KeyringResult r = std::move(result_);
        r.operation = op;
        return r;
    }

  private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || job_; });
            if (!job_) return;
            Job job = std::move(job_);
            job_ = nullptr;
            GCancellable* cancel = cancel_;
            lock.unlock();
            KeyringResult r = job(api_, cancel);
            lock.lock();
            api_.object_unref(cancel);
            cancel_ = nullptr;
            result_ = std::move(r);
            doneSerial_ = serial_;
            busy_ = false;
            wake_.notify_all();
        }
    }

    const Api& api_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool stop_ = false;
    bool busy_ = false;
    Job job_;
    GCancellable* cancel_ = nullptr;  // the call in flight's; owned by the worker while busy
    std::uint64_t serial_ = 0;
    std::uint64_t doneSerial_ = 0;
    KeyringResult result_;
};

KeyringPasswordStore::KeyringPasswordStore() : KeyringPasswordStore(Options{}) {}

KeyringPasswordStore::KeyringPasswordStore(Options options) : options_(std::move(options)) {
    const auto& loaded = loadApi(options_.library);
    if (loaded.error.empty()) {
        api_ = &loaded.api;
        worker_ = std::make_unique<Worker>(loaded.api);
    } else {
        unavailable_ = "libsecret is not available (" + loaded.error + ")";
    }
}

KeyringPasswordStore::~KeyringPasswordStore() = default;

KeyringResult KeyringPasswordStore::available() {
    if (!api_) return makeResult(Operation::Available, Outcome::NoService, unavailable_);
    return worker_->run(
        Operation::Available,
        [](const Api& a, GCancellable* cancel) {
            if (auto failed = reachBus(a, Operation::Available, cancel)) return *failed;
            GError* error = nullptr;
            void* service = a.service_get_sync(kServiceOpenSession, cancel, &error);
            if (!service) {
                if (error) return fromError(a, Operation::Available, error);
                return makeResult(Operation::Available, Outcome::NoService);
            }
            a.object_unref(service);
            return makeResult(Operation::Available, Outcome::Done);
        },
        options_.timeout);
}

KeyringResult KeyringPasswordStore::store(const std::string& account, const std::string& gateway,
                                          const std::string& password) {
    if (!api_) return makeResult(Operation::Store, Outcome::NoService, unavailable_);
    if (account.empty()) return makeResult(Operation::Store, Outcome::Failed, "no account name");
    if (password.empty()) return makeResult(Operation::Store, Outcome::Failed, "empty password");
    // A password that is not UTF-8 would be stored but never read back as text: refuse it here
    // rather than lose it.
    if (!isText(*api_, account) || !isText(*api_, gateway) || !isText(*api_, password))
        return makeResult(Operation::Store, Outcome::Failed,
                          "the account, gateway or password is not UTF-8 text");
    std::string label = "Tavex portal password for " + account;
    if (!gateway.empty()) label += " at " + gateway;
    return worker_->run(
        Operation::Store,
        [account, label = std::move(label), password](const Api& a, GCancellable* cancel) {
            if (auto failed = reachBus(a, Operation::Store, cancel)) return *failed;
            GError* error = nullptr;
            const gboolean stored = a.password_store_sync(
                &kSchema, nullptr, label.c_str(), password.c_str(), cancel, &error,
                kAccountAttribute, account.c_str(), static_cast<const char*>(nullptr));
            if (error) return fromError(a, Operation::Store, error);
            if (!stored)
                return makeResult(Operation::Store, Outcome::Failed, "the keyring refused it");
            return makeResult(Operation::Store, Outcome::Done);
        },
        options_.timeout);
}

KeyringResult KeyringPasswordStore::lookup(const std::string& account) {
    if (!api_) return makeResult(Operation::Lookup, Outcome::NoService, unavailable_);
    if (account.empty() || !isText(*api_, account))
        return makeResult(Operation::Lookup, Outcome::NotFound);
    return worker_->run(
        Operation::Lookup,
        [account](const Api& a, GCancellable* cancel) {
            if (auto failed = reachBus(a, Operation::Lookup, cancel)) return *failed;
            GError* error = nullptr;
            char* found =
                a.password_lookup_sync(&kSchema, cancel, &error, kAccountAttribute, account.c_str(),
                                       static_cast<const char*>(nullptr));
            if (error) return fromError(a, Operation::Lookup, error);
            if (found) {
                KeyringResult r = makeResult(Operation::Lookup, Outcome::Done);
                r.password = std::string(found);
                a.password_free(found);  // libsecret wipes it before freeing
                return r;
            }
            // No password: either there is no item, or there is one in a keyring that stayed
            // locked (its unlock prompt dismissed or impossible). A search that does not unlock
            // tells the two apart.
            if (a.password_search_sync) {
                GList* items =
                    a.password_search_sync(&kSchema, kSearchAll, cancel, &error, kAccountAttribute,
                                           account.c_str(), static_cast<const char*>(nullptr));
                if (error) return fromError(a, Operation::Lookup, error);
                if (items) {
                    a.list_free_full(items, a.object_unref);
                    return makeResult(Operation::Lookup, Outcome::Locked);
                }
            }
            return makeResult(Operation::Lookup, Outcome::NotFound);
        },
        options_.timeout);
}

KeyringResult KeyringPasswordStore::erase(const std::string& account) {
    if (!api_) return makeResult(Operation::Erase, Outcome::NoService, unavailable_);
    if (account.empty() || !isText(*api_, account))
        return makeResult(Operation::Erase, Outcome::NotFound);
    return worker_->run(
        Operation::Erase,
        [account](const Api& a, GCancellable* cancel) {
            if (auto failed = reachBus(a, Operation::Erase, cancel)) return *failed;
            GError* error = nullptr;
            const gboolean removed =
                a.password_clear_sync(&kSchema, cancel, &error, kAccountAttribute, account.c_str(),
                                      static_cast<const char*>(nullptr));
            if (error) return fromError(a, Operation::Erase, error);
            return makeResult(Operation::Erase, removed ? Outcome::Done : Outcome::NotFound);
        },
        options_.timeout);
}

}  // namespace tavex
