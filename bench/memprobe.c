// Preloaded into a short-lived program (LD_PRELOAD) by bench/run-bench. It notes the program's
// resident size and private dirty memory when the program first writes to standard output (for
// `tavex status`: once the figures are in, before anything is torn down), and when the program
// ends it appends one line to the file named by TAVEX_MEMPROBE_OUT, in KiB:
//     VmHWM=... VmRSS=... Private_Dirty=...
// VmHWM is the peak for the whole run. Without the variable it does nothing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long field(const char* path, const char* key) {
    FILE* f = fopen(path, "re");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const size_t n = strlen(key);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, key, n) == 0 && line[n] == ':') {
            value = strtol(line + n + 1, NULL, 10);
            break;
        }
    }
    fclose(f);
    return value;
}

static int sampled;
static long rssAtOutput = -1, dirtyAtOutput = -1;

static void sample(void) {
    sampled = 1;
    rssAtOutput = field("/proc/self/status", "VmRSS");
    dirtyAtOutput = field("/proc/self/smaps_rollup", "Private_Dirty");
}

ssize_t write(int fd, const void* buf, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    if (!real) {
        void* next = dlsym(RTLD_NEXT, "write");
        memcpy(&real, &next, sizeof real);  // ISO C has no cast from data to function pointers
    }
    if (fd == STDOUT_FILENO && !sampled && getenv("TAVEX_MEMPROBE_OUT")) sample();
    return real(fd, buf, count);
}

__attribute__((destructor)) static void report(void) {
    const char* out = getenv("TAVEX_MEMPROBE_OUT");
    if (!out || !*out) return;
    if (!sampled) sample();
    char line[160];
    const int len = snprintf(line, sizeof line, "VmHWM=%ld VmRSS=%ld Private_Dirty=%ld\n",
                             field("/proc/self/status", "VmHWM"), rssAtOutput, dirtyAtOutput);
    const int fd = open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (len > 0) {
        ssize_t ignored = write(fd, line, (size_t)len);
        (void)ignored;
    }
    close(fd);
}
