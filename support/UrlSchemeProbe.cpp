#include "UrlSchemeProbe.h"

// Qt defines "signals" as a macro, and GIO's structures have a member of that name.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

namespace tavex {

bool canOpenUrlScheme(const QString& url) {
    // The scheme as RFC 3986 spells it (a letter, then letters, digits, '+', '-', '.', before the
    // first ':'); GLib's parser refuses anything else, so "not a url" or ":x" has no scheme.
    const QByteArray bytes = url.toUtf8();
    char* parsed = g_uri_parse_scheme(bytes.constData());
    if (!parsed) return false;
    // Schemes are case-insensitive; handlers are registered under the lower-case name.
    gchar* scheme = g_ascii_strdown(parsed, -1);
    g_free(parsed);
    // Reads the desktop's handler tables (mimeapps.list and .desktop files) on this machine
    // only: nothing here touches the network or starts a program.
    GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
    if (!handler) return false;
    g_object_unref(handler);
    return true;
}

}  // namespace tavex
