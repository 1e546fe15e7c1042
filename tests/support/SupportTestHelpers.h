// Small helpers shared by the support tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavex::test {

inline std::string readBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline bool writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.flush();
    return static_cast<bool>(file);
}

// The permission bits of a file or directory, or -1 when it does not exist.
inline int modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// Whether `text` holds `part`.
inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The names in a folder (hidden ones too), sorted.
inline std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A temporary folder of the test's own, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string name = std::string(base && *base ? base : "/tmp") + "/tavex-test.XXXXXX";
        if (::mkdtemp(name.data())) path_ = name;
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            // Modes a test narrowed would stop the removal: give the owner its rights back.
            for (auto it = std::filesystem::recursive_directory_iterator(
                     path_, std::filesystem::directory_options::skip_permission_denied, ignored);
                 it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
                if (it->is_directory(ignored) && !it->is_symlink(ignored))
                    ::chmod(it->path().c_str(), 0700);
            }
            ::chmod(path_.c_str(), 0700);
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    bool isValid() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string filePath(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Makes every file write of this process past `bytes` fail with EFBIG, as a full disk would,
// until the object goes away. SIGXFSZ is ignored meanwhile so the write reports the error
// instead of ending the process.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        if (!ok_) return;
        struct rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        if (ok_) ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

  private:
    struct rlimit saved_ {};
    void (*oldHandler_)(int) = SIG_DFL;
    bool ok_ = false;
};

// True when this process can create files in a directory whose write bits are cleared, as
// root can: read-only folders then prove nothing.
inline bool canWriteReadOnlyFolders(const std::string& scratchDirectory) {
    const std::string probeDir = scratchDirectory + "/ro-probe";
    if (::mkdir(probeDir.c_str(), 0500) != 0) return false;
    const std::string probeFile = probeDir + "/probe";
    const bool writable = writeBytes(probeFile, "x");
    ::unlink(probeFile.c_str());
    ::rmdir(probeDir.c_str());
    return writable;
}

// A helper process with pipes to its standard input, output and error.
class HelperProcess {
  public:
    explicit HelperProcess(const std::vector<std::string>& args) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<std::string> all{self};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Marks the child as a helper: it does its one job or ends, and never runs the tests
        // again (which would start helpers of its own).
        std::vector<std::string> env{"TAVEX_TEST_HELPER=1"};
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~HelperProcess() {
        closeWriteChannel();
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t processId() const { return pid_; }
    // Waits at most `ms` for output; true when some came (it is kept for readAll()).
    bool waitForReadyRead(int ms) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<size_t>(n));
        return true;
    }
    std::string readAll() { return std::exchange(output_, std::string()); }
    void closeWriteChannel() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // Waits (at most `ms`) for the end, gathering what it wrote; true when it ended with 0.
    bool waitForFinished(int ms) {
        if (pid_ <= 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!ended_) {
            drain(out_, output_);
            drain(err_, errors_);
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                ended_ = true;
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            ::poll(p, 2, 20);
        }
        drain(out_, output_);
        drain(err_, errors_);
        return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }
    std::string readAllStandardOutput() { return readAll(); }
    std::string readAllStandardError() { return std::exchange(errors_, std::string()); }

  private:
    static void drain(int fd, std::string& into) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return;
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            into.append(buffer, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool ended_ = false;
    int status_ = 0;
    std::string output_, errors_;
};

// Starts this test program again as a helper process doing one job (the options are in
// SupportTestMain.cpp): real processes, for files shared between processes.
inline std::unique_ptr<HelperProcess> startHelperProcess(const std::vector<std::string>& args) {
    return std::make_unique<HelperProcess>(args);
}

// Waits (generously: this only catches hangs) for a helper to end; true when it ended with 0.
inline bool helperSucceeded(HelperProcess& process) {
    return process.waitForFinished(120 * 1000);
}

}  // namespace tavex::test
