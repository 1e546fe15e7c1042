// Where the stored portal password goes when the desktop has a keyring: the rule's keyring half,
// shared by every settings object of a process (the session's, its writer's). It decides whether
// the keyring is to be asked at all, bounds every call, and remembers what the keyring last said
// of an account so that a thread that must not wait (the window's GUI thread) can read it.
//
// The keyring is not asked where it cannot be there or must not be used: TAVEX_KEYRING=off in the
// environment (tests, or a user who wants the password in the settings file), or no session bus
// to reach it by (DBUS_SESSION_BUS_ADDRESS unset and no $XDG_RUNTIME_DIR/bus; an ssh session or a
// system service). Without that check GLib would start a bus of its own through X11 autolaunch in
// an ssh session that forwards X, and leave it running.
//
// Plain C++20 and POSIX. Thread-safe: any thread may call; keyring calls run one at a time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KeyringPasswordStore.h"

namespace tavex {

class PasswordKeyring {
  public:
    struct Options {
        // False: the settings file only.
        bool enabled = true;
        // Each call's bound. Long enough for a user to answer the keyring's unlock prompt; a
        // service that hangs costs this much once per call.
        std::chrono::milliseconds timeout{20000};
        std::string library = "libsecret-1.so.0";
        // Whether a read of the stored password may wait for the keyring (the command line); the
        // window reads what the keyring last said, and asks it off its GUI thread.
        bool mayBlockReads = true;
    };
    // The environment's say: "off" (or "0", "no") in TAVEX_KEYRING turns the keyring off.
    static bool wantedByEnvironment();

    explicit PasswordKeyring(Options options);
    ~PasswordKeyring();
    PasswordKeyring(const PasswordKeyring&) = delete;
    PasswordKeyring& operator=(const PasswordKeyring&) = delete;

    // Whether the keyring is asked at all; when not, why (for `tavex show`).
    bool enabled() const { return disabledReason_.empty(); }
    const std::string& disabledReason() const { return disabledReason_; }
    bool mayBlockReads() const { return options_.mayBlockReads; }

    // The keyring's own operations (see KeyringPasswordStore), each bounded; a keyring that is
    // not enabled gives NoService with the reason. What they learn is remembered per account.
    KeyringResult store(const std::string& account, const std::string& gateway,
                         const std::string& password);
    KeyringResult lookup(const std::string& account);
    KeyringResult erase(const std::string& account);

    // What the keyring last said of `account`, without asking it: no value when it has not been
    // asked (or its answer was not an answer: locked, no service, no answer).
    struct Known {
        std::optional<std::string> password;  // none: the keyring holds nothing for it
    };
    std::optional<Known> known(const std::string& account) const;
    // Why the last call did not get an answer ("locked", "no answer: ..."); empty after one that
    // did.
    std::string lastProblem() const;

  private:
    void learn(const std::string& account, const KeyringResult& result);
    KeyringPasswordStore& backend();

    Options options_;
    std::string disabledReason_;
    mutable std::mutex mutex_;
    std::unique_ptr<KeyringPasswordStore> store_;  // made (and libsecret opened) on first use
    std::string account_;                          // what known() remembers, for this account
    std::optional<Known> known_;
    std::string lastProblem_;
};

}  // namespace tavex
