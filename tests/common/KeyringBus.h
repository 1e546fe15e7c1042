// A real Secret Service for a test: gnome-keyring-daemon on a private session bus, with its login
// keyring made and unlocked, in a home folder of the test's own; and secret-tool to look at its
// items from outside, as a user would. Never the machine's own keyring.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "PrivateBus.h"

namespace testutil {

class KeyringBus {
  public:
    static constexpr const char* kSchema = "tavex.PortalPassword";

    // What is missing to run one ("" when nothing is), for a skip message.
    static std::string missing() {
        // Only asks whether it is there; the handle stays open (GLib cannot be unloaded safely).
        const bool libsecret = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_LOCAL) != nullptr;
        if (findProgram("gnome-keyring-daemon").empty() || findProgram("secret-tool").empty() ||
            findProgram("dbus-daemon").empty() || !libsecret)
            return "gnome-keyring, libsecret-tools, dbus-daemon or libsecret-1-0 is not installed "
                   "(scripts/install-deps installs them)";
        return "";
    }

    // The bus, the folders and the daemon under `dir`; false with `error` set when one did not
    // come up within its bound.
    bool start(const std::string& dir, std::string& error) {
        if (!bus_.start(dir, error)) return false;
        for (const char* sub : {"/home", "/data", "/config", "/run"})
            ::mkdir((dir + sub).c_str(), 0700);
        env_ = bus_.env();
        env_.push_back({"HOME", dir + "/home"});
        env_.push_back({"XDG_DATA_HOME", dir + "/data"});
        env_.push_back({"XDG_CONFIG_HOME", dir + "/config"});
        env_.push_back({"XDG_RUNTIME_DIR", dir + "/run"});
        env_.push_back({"DISPLAY", std::nullopt});
        env_.push_back({"WAYLAND_DISPLAY", std::nullopt});
        env_.push_back({"TAVEX_KEYRING", std::nullopt});
        // --unlock reads the login keyring's password from stdin and makes that keyring (the
        // default collection) when there is none yet.
        if (!daemon_.start({findProgram("gnome-keyring-daemon"), "--foreground",
                            "--components=secrets", "--unlock"},
                           env_, kPassword, false)) {
            error = "gnome-keyring-daemon could not be started";
            return false;
        }
        if (!bus_.waitForName("org.freedesktop.secrets")) {
            error = "gnome-keyring-daemon did not take its name within the limit";
            return false;
        }
        return true;
    }

    // The environment a child needs to reach it (and nothing of the machine's own session).
    const EnvChanges& env() const { return env_; }
    PrivateBus& bus() { return bus_; }
    const PrivateBus& bus() const { return bus_; }
    ChildProcess& daemon() { return daemon_; }

    // What secret-tool, from outside, finds of this client's items.
    struct Found {
        int items = 0;
        std::vector<std::string> lines;
        bool has(const std::string& line) const {
            for (const auto& l : lines)
                if (l == line) return true;
            return false;
        }
    };
    Found search() const {
        CommandResult r = runCommand(
            {findProgram("secret-tool"), "search", "--all", "xdg:schema", kSchema}, env_,
            std::chrono::seconds(10));
        Found f;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) {
            f.lines.push_back(line);
            if (line.rfind("[/", 0) == 0) ++f.items;
        }
        return f;
    }

    // Locks the login keyring through the Secret Service's own Lock call; true when it answered.
    bool lock(std::string* output = nullptr) const {
        CommandResult r =
            runCommand({findProgram("dbus-send"), "--bus=" + bus_.address(), "--print-reply",
                        "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                        "org.freedesktop.Secret.Service.Lock",
                        "array:objpath:/org/freedesktop/secrets/collection/login"},
                       {}, std::chrono::seconds(10));
        if (output) *output = r.output;
        return r.status == 0;
    }

    // Unlocks the login keyring as a desktop session does at login, with the keyring's password
    // (gnome-keyring's own interface for it; the Secret Service's Unlock needs a prompter, which
    // this bus has not). True when it answered.
    bool unlock(std::string* output = nullptr) const {
        const std::string python = pythonWith("dbus");
        const std::string script =
            "import dbus, sys\n"
            "bus = dbus.bus.BusConnection(sys.argv[1])\n"
            "svc = bus.get_object('org.freedesktop.secrets', '/org/freedesktop/secrets')\n"
            "_, session = svc.OpenSession('plain', dbus.String('', variant_level=1),\n"
            "                             dbus_interface='org.freedesktop.Secret.Service')\n"
            "secret = dbus.Struct((session, dbus.ByteArray(b''),\n"
            "                      dbus.ByteArray(sys.argv[2].encode()), 'text/plain'))\n"
            "svc.UnlockWithMasterPassword(\n"
            "    dbus.ObjectPath('/org/freedesktop/secrets/collection/login'), secret,\n"
            "    dbus_interface='org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface')\n";
        CommandResult r = runCommand({python, "-c", script, bus_.address(), kPassword}, {},
                                     std::chrono::seconds(10));
        if (output) *output = r.output;
        return !python.empty() && r.status == 0;
    }

  private:
    static constexpr const char* kPassword = "test-keyring-password";
    PrivateBus bus_;
    ChildProcess daemon_;
    EnvChanges env_;
};

}  // namespace testutil
