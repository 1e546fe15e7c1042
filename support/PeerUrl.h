// The one rule for a URL that came from a peer (the push service's package address today, any
// address a gateway or service sends later): it is handed to the desktop to open only when it is
// an http or https URL with a host. Anything else (file:, javascript:, mailto: with an
// attachment, smb:, a scheme some installed application claims) could read local files or start
// programs, so it is shown as plain text and never opened.
#pragma once

#include <string>

namespace tavex {

// True for an http or https URL with a host and without user information (which only serves to
// dress one host up as another); the text is taken strictly, as it came.
bool mayOpenPeerUrl(const std::string& url);

}  // namespace tavex
