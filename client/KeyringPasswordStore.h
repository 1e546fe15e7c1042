// The portal password in the desktop's keyring: the Secret Service (gnome-keyring, KeePassXC, or
// any other implementation on the session bus), reached through libsecret, which is opened at
// run time. Where there is no libsecret, no session bus or no service on it (a system unit, an
// ssh session, a router), every operation says "no service" at once and the caller keeps the
// password where it kept it before. Plain C++20 and POSIX: both fronts and the keep-alive use it.
//
// The item. Schema "tavex.PortalPassword" (libsecret stores it as the attribute xdg:schema), one
// string attribute "account", the portal account name. One item per account: the gateway is
// named in the item's label ("Tavex portal password for alice at 10.0.0.1") but is not part of
// its identity, so that a login through another gateway replaces the password instead of leaving
// a second copy behind. The item goes into the default collection (the login keyring). From a
// shell:  secret-tool search xdg:schema tavex.PortalPassword
//
// Every call is bounded. libsecret's calls wait on the service, and a locked keyring can hold
// them while it shows the user an unlock prompt; they run on a thread of this object's own and
// are cancelled when the caller's bound passes, and the caller gets "no answer". Calls block the
// calling thread up to that bound (and half a second more for the cancelled call to unwind): the
// window calls them off its GUI thread or with a short bound. A user who is typing into an
// unlock prompt needs more than the default: a login the user started can pass a longer one.
// Any thread may call; calls on one store run one at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tavex {

struct KeyringApi;

struct KeyringResult {
    enum class Outcome {
        Done,       // stored, found, erased, or (available()) a service answered
        NotFound,   // no item for the account (lookup, erase)
        NoService,  // no libsecret, no session bus, or no Secret Service on it
        Locked,     // the keyring is locked and was not unlocked
        NoAnswer,   // the service did not answer within the bound
        Failed,     // anything else: `reason` says what
    };
    enum class Operation { Available, Store, Lookup, Erase };

    Operation operation = Operation::Available;
    Outcome outcome = Outcome::Failed;
    std::string reason;                   // what the library or the service said, when not Done
    std::optional<std::string> password;  // lookup's answer, when Done

    bool done() const { return outcome == Outcome::Done; }
    // One line for a user or a log: "stored", "found", "erased", "not found", "available",
    // "no service: ...", "locked", "no answer: ...", "failed: ...". Never the password.
    std::string describe() const;
};

class KeyringPasswordStore {
  public:
    static constexpr const char* kSchemaName = "tavex.PortalPassword";
    static constexpr const char* kAccountAttribute = "account";

    struct Options {
        // The bound on each call, from the call to its result.
        std::chrono::milliseconds timeout{5000};
        // The library to open; tests name one that does not exist.
        std::string library = "libsecret-1.so.0";
    };

    KeyringPasswordStore();
    explicit KeyringPasswordStore(Options options);
    // Cancels a call still waiting on the service and joins the thread that runs it.
    ~KeyringPasswordStore();
    KeyringPasswordStore(const KeyringPasswordStore&) = delete;
    KeyringPasswordStore& operator=(const KeyringPasswordStore&) = delete;

    // Whether a Secret Service answers on the session bus (it opens a session with it). Done when
    // one does; nothing is read or written.
    KeyringResult available();
    // Stores (or replaces) the password of `account`; `gateway` only names it in the label.
    // Account, gateway and password must be UTF-8 text without NUL (the Secret Service speaks
    // text); the password must not be empty. Done means the service confirmed the write.
    KeyringResult store(const std::string& account, const std::string& gateway,
                        const std::string& password);
    // The password of `account`: Done with `password` set, NotFound, or Locked when an item is
    // there but the keyring stayed locked.
    KeyringResult lookup(const std::string& account);
    // Removes the password of `account`: Done when one was removed, NotFound when there was none.
    KeyringResult erase(const std::string& account);

  private:
    class Worker;

    Options options_;
    const KeyringApi* api_ = nullptr;  // null when libsecret is not there
    std::string unavailable_;          // why it is not
    std::unique_ptr<Worker> worker_;
};

}  // namespace tavex
