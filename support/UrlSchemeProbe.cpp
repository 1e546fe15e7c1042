#include "UrlSchemeProbe.h"

#include "RuntimeLibrary.h"

namespace tavex {

namespace {

// The few GIO and GLib functions the probe needs; GIO's library brings GLib's with it.
struct GioApi {
    char* (*uri_parse_scheme)(const char*) = nullptr;
    char* (*ascii_strdown)(const char*, long) = nullptr;
    void (*free)(void*) = nullptr;
    void* (*default_for_uri_scheme)(const char*) = nullptr;
    void (*object_unref)(void*) = nullptr;
};

const RuntimeApi<GioApi>& gio() {
    return loadRuntimeApi<GioApi>("libgio-2.0.so.0", [](RuntimeLibrary& lib, GioApi& a) {
        lib.find(a.uri_parse_scheme, "g_uri_parse_scheme");
        lib.find(a.ascii_strdown, "g_ascii_strdown");
        lib.find(a.free, "g_free");
        lib.find(a.default_for_uri_scheme, "g_app_info_get_default_for_uri_scheme");
        lib.find(a.object_unref, "g_object_unref");
    });
}

}  // namespace

bool canOpenUrlScheme(const std::string& url) {
    const RuntimeApi<GioApi>& loaded = gio();
    if (!loaded.error.empty()) return false;
    const GioApi& g = loaded.api;
    // The scheme as RFC 3986 spells it (a letter, then letters, digits, '+', '-', '.', before the
    // first ':'); GLib's parser refuses anything else, so "not a url" or ":x" has no scheme.
    char* parsed = g.uri_parse_scheme(url.c_str());
    if (!parsed) return false;
    // Schemes are case-insensitive; handlers are registered under the lower-case name.
    char* scheme = g.ascii_strdown(parsed, -1);
    g.free(parsed);
    // Reads the desktop's handler tables (mimeapps.list and .desktop files) on this machine
    // only: nothing here touches the network or starts a program.
    void* handler = g.default_for_uri_scheme(scheme);
    g.free(scheme);
    if (!handler) return false;
    g.object_unref(handler);
    return true;
}

}  // namespace tavex
