// Linked into every program of a static build with -Wl,--wrap=dlopen. A static program that
// opened a shared library would bring a second C library into the process along with it, so
// nothing is opened: each desktop service reached through dlopen is then simply absent, and
// the programs take the path they take on a machine without it (the password in the file
// store, no connectivity service).
#include <stddef.h>

void* __wrap_dlopen(const char* file, int mode);

void* __wrap_dlopen(const char* file, int mode) {
    (void)file;
    (void)mode;
    return NULL;
}
