// What `tavex watch` holds after a long run: the command line's own watch (the same TavexCli,
// keep-alive, engine worker, settings and network monitor) against a running portal simulator,
// with only its timer sped up so that every wait between status checks ends after 1/1000 of its
// length. With --interval 1 an hour's worth of checks (3600) takes seconds. It logs in first (a
// throw-away data folder), reads its memory after the first checks and after the last, and logs
// out again. Nothing is sent beyond the simulator's addresses given.
//
//     bench_watch [--ticks N] DEVELOPER-OPTIONS...   (--probe, --tls-port, --ntp-port, ...)
//
// Prints one line (KiB): watch ticks=N early_VmRSS=.. VmRSS=.. VmHWM=.. Private_Dirty=..
//     early_Private_Dirty=..
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EventLoop.h"
#include "KeepAlive.h"
#include "ProcFields.h"
#include "TavexCli.h"

namespace {

struct Memory {
    long rss = -1, hwm = -1, privateDirty = -1;
};

Memory readMemory() {
    auto st = procFields("/proc/self/status", {"VmRSS", "VmHWM"});
    auto sm = procFields("/proc/self/smaps_rollup", {"Private_Dirty"});
    return {st["VmRSS"], st["VmHWM"], sm["Private_Dirty"]};
}

// The keep-alive's timer at 1000 times the clock's pace, on the command's loop; counts the
// waits that ended.
class FastTimer : public tavex::KeepAlive::Timer {
  public:
    explicit FastTimer(std::function<void()> onFire)
        : timer_(tavex::EventLoop::current()->makeTimer()), onFire_(std::move(onFire)) {}
    void start(int milliseconds, std::function<void()> fire) override {
        timer_->start(milliseconds / 1000, [this, fire = std::move(fire)] {
            onFire_();
            if (fire) fire();
        });
    }
    void stop() override { timer_->stop(); }

  private:
    std::unique_ptr<tavex::LoopTimer> timer_;
    std::function<void()> onFire_;
};

}  // namespace

int main(int argc, char** argv) {
    int ticks = 3600;
    std::vector<std::string> developer;
    bool probe = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ticks" && i + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 1000000) {
                std::fprintf(stderr, "bench_watch: --ticks wants 1 to 1000000\n");
                return 2;
            }
            ticks = static_cast<int>(n);
        } else {
            probe = probe || arg == "--probe";
            developer.push_back(arg);
        }
    }
    if (!probe) {
        std::fprintf(stderr,
                     "usage: bench_watch [--ticks N] --probe HOST:PORT --tls-port N "
                     "--ntp-port N --update HOST:PORT --skip-network-check\n");
        return 2;
    }

    std::error_code ec;
    std::string folder = (std::filesystem::temp_directory_path(ec) / "bench-watch-XXXXXX").string();
    if (ec || !::mkdtemp(folder.data())) {
        std::fprintf(stderr, "bench_watch: no temporary folder\n");
        return 1;
    }
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } cleanup{folder};

    // The service's log lines go where a daemon's standard error would: nowhere to keep.
    std::ofstream sink("/dev/null");
    if (!sink) return 1;
    std::istringstream in("secret\n");

    std::atomic<bool> stop{false};
    int stopPipe[2];
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;

    auto with = [&](std::vector<std::string> words) {
        words.insert(words.end(), developer.begin(), developer.end());
        return words;
    };
    auto environment = [&] {
        tavex::TavexCli::Environment env;
        env.dataDir = folder + "/tavex";
        env.out = &sink;
        env.err = &sink;
        env.in = &in;
        env.stopRequested = &stop;
        env.stopFd = stopPipe[0];
        return env;
    };

    if (tavex::TavexCli(environment())
            .run(with({"login", "--account", "alice", "--password-stdin"})) != 0) {
        std::fprintf(stderr, "bench_watch: the login failed (is the simulator's account free?)\n");
        return 1;
    }

    int fired = 0;
    Memory early;
    auto env = environment();
    env.makeTimer = [&] {
        return std::make_unique<FastTimer>([&] {
            ++fired;
            if (fired == 10) early = readMemory();
            if (fired == ticks) {
                stop = true;
                const char byte = 1;
                [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &byte, 1);
            }
        });
    };
    const int code = tavex::TavexCli(env).run(with({"watch", "--interval", "1"}));
    const Memory late = readMemory();
    stop = false;
    char drained;
    while (::read(stopPipe[0], &drained, 1) > 0) {
    }
    tavex::TavexCli(environment()).run(with({"logout"}));
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
    if (fired < ticks) {
        std::fprintf(stderr, "bench_watch: the watch ended after %d of %d checks (status %d)\n",
                     fired, ticks, code);
        return 1;
    }
    std::printf(
        "watch ticks=%d early_VmRSS=%ld VmRSS=%ld VmHWM=%ld Private_Dirty=%ld "
        "early_Private_Dirty=%ld\n",
        fired, early.rss, late.rss, late.hwm, late.privateDirty, early.privateDirty);
    return 0;
}
