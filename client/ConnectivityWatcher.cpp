/*
 * Watches NetworkManager's connectivity over the system D-Bus through sd-bus, loaded from
 * libsystemd at run time, and hands each change of state to the owner's callback. start() opens
 * the bus, subscribes to three signals and asks the bus who owns NetworkManager's name. That
 * unique name, kept in owner_, is the destination of every connectivity question and the only
 * sender whose signals are believed. Every call is asynchronous: the owner polls fd() for events()
 * within timeoutMs(), then calls process(), which runs replies and signals through the Glue
 * callbacks. answerDue_ holds the deadline of the oldest unanswered call, and report() drops
 * repeats of a state unless an explicit check answered.
 */
#include "ConnectivityWatcher.h"

#include <time.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "RuntimeLibrary.h"

namespace tavex {

// sd-bus's opaque types and its error record, written out so that building needs no libsystemd
// headers; they are libsystemd's stable ABI (LIBSYSTEMD_221 and the async match of 237).
struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;
// Laid out like sd_bus_error so that the pointer from message_get_error can be read in place; only
// name and message are used here.
struct SdBusError {
    const char* name;
    const char* message;
    int needFree;
};
using SdBusHandler = int (*)(sd_bus_message*, void* userdata, SdBusError* retError);

// One pointer per sd-bus entry point, each filled by loadApi from the exported name passed to
// find; only those names tie a field to the library.
struct SdBusApi {
    int (*open_system)(sd_bus**);
    int (*bus_new)(sd_bus**);
    int (*set_address)(sd_bus*, const char*);
    int (*set_bus_client)(sd_bus*, int);
    int (*bus_start)(sd_bus*);
    void (*bus_close)(sd_bus*);
    sd_bus* (*bus_ref)(sd_bus*);
    sd_bus* (*bus_unref)(sd_bus*);
    int (*add_match_async)(sd_bus*, sd_bus_slot**, const char* match, SdBusHandler callback,
                           SdBusHandler installCallback, void* userdata);
    int (*message_new_method_call)(sd_bus*, sd_bus_message**, const char* destination,
                                   const char* path, const char* interface, const char* member);
    int (*message_append)(sd_bus_message*, const char* types, ...);
    int (*call_async)(sd_bus*, sd_bus_slot**, sd_bus_message*, SdBusHandler callback,
                      void* userdata, std::uint64_t usec);
    sd_bus_message* (*message_unref)(sd_bus_message*);
    int (*message_read)(sd_bus_message*, const char* types, ...);
    int (*message_enter_container)(sd_bus_message*, char type, const char* contents);
    int (*message_exit_container)(sd_bus_message*);
    int (*message_skip)(sd_bus_message*, const char* types);
    int (*message_is_method_error)(sd_bus_message*, const char* name);
    const SdBusError* (*message_get_error)(sd_bus_message*);
    const char* (*message_get_sender)(sd_bus_message*);
    int (*get_fd)(sd_bus*);
    int (*get_events)(sd_bus*);
    int (*get_timeout)(sd_bus*, std::uint64_t*);
    int (*process)(sd_bus*, sd_bus_message**);
};

namespace {

constexpr const char* kNmName = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kNmInterface = "org.freedesktop.NetworkManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Messages handled per process() call, so that a flood cannot hold the owner's loop; the rest
// is taken at the next turn (timeoutMs() is then 0).
constexpr int kMaxDispatchPerTurn = 64;

// Resolves every entry point by name through loadRuntimeApi; a caller must check the returned
// error text and use the table only when it is empty, as start() does before setting api_.
const RuntimeApi<SdBusApi>& loadApi(const std::string& soname) {
    return loadRuntimeApi<SdBusApi>(soname, [](RuntimeLibrary& lib, SdBusApi& a) {
        lib.find(a.open_system, "sd_bus_open_system");
        lib.find(a.bus_new, "sd_bus_new");
        lib.find(a.set_address, "sd_bus_set_address");
        lib.find(a.set_bus_client, "sd_bus_set_bus_client");
        lib.find(a.bus_start, "sd_bus_start");
        lib.find(a.bus_close, "sd_bus_close");
        lib.find(a.bus_ref, "sd_bus_ref");
        lib.find(a.bus_unref, "sd_bus_unref");
        lib.find(a.add_match_async, "sd_bus_add_match_async");
        lib.find(a.message_new_method_call, "sd_bus_message_new_method_call");
        lib.find(a.message_append, "sd_bus_message_append");
        lib.find(a.call_async, "sd_bus_call_async");
        lib.find(a.message_unref, "sd_bus_message_unref");
        lib.find(a.message_read, "sd_bus_message_read");
        lib.find(a.message_enter_container, "sd_bus_message_enter_container");
        lib.find(a.message_exit_container, "sd_bus_message_exit_container");
        lib.find(a.message_skip, "sd_bus_message_skip");
        lib.find(a.message_is_method_error, "sd_bus_message_is_method_error");
        lib.find(a.message_get_error, "sd_bus_message_get_error");
        lib.find(a.message_get_sender, "sd_bus_message_get_sender");
        lib.find(a.get_fd, "sd_bus_get_fd");
        lib.find(a.get_events, "sd_bus_get_events");
        lib.find(a.get_timeout, "sd_bus_get_timeout");
        lib.find(a.process, "sd_bus_process");
    });
}

// Monotonic microseconds, the clock of sd_bus_get_timeout's absolute deadline, so answerDue_ and
// the bus's own deadline compare directly in timeoutMs(). Example: 2 s and 500000 ns give 2000500.
std::uint64_t nowUsec() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// sd-bus returns failures as negative errno values; the sign is flipped for strerror, so -ENOENT
// gives ENOENT's text.
std::string errnoText(int negativeErrno) {
    return std::strerror(-negativeErrno);
}

// A null name matches nothing, so an error reply without a name falls through to the generic
// branch of failed().
bool isOneOf(const char* name, std::initializer_list<const char*> names) {
    if (!name) return false;
    for (const char* n : names)
        if (std::strcmp(name, n) == 0) return true;
    return false;
}

}  // namespace

// sd-bus calls plain functions with a user-data pointer; these turn them back into members.
struct ConnectivityWatcher::Glue {
    // Recovers the watcher from the `this` passed as userdata to every call_async and
    // add_match_async.
    static ConnectivityWatcher& self(void* userdata) {
        return *static_cast<ConnectivityWatcher*>(userdata);
    }

