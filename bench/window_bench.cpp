// What the desktop window costs the person who starts it: how long until its first frame is
// painted, how much memory it holds once logged in, and whether the status refresh ever holds up
// its event loop. The program is its own driver: run without arguments it starts the portal
// simulator on 127.0.0.1, starts itself again as the client (the same objects tavex-client builds,
// under the offscreen platform, with throw-away data folders) once per measured start and once
// for the logged-in run, and prints a table. Nothing is sent beyond this machine.
//
//     bench_window [--runs N] [--ticks N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QLoggingCategory>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AnalyticsStore.h"
#include "DataFolder.h"
#include "Localization.h"
#include "PortalSim.h"
#include "PrivateFiles.h"
#include "ProcFields.h"
#include "QtEventLoop.h"
#include "QtStringTables.h"
#include "QtText.h"
#include "Session.h"
#include "TavexClientWSAppDelegate.h"
#include "TavexClientWSViewController.h"
#include "TavexMainWindow.h"

extern char** environ;

namespace {

using E = tavex::TavexView::Element;

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double ms(int64_t ns) {
    return double(ns) / 1e6;
}

// Nearest-rank percentile of `values` (0 < p <= 1); 0 for none.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = size_t(std::ceil(p * double(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

bool parseCount(const char* text, int low, int high, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    out = int(v);
    return true;
}

// "probe,gateway,tls,sntp,update", as the driver passes the simulator's ports on.
bool parsePorts(const std::string& text, tavexsim::Ports& out) {
    std::vector<uint16_t> ports;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        int port = 0;
        if (!parseCount(item.c_str(), 1, 65535, port)) return false;
        ports.push_back(uint16_t(port));
    }
    if (ports.size() != 5) return false;
    out.probe = ports[0];
    out.gateway = ports[1];
    out.gatewayTls = ports[2];
    out.sntp = ports[3];
    out.update = ports[4];
    return true;
}

// ---- the client process ---------------------------------------------------------------------

constexpr const char* kAccount = "alice";
constexpr const char* kPassword = "secret";
constexpr int kIdleMs = 2000;
constexpr int kLoginLimitMs = 20000;
// A tick's work on the main thread (its start, then its figures) falls within this after the
// keep-alive's timer fires; the round trip on loopback takes a few milliseconds.
constexpr int kNearTickMs = 50;

// The window as tavex-client builds it, counting the status answers it shows: each one sets the
// tray's online state.
class CountingWindow : public tavex::TavexMainWindow {
  public:
    using TavexMainWindow::TavexMainWindow;
    void setTrayState(bool online, const QString& tooltip) override {
        if (online) {
            ++figuresShown;
            if (onFigures) onFigures();
        }
        TavexMainWindow::setTrayState(online, tooltip);
    }
    int figuresShown = 0;
    std::function<void()> onFigures;
};

// The keep-alive's own timer, stamped when it fires, so a tick's round trip (timer to figures on
// screen) can be told, and stalls can be placed next to the ticks.
class StampingTimer : public tavex::KeepAlive::Timer {
  public:
    explicit StampingTimer(std::vector<int64_t>* fired)
        : inner_(tavex::currentLoop().makeTimer()), fired_(fired) {}
    void start(int milliseconds, std::function<void()> fire) override {
        inner_->start(milliseconds, [this, fire = std::move(fire)] {
            fired_->push_back(monotonicNs());
            fire();
        });
    }
    void stop() override { inner_->stop(); }

  private:
    std::unique_ptr<tavex::LoopTimer> inner_;
    std::vector<int64_t>* fired_;
};

// Notes the end of the window's first paint: the paint event is seen on its way in, and a
// zero-time timer then runs once the event loop is back, after the frame has been drawn.
class FirstFrameWatch : public QObject {
  public:
    explicit FirstFrameWatch(std::function<void(int64_t paintedAt)> painted)
        : painted_(std::move(painted)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] { painted_(monotonicNs()); });
        }
        return false;
    }

  private:
    std::function<void(int64_t)> painted_;
    bool seen_ = false;
};

