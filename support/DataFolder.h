// Where the fronts keep their files: the per-user data folder, found by the XDG base directory
// rules and never at the file system's root.
#pragma once

#include <string>

namespace tavex {

// The folder name both fronts share, so that the command line and the window read one settings
// file.
constexpr const char* kApplicationName = "tavex";

// "$XDG_DATA_HOME/tavex" when XDG_DATA_HOME is an absolute path, else
// "$HOME/.local/share/tavex" when HOME is an absolute path. A relative XDG_DATA_HOME is
// ignored, as the XDG rules say (it would follow the current folder). Empty when neither gives
// a folder (HOME unset, empty or relative): the fronts then refuse to run rather than write
// under "/.local/share".
std::string applicationDataFolder();

// Why applicationDataFolder() is empty, for the user.
std::string noDataFolderMessage();

// `path` without "." parts, doubled or trailing slashes, and with ".." taken back where it can
// be (as a shell's cd does without following links); "/" stays "/".
std::string cleanPath(const std::string& path);
// The folder part of `path` ("/a/b" for "/a/b/c"), made absolute against the current folder.
std::string parentFolder(const std::string& path);
// The last part of `path`.
std::string baseName(const std::string& path);

}  // namespace tavex