    // An error reply: true (after reporting it) when `m` is one.
    static bool failed(ConnectivityWatcher& w, sd_bus_message* m) {
        const SdBusApi& a = *w.api_;
        if (a.message_is_method_error(m, nullptr) <= 0) return false;
        const SdBusError* e = a.message_get_error(m);
        const char* name = e ? e->name : nullptr;
        const std::string message = e && e->message ? e->message : "unknown error";
        // Only a missing owner clears owner_, which makes every later signal be dropped until
        // NameOwnerChanged names a new owner; timeouts and other errors keep owner_ and report
        // Unknown.
        if (isOneOf(name, {"org.freedesktop.DBus.Error.NameHasNoOwner",
                           "org.freedesktop.DBus.Error.ServiceUnknown"})) {
            w.owner_.clear();
            w.report(State::Absent, "NetworkManager is not running");
        } else if (isOneOf(name, {"org.freedesktop.DBus.Error.NoReply",
                                  "org.freedesktop.DBus.Error.Timeout",
                                  "org.freedesktop.DBus.Error.TimedOut"})) {
            w.report(State::Unknown, "NetworkManager did not answer: " + message);
        } else {
            w.report(State::Unknown, "NetworkManager's answer was an error: " + message);
        }
        return true;
    }

    // Any reply clears the deadline even if other calls are still pending; the next ask then sets
    // a fresh one.
    static void answered(ConnectivityWatcher& w) { w.answerDue_ = 0; }

