// The application's delegate: the launch work (usage events, then the main screen's set-up) and
// the animated exit. It owns the main screen's controller for the life of the process.
#pragma once

#include <QString>
#include <functional>
#include <memory>

namespace tavex {

class Analytics;
class TavexClientWSViewController;
class TavexView;

class TavexClientWSAppDelegate {
  public:
    // Ends the process's event loop with a status.
    using Quit = std::function<void(int status)>;

    // `view` and `analytics` are not owned and must outlive the delegate. `quit` empty: end the
    // application's event loop (QCoreApplication::exit).
    TavexClientWSAppDelegate(TavexView& view,
                             std::unique_ptr<TavexClientWSViewController> controller,
                             Analytics& analytics, Quit quit = {});
    ~TavexClientWSAppDelegate();
    TavexClientWSAppDelegate(const TavexClientWSAppDelegate&) = delete;
    TavexClientWSAppDelegate& operator=(const TavexClientWSAppDelegate&) = delete;

    // Starts the usage events, reports the launch, then sets up the main screen. Runs once; a
    // second call does nothing. True.
    bool didFinishLaunching();
    // Animates the window away, then ends with status 0.
    void exitApplication();

    TavexClientWSViewController& viewController() { return *controller_; }

    // The usage-event key this client reports under.
    static constexpr const char* kAnalyticsKey = "tavex-desktop-5f3a9c21";
    static constexpr const char* kClientInfoEvent = "Event_Client_Info";
    // The outside party's URL whose handler the launch asks about (a build setting).
    static const QString& alipassUrl();

  private:
    TavexView& view_;
    std::unique_ptr<TavexClientWSViewController> controller_;
    Analytics& analytics_;
    Quit quit_;
    bool launched_ = false;
    bool exiting_ = false;
};

}  // namespace tavex
