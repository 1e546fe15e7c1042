// The core's diagnostic log (Log.h) through Qt's logging, for a front on Qt: each line goes to
// the Qt category of the same name ("tavex.files", ...), so Qt's rules (QT_LOGGING_RULES) turn
// it on and off as they do the front's own categories.
#pragma once

namespace tavex {

// Installs the sink and turns the core's log on; the categories' rules decide what is shown.
void sendCoreLogToQt();

}  // namespace tavex
