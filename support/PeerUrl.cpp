/*
 * Accepts a peer URL only when strictly parsed as http or https, with a host, without user
 * information.
 */
#include "PeerUrl.h"

#include "Url.h"

namespace tavex {

bool mayOpenPeerUrl(const std::string& text) {
    const std::optional<Url> url = parseUrlStrictly(text);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
    return !url->host.empty() && !url->hasUserInfo;
}

}  // namespace tavex
