// Where the fronts keep their files: the per-user data folder, found by the XDG base directory
// rules and never at the file system's root.
#pragma once

#include <QString>

namespace tavex {

// "$XDG_DATA_HOME/<application name>" when XDG_DATA_HOME is an absolute path, else
// "$HOME/.local/share/<application name>" when HOME is an absolute path. A relative
// XDG_DATA_HOME is ignored, as the XDG rules say (it would follow the current folder). Empty
// when neither gives a folder (HOME unset, empty or relative): the fronts then refuse to run
// rather than write under "/.local/share".
QString applicationDataFolder();

// Why applicationDataFolder() is empty, for the user.
QString noDataFolderMessage();

}  // namespace tavex