// The largest gaps between consecutive wake-ups of a 1 ms timer, beyond that period: how long the
// event loop could not answer anything.
class StallProbe : public QObject {
  public:
    StallProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(kPeriodMs);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            const int64_t now = monotonicNs();
            if (last_ != 0) {
                stallsMs_.push_back(std::max(0.0, ms(now - last_) - kPeriodMs));
                spans_.push_back({last_, now});
            }
            last_ = now;
        });
    }
    void start() {
        stallsMs_.clear();
        spans_.clear();
        last_ = 0;
        timer_.start();
    }
    void stop() { timer_.stop(); }
    const std::vector<double>& stallsMs() const { return stallsMs_; }
    // The stalls whose gap overlaps the `windowMs` after one of `moments` (sorted), and the rest.
    std::pair<std::vector<double>, std::vector<double>> split(const std::vector<int64_t>& moments,
                                                              int windowMs) const {
        std::pair<std::vector<double>, std::vector<double>> out;
        for (size_t i = 0; i < spans_.size(); ++i) {
            const auto [from, to] = spans_[i];
            // The last moment at or before the gap's end.
            auto it = std::upper_bound(moments.begin(), moments.end(), to);
            const bool near =
                it != moments.begin() && *std::prev(it) + int64_t(windowMs) * 1000000 >= from;
            (near ? out.first : out.second).push_back(stallsMs_[i]);
        }
        return out;
    }

    static constexpr int kPeriodMs = 1;

  private:
    QTimer timer_;
    int64_t last_ = 0;
    std::vector<double> stallsMs_;
    std::vector<std::pair<int64_t, int64_t>> spans_;  // each gap's wake-ups
};

struct ChildArgs {
    std::string mode;  // "first-frame" or "at-rest"
    int64_t spawnedAt = 0;
    tavexsim::Ports ports;
    int ticks = 20;
    int memoryAfterTicks = 3;
};

void emitLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void emitSeries(const std::string& name, const std::vector<double>& values) {
    std::ostringstream s;
    s << name << " n=" << values.size() << " max=" << percentile(values, 1.0)
      << " p99=" << percentile(values, 0.99) << " p50=" << percentile(values, 0.5);
    emitLine(s.str());
}

