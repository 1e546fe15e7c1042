/*
 * Works out where the fronts keep their files and tidies paths as text, without asking the file
 * system. applicationDataFolder takes XDG_DATA_HOME, then HOME, through absoluteEnvironment,
 * cleans the one it uses and adds the application name. It gives an empty string when neither
 * variable is usable, and noDataFolderMessage explains that case to the user. parentFolder makes a
 * relative path absolute against currentFolder, runs it through cleanPath and cuts off the last
 * part.
 */
#include "DataFolder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "Localization.h"

namespace tavex {

namespace {

// An unset, empty or relative value all come back as an empty string, which callers treat as
// absent.
std::string absoluteEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return std::string();
    return value;
}

// getcwd fails with ERANGE when the buffer is too small, so the buffer grows 4096, 16384, 65536,
// 262144 over four tries. Any other failure, or running out of tries, gives "/".
std::string currentFolder() {
    std::vector<char> buffer(4096);
    for (int i = 0; i < 4; ++i) {
        if (::getcwd(buffer.data(), buffer.size())) return buffer.data();
        if (errno != ERANGE) break;
        buffer.resize(buffer.size() * 4);
    }
    return "/";
}

}  // namespace

std::string cleanPath(const std::string& path) {
    if (path.empty()) return path;
    const bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    size_t at = 0;
    // The `<=` and the min with the size let the part after the last slash be read. Example:
    // "a/../../b" keeps "a", drops it for the first "..", keeps the second ".." because the path
    // is relative, and gives "../b".
    while (at <= path.size()) {
        const size_t slash = std::min(path.find('/', at), path.size());
        const std::string part = path.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (absolute) continue;  // "/.." is "/"
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    // A relative path that cancels out completely, such as "a/..", gives "." rather than an empty
    // string.
    return out.empty() ? "." : out;
}

std::string parentFolder(const std::string& path) {
    std::string full = path.empty() || path[0] != '/' ? currentFolder() + "/" + path : path;
    full = cleanPath(full);
    const size_t slash = full.rfind('/');
    // A slash at position 0 means the parent is the root, so "/a" gives "/".
    if (slash == 0 || slash == std::string::npos) return "/";
    return full.substr(0, slash);
}

// Nothing is cleaned here, so "a/b/" gives an empty string.
std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string applicationDataFolder() {
    const std::string xdg = absoluteEnvironment("XDG_DATA_HOME");
    if (!xdg.empty()) return cleanPath(xdg) + "/" + kApplicationName;
    const std::string home = absoluteEnvironment("HOME");
    if (!home.empty()) return cleanPath(home) + "/.local/share/" + kApplicationName;
    return std::string();
}

std::string noDataFolderMessage() {
    return translate(
        "DataFolder",
        "There is no home folder to keep the settings in: set HOME (or XDG_DATA_HOME) to an "
        "absolute path.");
}

}  // namespace tavex
