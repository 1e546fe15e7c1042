// Whether the desktop has a handler for a URL's scheme ("can this URL be opened").
#pragma once

#include <string>

namespace tavex {

// True when the desktop's URL scheme handlers (GIO's, asked through the system's library opened
// at run time) name an application for the URL's scheme. False where that library is absent
// (a router, a minimal server): there is no desktop to hand a URL to.
bool canOpenUrlScheme(const std::string& url);

}  // namespace tavex
