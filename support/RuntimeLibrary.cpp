#include "RuntimeLibrary.h"

#include <dlfcn.h>

namespace tavex {

RuntimeLibrary::RuntimeLibrary(const std::string& soname) : soname_(soname) {
    // RTLD_LOCAL: the library's symbols stay out of the process's global namespace, so that
    // nothing else in the program binds to them by accident.
    handle_ = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = ::dlerror();
        error_ = why ? why : soname + ": cannot be opened";
    }
}

void* RuntimeLibrary::address(const char* name, bool required) {
    if (!handle_) return nullptr;
    ::dlerror();
    void* found = ::dlsym(handle_, name);
    if (!found && required && error_.empty()) error_ = soname_ + " has no " + name;
    return found;
}

}  // namespace tavex
