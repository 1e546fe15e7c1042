#include "Log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace tavex {

namespace {

std::atomic<LogSink> g_sink{nullptr};
std::atomic<bool> g_enabled{false};

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Warning:
            return "warning";
    }
    return "";
}

// strerror_r is the GNU one (the text) with glibc and the POSIX one (a status) elsewhere.
[[maybe_unused]] const char* errorText(const char* text, const char*) {
    return text;
}
[[maybe_unused]] const char* errorText(int status, const char* buffer) {
    return status == 0 ? buffer : "Unknown error";
}

}  // namespace

void setLogSink(LogSink sink) {
    g_sink.store(sink);
}

void setLogEnabled(bool enabled) {
    g_enabled.store(enabled);
}

bool logEnabled() {
    return g_enabled.load();
}

void logLine(LogLevel level, const char* category, const std::string& text) {
    if (!g_enabled.load()) return;
    if (const LogSink sink = g_sink.load()) return sink(level, category, text);
    // One write per line, so that lines of several threads do not interleave.
    const std::string line = std::string(category) + " " + levelName(level) + ": " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string systemError(int error) {
    char buffer[256] = {};
    return errorText(::strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace tavex
