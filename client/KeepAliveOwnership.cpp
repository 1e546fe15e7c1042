#include "KeepAliveOwnership.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "DataFolder.h"
#include "Localization.h"
#include "PrivateFiles.h"
#include "Text.h"

namespace tavex {

namespace {

std::string lockPath(const std::string& dataDir) {
    return dataDir.empty() ? std::string() : dataDir + "/" + KeepAliveOwnership::kFileName;
}

}  // namespace

KeepAliveOwnership::KeepAliveOwnership(const std::string& dataDir, std::string program)
    : path_(lockPath(dataDir)), program_(std::move(program)) {}

KeepAliveOwnership::~KeepAliveOwnership() {
    release();
}

bool KeepAliveOwnership::tryTake() {
    if (fd_ >= 0) return true;
    if (path_.empty() || !ensurePrivateDirectory(parentFolder(path_))) return false;
    const int fd = openPrivateLockFile(path_);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // Only for `tavex show` and the window to say who it is; the lock does not depend on it.
    std::string name = program_;
    std::replace(name.begin(), name.end(), '\n', ' ');
    const std::string note = std::to_string(::getpid()) + ' ' + name + '\n';
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, note.data(), note.size(), 0);
    }
    fd_ = fd;
    return true;
}

void KeepAliveOwnership::release() {
    if (fd_ < 0) return;
    // Emptied first, so that nobody reads this process's name after it has let go.
    [[maybe_unused]] const int emptied = ::ftruncate(fd_, 0);
    ::close(fd_);
    fd_ = -1;
}

std::optional<KeepAliveOwnership::Holder> KeepAliveOwnership::holder(const std::string& dataDir) {
    const std::string path = lockPath(dataDir);
    if (path.empty()) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // A shared lock is had only while nobody holds the exclusive one.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::close(fd);
        return std::nullopt;
    }
    char text[256] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    Holder h;
    if (n > 0) {
        std::string line(text, static_cast<size_t>(n));
        const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
        while (!line.empty() && blank(line.back())) line.pop_back();
        while (!line.empty() && blank(line.front())) line.erase(0, 1);
        const size_t space = line.find(' ');
        h.pid = std::atoll(line.substr(0, space).c_str());
        // Another process wrote it: kept as text, whatever its bytes.
        if (space != std::string::npos) h.program = toValidUtf8(line.substr(space + 1));
    }
    return h;
}

std::string KeepAliveOwnership::describe(const Holder& holder) {
    const std::string program =
        holder.program.empty() ? translate("KeepAlive", "another program") : holder.program;
    if (holder.pid <= 0) return program;
    return arg(translate("KeepAlive", "%1 (pid %2)"), {program, std::to_string(holder.pid)});
}

}  // namespace tavex