int runChild(int argc, char** argv, int64_t mainAt, const ChildArgs& args) {
    QApplication app(argc, argv);
    // The client layer delivers results on this thread's Qt loop.
    tavex::QtEventLoop::useForThisThread();
    QCoreApplication::setApplicationName(QStringLiteral("tavex"));
    QCoreApplication::setApplicationVersion(tavex::qs(tavex::Session::clientVersion()));
    QGuiApplication::setDesktopFileName(QStringLiteral("tavex-client"));
    tavex::installTranslations(app);
    QLoggingCategory::setFilterRules(QStringLiteral("tavex.*=false"));
    ::signal(SIGPIPE, SIG_IGN);

    // Every host is the simulator on loopback, the demonstration account's gateway included.
    EngineConfig engineConfig;
    engineConfig.probeHost = "127.0.0.1";
    engineConfig.probePort = args.ports.probe;
    engineConfig.tlsPort = args.ports.gatewayTls;
    engineConfig.timePort = args.ports.sntp;
    engineConfig.updateHost = "127.0.0.1";
    engineConfig.updatePort = args.ports.update;
    engineConfig.demoGateway = "127.0.0.1:" + std::to_string(args.ports.gateway);

    const QString dataDir = QString::fromStdString(tavex::applicationDataFolder());
    std::string folderError;
    if (!tavex::ensurePrivateDirectory(dataDir.toStdString(), &folderError)) {
        emitLine("error " + folderError);
        return 1;
    }
    tavex::AnalyticsStore analytics(
        QString::fromStdString(tavex::applicationDataFile("TavexEvents.db")));
    std::vector<int64_t> tickFires;
    tavex::SessionConfig config;
    config.dataDir = dataDir.toStdString();
    config.program = "tavex-client";
    config.engine = engineConfig;
    config.window = true;
    config.watchNetworkChanges = true;  // as the program does
    config.onLocalNetwork = [] { return true; };
    config.ssid = [] { return std::string("BenchNet"); };
    if (args.mode == "at-rest") {
        config.intervalSeconds = 1;
        config.makeTimer = [&tickFires] { return std::make_unique<StampingTimer>(&tickFires); };
    }

    CountingWindow window;
    auto controller = std::make_unique<tavex::TavexClientWSViewController>(
        window, std::make_unique<tavex::Session>(std::move(config)), analytics);
    tavex::TavexClientWSViewController& screen = *controller;
    window.setActions(tavex::TavexMainWindow::actionsFor(screen));
    tavex::TavexClientWSAppDelegate delegate(window, std::move(controller), analytics);
    if (window.tray()) QApplication::setQuitOnLastWindowClosed(false);

    int status = 0;
    if (args.mode == "first-frame") {
        FirstFrameWatch watch([&](int64_t paintedAt) {
            std::ostringstream s;
            s << "frame spawn_to_main_ns=" << (mainAt - args.spawnedAt)
              << " main_to_frame_ns=" << (paintedAt - mainAt)
              << " spawn_to_frame_ns=" << (paintedAt - args.spawnedAt)
              << " platform=" << QGuiApplication::platformName().toStdString();
            emitLine(s.str());
            QCoreApplication::exit(0);
        });
        window.installEventFilter(&watch);
        window.show();
        delegate.didFinishLaunching();
        QTimer::singleShot(10000, &app, [] {
            emitLine("error no frame painted within 10 s");
            QCoreApplication::exit(1);
        });
        status = app.exec();
    } else {
        // Everything below runs from the application's own event loop, the one being probed.
        StallProbe probe;
        int64_t loginAt = 0;
        int first = -1;
        bool memoryRead = false;
        std::vector<double> roundTrips;
        auto readMemory = [&](int ticks) {
            const auto st = procFields("/proc/self/status", {"VmRSS", "VmHWM"});
            const auto sm = procFields("/proc/self/smaps_rollup", {"Pss", "Private_Dirty"});
            auto get = [](const std::map<std::string, long>& m, const char* k) {
                auto it = m.find(k);
                return it == m.end() ? -1L : it->second;
            };
            std::ostringstream s;
            s << "memory ticks=" << ticks << " VmRSS=" << get(st, "VmRSS")
              << " VmHWM=" << get(st, "VmHWM") << " Pss=" << get(sm, "Pss")
              << " Private_Dirty=" << get(sm, "Private_Dirty");
            emitLine(s.str());
        };
        window.onFigures = [&] {
            const int64_t now = monotonicNs();
            if (first < 0) {
                // The login's own figures: from here on only the refresh runs.
                probe.stop();
                emitLine("logged-in ms=" + std::to_string(ms(now - loginAt)));
                emitSeries("login", probe.stallsMs());
                first = window.figuresShown;
                probe.start();
                return;
            }
            if (!tickFires.empty()) roundTrips.push_back(ms(now - tickFires.back()));
            const int ticks = window.figuresShown - first;
            if (!memoryRead && ticks >= args.memoryAfterTicks) {
                memoryRead = true;
                readMemory(ticks);
            }
            if (ticks >= args.ticks) {
                probe.stop();
                emitLine("ticks n=" + std::to_string(ticks));
                emitSeries("ticking", probe.stallsMs());
                const auto [nearTicks, elsewhere] = probe.split(tickFires, kNearTickMs);
                emitSeries("near-ticks", nearTicks);
                emitSeries("between-ticks", elsewhere);
                emitSeries("roundtrip", roundTrips);
                window.onFigures = nullptr;
                QCoreApplication::exit(0);
            }
        };
        window.show();
        delegate.didFinishLaunching();
        // The logged-out window with nothing to do first: the floor the machine itself sets.
        probe.start();
        QTimer::singleShot(kIdleMs, &probe, [&] {
            probe.stop();
            emitSeries("idle", probe.stallsMs());
            window.setText(E::NameField, QString::fromLatin1(kAccount));
            window.setText(E::PassField, QString::fromLatin1(kPassword));
            loginAt = monotonicNs();
            probe.start();
            if (auto* login = qobject_cast<QAbstractButton*>(window.widget(E::LoginButton)))
                login->click();
        });
        const int limitMs = kIdleMs + kLoginLimitMs + (args.ticks + 10) * 1000;
        QTimer::singleShot(limitMs, &probe, [&] {
            emitLine(first < 0 ? "error the login showed no figures"
                               : "error only " + std::to_string(window.figuresShown - first) +
                                     " status ticks within the time allowed");
            QCoreApplication::exit(1);
        });
        status = app.exec();
        window.onFigures = nullptr;
    }
    window.setActions({});
    return status;
}

