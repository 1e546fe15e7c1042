// A desktop library opened at run time: the keyring and the network manager's bus are reached
// through libraries that a router or a minimal server does not have, so the program links none
// of them and asks for them by name when it needs them. Plain C++ and POSIX.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace tavex {

class RuntimeLibrary {
  public:
    // Opens `soname` (e.g. "libsecret-1.so.0") with dlopen. The handle is never closed: libraries
    // built on GLib's type system cannot be unloaded safely, and dlopen counts repeated opens of
    // the same file, so each user may open it again at no cost.
    explicit RuntimeLibrary(const std::string& soname);

    bool isOpen() const { return handle_ != nullptr; }
    // Why it could not be opened, or the first function it lacked.
    const std::string& error() const { return error_; }

    // Finds `name` (in the library or the libraries it depends on) and sets `fn` to it. A missing
    // required function is remembered in error() and makes complete() false; an optional one
    // leaves `fn` null.
    template <typename Fn>
    void find(Fn& fn, const char* name, bool required = true) {
        fn = reinterpret_cast<Fn>(address(name, required));
    }
    // Open and every required function found.
    bool complete() const { return handle_ != nullptr && error_.empty(); }

  private:
    void* address(const char* name, bool required);

    void* handle_ = nullptr;
    std::string soname_;
    std::string error_;
};

// A table of a library's functions (`Api`, a struct of function pointers), filled once per
// library name for the life of the process by `fill(RuntimeLibrary&, Api&)`. `error` is empty
// when the library opened and had every required function; otherwise the table is all null.
template <typename Api>
struct RuntimeApi {
    Api api{};
    std::string error;
};

template <typename Api, typename Fill>
const RuntimeApi<Api>& loadRuntimeApi(const std::string& soname, Fill fill) {
    static std::mutex mutex;
    static std::map<std::string, RuntimeApi<Api>> loaded;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = loaded.find(soname);
    if (found != loaded.end()) return found->second;
    RuntimeApi<Api>& entry = loaded[soname];
    RuntimeLibrary lib(soname);
    fill(lib, entry.api);
    if (!lib.complete()) {
        entry.error = lib.error();
        entry.api = Api{};
    }
    return entry;
}

// How a wait's bound reads in these services' messages: "5 s", "300 ms".
inline std::string boundText(std::chrono::milliseconds bound) {
    const auto ms = bound.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

}  // namespace tavex