    // GetNameOwner's reply (s): the unique name must be stored before askConnectivity, which does
    // nothing while owner_ is empty.
    static int onOwner(sd_bus_message* m, void* userdata, SdBusError*) {
        ConnectivityWatcher& w = self(userdata);
        answered(w);
        if (failed(w, m)) return 0;
        const char* owner = nullptr;
        if (w.api_->message_read(m, "s", &owner) < 0 || !owner || !*owner) {
            w.report(State::Unknown, "the bus gave no owner for NetworkManager's name");
            return 0;
        }
        w.owner_ = owner;
        w.askConnectivity();
        return 0;
    }

    // Maps NetworkManager's connectivity values 0 to 4 onto State; any other number becomes
    // Unknown with the number in the detail. `checked` passes through so that an explicit check
    // reports even an unchanged state.
    static void takeConnectivity(ConnectivityWatcher& w, std::uint32_t value,
                                 bool checked = false) {
        switch (value) {
            case 0:
                w.report(State::Unknown, "NetworkManager has not checked connectivity", checked);
                return;
            case 1:
                w.report(State::None, {}, checked);
                return;
            case 2:
                w.report(State::Portal, {}, checked);
                return;
            case 3:
                w.report(State::Limited, {}, checked);
                return;
            case 4:
                w.report(State::Full, {}, checked);
                return;
        }
        w.report(State::Unknown, "NetworkManager reported connectivity " + std::to_string(value),
                 checked);
    }

    // CheckConnectivity's answer (u). A refusal says nothing about the network: the property is
    // read instead.
    static int onChecked(sd_bus_message* m, void* userdata, SdBusError*) {
        ConnectivityWatcher& w = self(userdata);
        answered(w);
        std::uint32_t value = 0;
        // An error reply or an unreadable body falls back to reading the property, whose answer
        // goes through onConnectivity and its error handling.
        if (w.api_->message_is_method_error(m, nullptr) > 0 ||
            w.api_->message_read(m, "u", &value) < 0) {
            w.askConnectivity();
            return 0;
        }
        takeConnectivity(w, value, true);
        return 0;
    }

    static int onConnectivity(sd_bus_message* m, void* userdata, SdBusError*) {
        ConnectivityWatcher& w = self(userdata);
        answered(w);
        if (failed(w, m)) return 0;
        std::uint32_t value = 0;
        // The property arrives as a variant; reading it with "v","u" succeeds only when the
        // variant holds a uint32.
        if (w.api_->message_read(m, "v", "u", &value) < 0) {
            w.report(State::Unknown, "NetworkManager's Connectivity is not a number");
            return 0;
        }
        takeConnectivity(w, value);
        return 0;
    }

    // Signals count only from the connection that owns the name now; while owner_ is empty (before
    // GetNameOwner answers, or after NetworkManager left) every signal is dropped.
    static bool fromNetworkManager(ConnectivityWatcher& w, sd_bus_message* m) {
        const char* sender = w.api_->message_get_sender(m);
        return sender && !w.owner_.empty() && w.owner_ == sender;
    }

    // PropertiesChanged(s interface, a{sv} changed, as invalidated).
    static int onPropertiesChanged(sd_bus_message* m, void* userdata, SdBusError*) {
        ConnectivityWatcher& w = self(userdata);
        if (!fromNetworkManager(w, m)) return 0;
        const SdBusApi& a = *w.api_;
        const char* interface = nullptr;
        if (a.message_read(m, "s", &interface) < 0 || !interface ||
            std::strcmp(interface, kNmInterface) != 0)
            return 0;
        std::optional<std::uint32_t> value;
        bool invalidated = false;
        // Walks the changed dictionary entry by entry; entries other than Connectivity are skipped
        // so the cursor reaches the invalidated array, and any failed read abandons the signal
        // without a report.
        if (a.message_enter_container(m, 'a', "{sv}") > 0) {
            while (a.message_enter_container(m, 'e', "sv") > 0) {
                const char* key = nullptr;
                if (a.message_read(m, "s", &key) < 0) return 0;
                std::uint32_t v = 0;
                if (key && std::strcmp(key, "Connectivity") == 0 &&
                    a.message_read(m, "v", "u", &v) >= 0)
                    value = v;
                else if (a.message_skip(m, "v") < 0)
                    return 0;
                if (a.message_exit_container(m) < 0) return 0;
            }
            if (a.message_exit_container(m) < 0) return 0;
            if (a.message_enter_container(m, 'a', "s") > 0) {
                const char* name = nullptr;
                // An invalidated name carries no value, so Connectivity listed here leads to a
                // fresh Get rather than a report.
                while (a.message_read(m, "s", &name) > 0)
                    invalidated = invalidated || (name && std::strcmp(name, "Connectivity") == 0);
                a.message_exit_container(m);
            }
        }
        // A value in the changed dictionary wins over an invalidation of the same property in one
        // signal.
        if (value)
            takeConnectivity(w, *value);
        else if (invalidated)
            w.askConnectivity();
        return 0;
    }