// ---- the driver -----------------------------------------------------------------------------

struct ChildResult {
    bool ok = false;
    std::map<std::string, std::map<std::string, std::string>> lines;  // first word -> key=value
    std::string failure;
};

std::map<std::string, std::string> keyValues(const std::string& rest) {
    std::map<std::string, std::string> out;
    std::istringstream in(rest);
    std::string word;
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

std::string tailOf(const std::string& path, size_t bytes) {
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

// Runs this program as a client with `args`, its data under `home`, and collects its report
// lines; a child still running after `limitMs` is killed.
ChildResult runClient(const std::string& self, const std::string& home,
                      std::vector<std::string> args, int limitMs) {
    ChildResult result;
    std::filesystem::create_directories(home + "/data");
    std::filesystem::create_directories(home + "/config");
    std::filesystem::create_directories(home + "/cache");
    const std::string logPath = home + "/client.log";

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("XDG_DATA_HOME=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
            v.rfind("XDG_CACHE_HOME=", 0) == 0 || v.rfind("QT_QPA_PLATFORM=", 0) == 0)
            continue;
        env.push_back(v);
    }
    env.push_back("XDG_DATA_HOME=" + home + "/data");
    env.push_back("XDG_CONFIG_HOME=" + home + "/config");
    env.push_back("XDG_CACHE_HOME=" + home + "/cache");
    env.push_back("QT_QPA_PLATFORM=offscreen");

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        result.failure = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    args.insert(args.begin(), self);
    args.push_back("--spawned-at");
    std::vector<char*> argv, envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // The stamp goes last: the process starts the moment after it.
    const int64_t spawnedAt = monotonicNs();
    args.push_back(std::to_string(spawnedAt));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        result.failure = std::string("could not start the client: ") + std::strerror(rc);
        return result;
    }

    const int64_t deadline = spawnedAt + int64_t(limitMs) * 1000000;
    std::string text;
    bool timedOut = false;
    for (;;) {
        const int64_t left = (deadline - monotonicNs()) / 1000000;
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int n = poll(&p, 1, int(std::min<int64_t>(left, 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[4096];
        const ssize_t got = read(out[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (text.size() < (1u << 20)) text.append(buf, size_t(got));
    }
    close(out[0]);
    if (timedOut) kill(pid, SIGKILL);
    int wstatus = 0;
    // After the output has ended the client is tearing down; give it its own bounded time.
    const int64_t reapBy = std::max<int64_t>(deadline, monotonicNs() + 5000000000LL);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (monotonicNs() >= reapBy) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t sp = line.find(' ');
        const std::string head = line.substr(0, sp);
        if (head == "error")
            result.failure = line.substr(sp == std::string::npos ? line.size() : sp + 1);
        result.lines[head] = keyValues(sp == std::string::npos ? "" : line.substr(sp + 1));
    }
    const bool exitedWell = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
    if (timedOut && result.failure.empty())
        result.failure =
            "the client did not finish within " + std::to_string(limitMs / 1000) + " s";
    if (!exitedWell && result.failure.empty()) result.failure = "the client ended with a failure";
    result.ok = result.failure.empty() && exitedWell;
    if (!result.ok) result.failure += "\n--- client log (tail) ---\n" + tailOf(logPath, 2000);
    return result;
}

double number(const ChildResult& r, const std::string& line, const std::string& key) {
    auto l = r.lines.find(line);
    if (l == r.lines.end()) return 0;
    auto v = l->second.find(key);
    return v == l->second.end() ? 0 : std::strtod(v->second.c_str(), nullptr);
}

void printSeriesRow(const char* label, const ChildResult& r, const std::string& line) {
    std::printf("  %-44s %8.0f %8.2f %8.2f %8.2f\n", label, number(r, line, "n"),
                number(r, line, "max"), number(r, line, "p99"), number(r, line, "p50"));
}

int runDriver(int runs, int ticks) {
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
        std::fprintf(stderr, "bench_window: cannot find this program: %s\n", ec.message().c_str());
        return 1;
    }
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "bench-window-XXXXXX").string();
    if (ec || !mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "bench_window: no temporary folder\n");
        return 1;
    }
    const std::string root = tmpl;
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } cleanup{root};

    tavexsim::SimConfig config;
    config.accounts = {{kAccount, kPassword, tavexsim::LoginAnswer{}}};
    tavexsim::PortalSim sim(config);
    std::string error;
    if (!sim.start(error)) {
        std::fprintf(stderr, "bench_window: simulator: %s\n", error.c_str());
        return 1;
    }
    const tavexsim::Ports p = sim.ports();
    const std::string ports = std::to_string(p.probe) + "," + std::to_string(p.gateway) + "," +
                              std::to_string(p.gatewayTls) + "," + std::to_string(p.sntp) + "," +
                              std::to_string(p.update);
    auto childArgs = [&](const char* mode, std::vector<std::string> extra) {
        std::vector<std::string> a = {"--child", mode, "--ports", ports};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };

    std::printf("window benchmark: offscreen platform, portal simulator on 127.0.0.1\n\n");
    std::fflush(stdout);

    // 1. First frame. The first start fills the page cache and makes the data files; it is not
    // counted.
    std::vector<double> toMain, mainToFrame, toFrame;
    std::string platform;
    bool framesOk = true;
    for (int i = 0; i <= runs; ++i) {
        ChildResult r = runClient(self, root + "/first-frame", childArgs("first-frame", {}), 15000);
        if (!r.ok) {
            std::printf("first frame: run %d failed: %s\n", i, r.failure.c_str());
            framesOk = false;
            break;
        }
        if (i == 0) continue;
        toMain.push_back(number(r, "frame", "spawn_to_main_ns") / 1e6);
        mainToFrame.push_back(number(r, "frame", "main_to_frame_ns") / 1e6);
        toFrame.push_back(number(r, "frame", "spawn_to_frame_ns") / 1e6);
        platform = r.lines["frame"]["platform"];
    }
    if (framesOk) {
        std::printf("1. first painted frame, %d separate processes (after one warm-up), ms\n",
                    runs);
        std::printf("  %-44s %8s %8s %8s %8s\n", "", "median", "p90", "min", "max");
        auto row = [](const char* label, const std::vector<double>& v) {
            std::printf("  %-44s %8.1f %8.1f %8.1f %8.1f\n", label, percentile(v, 0.5),
                        percentile(v, 0.9), *std::min_element(v.begin(), v.end()),
                        percentile(v, 1.0));
        };
        row("process start -> main()", toMain);
        row("main() -> first frame painted", mainToFrame);
        row("process start -> first frame painted", toFrame);
        std::printf("  (platform: %s; aim: under 300 ms)\n\n", platform.c_str());
    }
    std::fflush(stdout);

    // 2 and 3. One client logs in, shows its figures, then refreshes them every second.
    ChildResult r =
        runClient(self, root + "/at-rest", childArgs("at-rest", {"--ticks", std::to_string(ticks)}),
                  (ticks + 45) * 1000);
    if (r.lines.count("memory")) {
        const auto& m = r.lines["memory"];
        std::printf("2. memory at rest: logged in, after %s status ticks, kB\n",
                    m.at("ticks").c_str());
        for (const char* key : {"VmRSS", "VmHWM", "Pss", "Private_Dirty"})
            std::printf("  %-44s %8s\n", key, m.count(key) ? m.at(key).c_str() : "?");
        std::printf("\n");
    }
    if (r.lines.count("ticking")) {
        std::printf("3. event-loop stalls beyond a 1 ms timer's period, ms\n");
        std::printf("  %-44s %8s %8s %8s %8s\n", "", "wakeups", "max", "p99", "p50");
        printSeriesRow("logged out, idle, 2 s", r, "idle");
        printSeriesRow("during the login (until the first figures)", r, "login");
        const std::string during = "logged in, " + r.lines["ticks"]["n"] + " status ticks at 1 s";
        printSeriesRow(during.c_str(), r, "ticking");
        printSeriesRow("  gaps within 50 ms after a tick fired", r, "near-ticks");
        printSeriesRow("  gaps between ticks", r, "between-ticks");
        std::printf("  %-44s %8.0f %8.2f %8.2f %8.2f\n", "tick round trip: timer -> figures shown",
                    number(r, "roundtrip", "n"), number(r, "roundtrip", "max"),
                    number(r, "roundtrip", "p99"), number(r, "roundtrip", "p50"));
        std::printf("  (aim: no stall above 16 ms; login took %.0f ms)\n",
                    number(r, "logged-in", "ms"));
    }
    if (!r.ok) std::printf("logged-in run failed: %s\n", r.failure.c_str());
    return framesOk && r.ok ? 0 : 1;
}

