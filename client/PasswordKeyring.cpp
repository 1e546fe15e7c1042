/*
 * Wraps a KeyringPasswordStore and remembers what it last learnt. The constructor records a reason
 * when the options turn the keyring off or no session bus can be found, and the three operations
 * then return NoService with that reason instead of calling the store. Otherwise each operation
 * forwards to a store built on first use, then passes its result to learn(). learn() keeps the
 * last problem text and what is known of one account, its password or that it has none. One mutex
 * guards the store pointer and the learnt state.
 */
#include "PasswordKeyring.h"

#include <sys/stat.h>

#include <cstdlib>

namespace tavex {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Where GLib would find the session bus without starting one: the address it is given, or the
// user bus that systemd keeps in the runtime folder.
bool sessionBusReachable() {
    // A set address counts as reachable without being checked.
    if (!environment("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    // A relative or empty runtime folder is not trusted to hold the user bus.
    if (runtime.empty() || runtime[0] != '/') return false;
    struct stat st {};
    return ::stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// Unset or any other value, such as "1" or "on", leaves the keyring wanted.
bool PasswordKeyring::wantedByEnvironment() {
    const std::string v = environment("TAVEX_KEYRING");
    return !(v == "off" || v == "0" || v == "no");
}

PasswordKeyring::PasswordKeyring(Options options) : options_(std::move(options)) {
    if (!options_.enabled)
        disabledReason_ = "the keyring is turned off (TAVEX_KEYRING=off)";
    else if (!sessionBusReachable())
        disabledReason_ = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
}

PasswordKeyring::~PasswordKeyring() = default;

// Building the store here, under the lock, means concurrent first calls create only one.
KeyringPasswordStore& PasswordKeyring::backend() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!store_) {
        KeyringPasswordStore::Options o;
        o.timeout = options_.timeout;
        o.library = options_.library;
        store_ = std::make_unique<KeyringPasswordStore>(o);
    }
    return *store_;
}

namespace {

KeyringResult notEnabled(KeyringResult::Operation op, const std::string& why) {
    KeyringResult r;
    r.operation = op;
    r.outcome = KeyringResult::Outcome::NoService;
    r.reason = why;
    return r;
}

}  // namespace

KeyringResult PasswordKeyring::store(const std::string& account, const std::string& gateway,
                                     const std::string& password) {
    if (!enabled()) return notEnabled(KeyringResult::Operation::Store, disabledReason_);
    KeyringResult r = backend().store(account, gateway, password);
    // The password goes into the result only so learn() can cache it, and is cleared before
    // returning so the caller never gets it back.
    if (r.done()) r.password = password;
    learn(account, r);
    r.password.reset();
    return r;
}

KeyringResult PasswordKeyring::lookup(const std::string& account) {
    if (!enabled()) return notEnabled(KeyringResult::Operation::Lookup, disabledReason_);
    KeyringResult r = backend().lookup(account);
    learn(account, r);
    return r;
}

KeyringResult PasswordKeyring::erase(const std::string& account) {
    if (!enabled()) return notEnabled(KeyringResult::Operation::Erase, disabledReason_);
    KeyringResult r = backend().erase(account);
    learn(account, r);
    return r;
}

void PasswordKeyring::learn(const std::string& account, const KeyringResult& r) {
    using Outcome = KeyringResult::Outcome;
    std::lock_guard<std::mutex> lock(mutex_);
    // NotFound is an answer too: for a NotFound lookup of "alice", known() reports "alice" with no
    // password and lastProblem() becomes empty.
    const bool answered = r.outcome == Outcome::Done || r.outcome == Outcome::NotFound;
    lastProblem_ = answered ? std::string() : r.describe();
    if (!answered) {
        // Nothing learnt; what was known of this account may no longer be so.
        if (account_ == account) known_.reset();
        return;
    }
    account_ = account;
    Known k;
    // A successful erase, like NotFound, leaves the account known to have no password.
    if (r.outcome == Outcome::Done && r.operation != KeyringResult::Operation::Erase)
        k.password = r.password;
    known_ = k;
}

std::optional<PasswordKeyring::Known> PasswordKeyring::known(const std::string& account) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the most recently answered account is held, so asking about any other gives no value.
    if (!known_ || account_ != account) return std::nullopt;
    return known_;
}

std::string PasswordKeyring::lastProblem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastProblem_;
}

}  // namespace tavex
