// The diagnostic log of the layers below the fronts: one line per event, by category
// ("tavex.files", ...). Off unless a front turns it on; a front on Qt passes the lines to Qt's
// logging (QtLog.h), whose rules then decide; without a sink they go to standard error. Text
// from files and peers is made printable by the caller.
#pragma once

#include <string>

namespace tavex {

enum class LogLevel { Debug, Info, Warning };

using LogSink = void (*)(LogLevel level, const char* category, const std::string& text);

// Replaces where the lines go (null: standard error) and whether they are written at all.
void setLogSink(LogSink sink);
void setLogEnabled(bool enabled);
bool logEnabled();

void logLine(LogLevel level, const char* category, const std::string& text);
inline void logWarning(const char* category, const std::string& text) {
    logLine(LogLevel::Warning, category, text);
}
inline void logInfo(const char* category, const std::string& text) {
    logLine(LogLevel::Info, category, text);
}
inline void logDebug(const char* category, const std::string& text) {
    logLine(LogLevel::Debug, category, text);
}

// The system's words for an errno value ("Permission denied"), thread-safe.
std::string systemError(int error);

}  // namespace tavex
