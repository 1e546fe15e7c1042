// Runs the changes of the settings file one after another, on a thread of its own when asked: a
// window must never wait for the file's lock on its GUI thread, while the command line may.
// Each result is delivered on the thread that made the writer, in the order asked.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ClientSettings.h"

namespace tavex {

class SettingsWriter {
  public:
    struct Result {
        bool ok = true;
        std::string error;  // the path and the reason when !ok
        ClientSettings::Store store = ClientSettings::Store::Stored;
        bool wrote = false;  // something was written (a write that may store nothing)
        bool passwordStored = false;
        // Nothing was changed: the switch needs a password and none was to be had.
        bool needsPassword = false;
        // What the user should hear about where the password went (ClientSettings::passwordNote).
        std::string note;
    };
    using Job = std::function<Result(ClientSettings&)>;
    using Done = std::function<void(const Result&)>;

    // Changes the settings file in `dataDir` (the password also in `keyring`, not owned, which
    // must outlive the writer; may be null). `offThread`: on a thread of its own, results posted
    // back; otherwise at once, `done` called before run() returns. Keyring calls made by the jobs
    // are slow by nature, which is one more reason the window's jobs run off its GUI thread.
    SettingsWriter(const std::string& dataDir, bool offThread, PasswordKeyring* keyring = nullptr);
    // Finishes the changes already asked for (each waits for the file's lock at most its bound),
    // so that none is lost; results not yet delivered are dropped.
    ~SettingsWriter();
    SettingsWriter(const SettingsWriter&) = delete;
    SettingsWriter& operator=(const SettingsWriter&) = delete;

    void run(Job job, Done done);
    // True from a run() until its result has been delivered.
    bool busy() const { return pending_ > 0; }

    // A job's outcome from a plain write: ok, or the settings' last error; the password note.
    static Result outcome(bool ok, const ClientSettings& settings);

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<ClientSettings> inline_;
    int pending_ = 0;
};

}  // namespace tavex