const char* const kUsage =
    "usage: bench_window [--runs N] [--ticks N]\n"
    "  --runs N   separate starts measured for the first frame (1 to 200, default 20)\n"
    "  --ticks N  status ticks watched while logged in (1 to 300, default 20)\n";

// The client side is started only by the driver; anything else is a usage error.
int childUsage() {
    std::fputs(
        "bench_window: --child wants first-frame|at-rest --ports "
        "PROBE,GATEWAY,TLS,SNTP,UPDATE [--ticks N] [--spawned-at NS]\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t mainAt = monotonicNs();
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        ChildArgs child;
        child.mode = argv[2];
        for (int i = 3; i + 1 < argc; i += 2) {
            const std::string name = argv[i];
            const char* value = argv[i + 1];
            if (name == "--spawned-at") {
                child.spawnedAt = std::strtoll(value, nullptr, 10);
            } else if (name == "--ticks") {
                if (!parseCount(value, 1, 300, child.ticks)) return childUsage();
            } else if (name == "--ports") {
                if (!parsePorts(value, child.ports)) return childUsage();
            }
        }
        if (child.mode != "first-frame" && child.mode != "at-rest") return childUsage();
        if (child.ports.probe == 0 || child.ports.gatewayTls == 0) return childUsage();
        child.memoryAfterTicks = std::min(3, child.ticks);
        return runChild(argc, argv, mainAt, child);
    }
    int runs = 20, ticks = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        int* target = a == "--runs" ? &runs : a == "--ticks" ? &ticks : nullptr;
        const int high = a == "--runs" ? 200 : 300;
        if (!target || i + 1 >= argc || !parseCount(argv[++i], 1, high, *target)) {
            std::fprintf(stderr, "bench_window: bad argument '%s'\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    return runDriver(runs, ticks);
}