    // StateChanged(u): the overall state moved; Connectivity may have moved with it.
    static int onStateChanged(sd_bus_message* m, void* userdata, SdBusError*) {
        ConnectivityWatcher& w = self(userdata);
        if (fromNetworkManager(w, m)) w.askConnectivity();
        return 0;
    }

    // NameOwnerChanged(s name, s old, s new) for NetworkManager's name: started, stopped,
    // restarted. Only the bus itself sends it (its match names the bus as sender).
    static int onNameOwnerChanged(sd_bus_message* m, void* userdata, SdBusError*) {
        ConnectivityWatcher& w = self(userdata);
        const char *name = nullptr, *before = nullptr, *after = nullptr;
        if (w.api_->message_read(m, "sss", &name, &before, &after) < 0 || !name ||
            std::strcmp(name, kNmName) != 0)
            return 0;
        // An empty new owner means the name was released; a non-empty one is a start or restart,
        // whose unique name replaces owner_ before Connectivity is asked of it.
        if (!after || !*after) {
            w.owner_.clear();
            w.report(State::Absent, "NetworkManager left the bus");
        } else {
            w.owner_ = after;
            w.askConnectivity();
        }
        return 0;
    }

    // Runs once per match when the bus answers the subscription; only a refusal is acted on,
    // reported as Absent while the connection stays open.
    static int onMatchInstalled(sd_bus_message* m, void* userdata, SdBusError*) {
        ConnectivityWatcher& w = self(userdata);
        if (w.api_->message_is_method_error(m, nullptr) > 0) {
            const SdBusError* e = w.api_->message_get_error(m);
            w.report(State::Absent, std::string("the bus refused the subscription: ") +
                                        (e && e->message ? e->message : "unknown error"));
        }
        return 0;
    }
};

const char* ConnectivityWatcher::name(State state) {
    switch (state) {
        case State::Absent:
            return "absent";
        case State::Unknown:
            return "unknown";
        case State::None:
            return "none";
        case State::Portal:
            return "portal";
        case State::Limited:
            return "limited";
        case State::Full:
            return "full";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

ConnectivityWatcher::ConnectivityWatcher(Options options, Callback onChange)
    : options_(std::move(options)), onChange_(std::move(onChange)) {}

ConnectivityWatcher::~ConnectivityWatcher() {
    stop();
}

// Without `checked`, a state equal to the last one is dropped even when its detail differs; with
// it the callback runs regardless. The stored Report keeps checked false and only the copy given
// to onChange_ carries the flag. Example: Full then Full gives one call; a checkNow answered Full
// gives a second, with checked true.
void ConnectivityWatcher::report(State state, std::string detail, bool checked) {
    if (!checked && last_ && last_->state == state) return;
    last_ = Report{state, std::move(detail), false};
    if (!onChange_) return;
    Report told = *last_;
    told.checked = checked;
    onChange_(told);
}

bool ConnectivityWatcher::start() {
    // Already connected: nothing is redone and the result is true.
    if (bus_) return true;
    const auto& loaded = loadApi(options_.library);
    if (!loaded.error.empty()) {
        report(State::Absent, "libsystemd is not available (" + loaded.error + ")");
        return false;
    }
    api_ = &loaded.api;
    const SdBusApi& a = *api_;

    sd_bus* bus = nullptr;
    int r = 0;
    // No address: the system bus; otherwise a client connection to that address, each step run
    // only while the previous one succeeded.
    if (options_.busAddress.empty()) {
        r = a.open_system(&bus);
    } else {
        r = a.bus_new(&bus);
        if (r >= 0) r = a.set_address(bus, options_.busAddress.c_str());
        if (r >= 0) r = a.set_bus_client(bus, 1);
        if (r >= 0) r = a.bus_start(bus);
    }
    if (r < 0) {
        // The half-built connection is released before reporting, and bus_ stays null.
        if (bus) a.bus_unref(bus);
        report(State::Absent, "no system bus: " + errnoText(r));
        return false;
    }
    bus_ = bus;

    // The first two matches listen on NetworkManager's object path; the third takes
    // NameOwnerChanged from the bus driver for NetworkManager's name only.
    const std::string nm = std::string("type='signal',path='") + kNmPath + "',";
    const std::string matches[] = {
        nm + "interface='" + kProperties + "',member='PropertiesChanged',arg0='" + kNmInterface +
            "'",
        nm + "interface='" + kNmInterface + "',member='StateChanged'",
        std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
            kNmName + "'",
    };
    const SdBusHandler handlers[] = {&Glue::onPropertiesChanged, &Glue::onStateChanged,
                                     &Glue::onNameOwnerChanged};
    for (size_t i = 0; i < 3; ++i) {
        // A floating slot: the subscription lives as long as the connection.
        r = a.add_match_async(bus_, nullptr, matches[i].c_str(), handlers[i],
                              &Glue::onMatchInstalled, this);
        // stop() releases the connection, and with it any subscription already added.
        if (r < 0) {
            stop();
            report(State::Absent, "could not subscribe on the system bus: " + errnoText(r));
            return false;
        }
    }
    askOwner();
    // askOwner may have called lost(), which stops, so the result is read from bus_ rather than
    // assumed true.
    return bus_ != nullptr;
}

// Closes and releases the connection; owner_ and the deadline are reset so that a later start()
// begins again from GetNameOwner.
void ConnectivityWatcher::stop() {
    if (!bus_) return;
    api_->bus_close(bus_);
    api_->bus_unref(bus_);
    bus_ = nullptr;
    owner_.clear();
    answerDue_ = 0;
}

// Stops before reporting, so a callback that looks at the watcher, or starts it again, finds it
// stopped.
void ConnectivityWatcher::lost(const std::string& why) {
    stop();
    report(State::Absent, why);
}

namespace {

// Sends `member` to `destination` with one or two string arguments; the reply goes to `handler`.
int callAsync(const SdBusApi& a, sd_bus* bus, const char* destination, const char* path,
              const char* interface, const char* member, const char* first, const char* second,
              SdBusHandler handler, void* userdata, std::chrono::milliseconds bound) {
    // The message is released here after the send, whether or not the send succeeded. `bound` in
    // milliseconds becomes microseconds: 25000 ms gives 25000000.
    sd_bus_message* m = nullptr;
    int r = a.message_new_method_call(bus, &m, destination, path, interface, member);
    if (r >= 0)
        r = second ? a.message_append(m, "ss", first, second) : a.message_append(m, "s", first);
    if (r >= 0) {
        const auto usec = static_cast<std::uint64_t>(bound.count()) * 1000u;
        r = a.call_async(bus, nullptr, m, handler, userdata, usec);
    }
    if (m) a.message_unref(m);
    return r;
}

}  // namespace

// Needs a known owner. Asks NetworkManager to run a check now; its answer reaches onChecked with
// checked true, so it is reported even unchanged. A failed send tears the connection down.
bool ConnectivityWatcher::checkNow() {
    if (!bus_ || owner_.empty()) return false;
    sd_bus_message* m = nullptr;
    int r = api_->message_new_method_call(bus_, &m, owner_.c_str(), kNmPath, kNmInterface,
                                          "CheckConnectivity");
    if (r >= 0) {
        const auto usec = static_cast<std::uint64_t>(options_.callTimeout.count()) * 1000u;
        r = api_->call_async(bus_, nullptr, m, &Glue::onChecked, this, usec);
    }
    if (m) api_->message_unref(m);
    if (r < 0) {
        lost("could not ask NetworkManager: " + errnoText(r));
        return false;
    }
    // Only the first pending call sets the deadline; a later one never pushes it out. Example:
    // calls at t and t+1 s with a 25 s bound leave it at t+25 s.
    if (!answerDue_)
        answerDue_ = nowUsec() + static_cast<std::uint64_t>(options_.callTimeout.count()) * 1000u;
    return true;
}

// Asks the bus driver which connection owns NetworkManager's name; the reply goes to onOwner.
void ConnectivityWatcher::askOwner() {
    const int r = callAsync(*api_, bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "GetNameOwner", kNmName, nullptr,
                            &Glue::onOwner, this, options_.callTimeout);
    if (r < 0) return lost("could not ask the system bus: " + errnoText(r));
    if (!answerDue_)
        answerDue_ = nowUsec() + static_cast<std::uint64_t>(options_.callTimeout.count()) * 1000u;
}

// Properties.Get of NetworkManager's Connectivity, answered through onConnectivity.
void ConnectivityWatcher::askConnectivity() {
    if (owner_.empty()) return;
    // Asked of the connection that owns the name, the one whose signals are trusted.
    const int r = callAsync(*api_, bus_, owner_.c_str(), kNmPath, kProperties, "Get", kNmInterface,
                            "Connectivity", &Glue::onConnectivity, this, options_.callTimeout);
    if (r < 0) return lost("could not ask NetworkManager: " + errnoText(r));
    if (!answerDue_)
        answerDue_ = nowUsec() + static_cast<std::uint64_t>(options_.callTimeout.count()) * 1000u;
}

// -1 while stopped, a descriptor that poll ignores.
int ConnectivityWatcher::fd() const {
    return bus_ ? api_->get_fd(bus_) : -1;
}

short ConnectivityWatcher::events() const {
    if (!bus_) return 0;
    const int e = api_->get_events(bus_);
    // When sd-bus cannot say, POLLIN is used so the loop still wakes on incoming data.
    return e < 0 ? POLLIN : static_cast<short>(e);
}

// The earlier of sd-bus's own deadline and answerDue_, in milliseconds; -1 when neither is set, 0
// when already due. Example: a deadline 1500 µs ahead gives (1500+999)/1000 = 2 ms. Values above
// INT_MAX are clamped.
int ConnectivityWatcher::timeoutMs() const {
    if (!bus_) return -1;
    std::uint64_t due = UINT64_MAX;
    if (api_->get_timeout(bus_, &due) < 0) due = UINT64_MAX;
    if (answerDue_ && answerDue_ < due) due = answerDue_;
    if (due == UINT64_MAX) return -1;
    const std::uint64_t now = nowUsec();
    if (due <= now) return 0;
    const std::uint64_t ms = (due - now + 999u) / 1000u;  // rounded up: never early
    return ms > 0x7fffffffu ? 0x7fffffff : static_cast<int>(ms);
}

void ConnectivityWatcher::process() {
    if (!bus_) return;
    // Held across the dispatch: a callback may stop() this watcher, which must not free the
    // connection under sd_bus_process.
    sd_bus* bus = api_->bus_ref(bus_);
    // Up to kMaxDispatchPerTurn messages per turn; the loop also ends as soon as a callback stops
    // the watcher or replaces bus_, and when process reports nothing more queued (0).
    for (int i = 0; i < kMaxDispatchPerTurn && bus_ == bus; ++i) {
        const int r = api_->process(bus, nullptr);
        if (r < 0) {
            if (bus_ == bus) lost("the system bus connection was lost: " + errnoText(r));
            break;
        }
        if (r == 0) break;
    }
    // A call still unanswered at its deadline is reported once as Unknown and the deadline
    // cleared; the connection is kept.
    if (bus_ == bus && answerDue_ && nowUsec() >= answerDue_) {
        answerDue_ = 0;
        report(State::Unknown,
               "no answer from the system bus within " + boundText(options_.callTimeout));
    }
    api_->bus_unref(bus);
}

}  // namespace tavex
