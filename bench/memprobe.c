// Preloaded into a short-lived program (LD_PRELOAD) by bench/run-bench: when the program ends
// normally it appends one line to the file named by TAVEX_MEMPROBE_OUT with its peak resident
// size (VmHWM), its resident size and its private dirty memory at that moment, in KiB:
//     VmHWM=... VmRSS=... Private_Dirty=...
// Without the variable it does nothing.
#define _GNU_SOURCE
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

__attribute__((destructor)) static void report(void) {
    const char* out = getenv("TAVEX_MEMPROBE_OUT");
    if (!out || !*out) return;
    char line[160];
    const int len =
        snprintf(line, sizeof line, "VmHWM=%ld VmRSS=%ld Private_Dirty=%ld\n",
                 field("/proc/self/status", "VmHWM"), field("/proc/self/status", "VmRSS"),
                 field("/proc/self/smaps_rollup", "Private_Dirty"));
    const int fd = open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (len > 0) {
        ssize_t ignored = write(fd, line, (size_t)len);
        (void)ignored;
    }
    close(fd);
}
