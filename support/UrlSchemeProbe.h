// Whether the desktop has a handler for a URL's scheme ("can this URL be opened").
#pragma once

#include <QString>

namespace tavex {

// True when the desktop's URL scheme handlers (GIO) name an application for the URL's scheme.
bool canOpenUrlScheme(const QString& url);

}  // namespace tavex
