#include "PeerUrl.h"

#include <QUrl>

namespace tavex {

bool mayOpenPeerUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return false;
    // QUrl gives the scheme in lower case.
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
    return !url.host().isEmpty() && url.userInfo().isEmpty();
}

}  // namespace tavex
