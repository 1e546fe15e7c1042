/*
 * Routes the core's log lines into Qt's logging. sendCoreLogToQt installs toQt as the core's sink.
 * toQt then finds or makes the Qt category of the same name and emits the line at the matching
 * level, only when that category has the level enabled.
 */
#include "QtLog.h"

#include <QLoggingCategory>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Log.h"

namespace tavex {

namespace {

// One Qt category per name, made on first use and kept: Qt keeps a pointer to each.
const QLoggingCategory& category(const char* name) {
    static std::mutex mutex;
    static std::map<std::string,
                    std::pair<std::unique_ptr<std::string>, std::unique_ptr<QLoggingCategory>>>
        categories;
    const std::lock_guard lock(mutex);
    auto& entry = categories[name];
    if (!entry.second) {
        // The name is kept in the same entry as the category, since QLoggingCategory holds only
        // the char pointer; both live as long as the process.
        entry.first = std::make_unique<std::string>(name);
        entry.second = std::make_unique<QLoggingCategory>(entry.first->c_str());
    }
    return *entry.second;
}

void toQt(LogLevel level, const char* name, const std::string& text) {
    const QLoggingCategory& c = category(name);
    // Log lines carry no file, line or function; text goes through "%s" so a percent sign in it is
    // printed as is.
    const QMessageLogger logger(nullptr, 0, nullptr, c.categoryName());
    switch (level) {
        case LogLevel::Debug:
            if (c.isDebugEnabled()) logger.debug("%s", text.c_str());
            break;
        case LogLevel::Info:
            if (c.isInfoEnabled()) logger.info("%s", text.c_str());
            break;
        case LogLevel::Warning:
            if (c.isWarningEnabled()) logger.warning("%s", text.c_str());
            break;
    }
}

}  // namespace

void sendCoreLogToQt() {
    setLogSink(&toQt);
    setLogEnabled(true);
}

}  // namespace tavex
