// A view that records what the controller asks of the screen: the texts, what is hidden and
// enabled, the switches, the alerts (a test presses their buttons), the repeating timers and the
// posted work (both run only when the test says so).
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "TavexView.h"

namespace tavex {

class RecordingView : public TavexView {
  public:
    // pressed is the controller's callback; pressAlertButton calls it with the chosen button
    // index.
    struct ShownAlert {
        Alert alert;
        std::function<void(int)> pressed;
    };
    struct Notification {
        Notice notice;
        QString title;
        QString message;
    };
    // Shared between timers and the RecordedTimer handed to the controller, so a test can still
    // find the tick after the controller drops its handle.
    struct Timer {
        int milliseconds = 0;
        std::function<void()> tick;
        // Turned false by the RecordedTimer's destructor, which lets a test tell a stopped timer
        // from a running one.
        bool running = true;
    };

    // ---- what the controller asked ----
    std::map<Element, QString> texts;
    std::map<Element, QString> placeholders;
    std::map<Element, bool> hidden;
    std::map<Element, bool> enabled;
    std::map<Element, bool> switches;
    // Counts resignFocus calls per field, not just whether one happened.
    std::map<Element, int> focusTakenAway;
    std::vector<ShownAlert> alerts;
    std::vector<Notification> notifications;
    std::vector<Notice> withdrawn;
    // A FIFO: runPosted takes work from the front, and postToMain adds to the back.
    std::deque<std::function<void()>> posted;
    std::vector<std::shared_ptr<Timer>> timers;
    bool loading = false;
    // Counts every startLoading call, even one made while already loading.
    int loadingShown = 0;
    bool trayOnline = false;
    QString trayTooltip;
    QStringList openedUrls;
    QStringList openableUrls;  // what canOpenUrl answers true for
    QStringList askedUrls;
    std::function<void()> exitFinished;
    std::map<Element, QString> hints;
    QList<UsageSample> sessionUsage;
    QList<UsageDay> dailyUsage;

    // ---- helpers for tests ----
    bool isHidden(Element e) const {
        // An element never set counts as shown.
        auto it = hidden.find(e);
        return it != hidden.end() && it->second;
    }
    bool isEnabled(Element e) const {
        // The opposite default to isHidden: an element never set counts as enabled.
        auto it = enabled.find(e);
        return it == enabled.end() || it->second;
    }
    QString lastAlertMessage() const {
        return alerts.empty() ? QString() : alerts.back().alert.message;
    }
    // The logged-in screen: the figures and the logout button shown, the form hidden.
    bool showsLoggedIn() const {
        return !isHidden(Element::LogoutButton) && !isHidden(Element::TimeLabel) &&
               isHidden(Element::LoginButton) && isHidden(Element::NameField);
    }
    bool showsLoggedOut() const {
        return isHidden(Element::LogoutButton) && isHidden(Element::TimeLabel) &&
               !isHidden(Element::LoginButton) && !isHidden(Element::NameField);
    }
    // Runs posted work, including work it posts, until none is left (bounded).
    int runPosted() {
        int ran = 0;
        // The bound stops work that keeps posting itself; a return of 1000 tells the test that the
        // bound was reached.
        while (!posted.empty() && ran < 1000) {
            // The work is moved out and popped before it runs, so any work it posts is simply
            // appended.
            auto work = std::move(posted.front());
            posted.pop_front();
            if (work) work();
            ++ran;
        }
        return ran;
    }
    // Presses button `index` of the last alert.
    void pressAlertButton(int index) {
        // Does nothing when no alert was shown or the last alert came with no callback.
        if (!alerts.empty() && alerts.back().pressed) alerts.back().pressed(index);
    }
    // The user flips a switch: the view shows it, then runs the action.
    void flip(Element sw, bool on, const std::function<void()>& action) {
        // The switch is set before the action, so an action that reads isSwitchOn sees the new
        // state.
        switches[sw] = on;
        action();
    }

    // ---- TavexView ----
    QString text(Element element) const override {
        auto it = texts.find(element);
        return it == texts.end() ? QString() : it->second;
    }
    void setText(Element element, const QString& text) override { texts[element] = text; }
    void setPlaceholder(Element field, const QString& text) override { placeholders[field] = text; }
    void setHidden(Element element, bool h) override { hidden[element] = h; }
    void setEnabled(Element element, bool e) override { enabled[element] = e; }
    void setHint(Element element, const QString& text) override { hints[element] = text; }
    // The animation flag is ignored; only the final state is recorded.
    void setSwitchOn(Element sw, bool on, bool /*animated*/) override { switches[sw] = on; }
    bool isSwitchOn(Element sw) const override {
        auto it = switches.find(sw);
        return it != switches.end() && it->second;
    }
    void resignFocus(Element field) override { ++focusTakenAway[field]; }
    void startLoading() override {
        loading = true;
        ++loadingShown;
    }
    void stopLoading() override { loading = false; }
    void showAlert(const Alert& alert, std::function<void(int)> pressed) override {
        alerts.push_back({alert, std::move(pressed)});
    }
    bool canOpenUrl(const QString& url) const override {
        // canOpenUrl is const in the view interface, but the recording must still grow.
        const_cast<RecordingView*>(this)->askedUrls << url;
        return openableUrls.contains(url);
    }
    bool openUrl(const QString& url) override {
        openedUrls << url;
        // Opening always succeeds here; openableUrls affects only canOpenUrl.
        return true;
    }
    void postToMain(std::function<void()> work) override { posted.push_back(std::move(work)); }

    class RecordedTimer : public RepeatingTimer {
      public:
        explicit RecordedTimer(std::shared_ptr<Timer> t) : t_(std::move(t)) {}
        ~RecordedTimer() override { t_->running = false; }

      private:
        std::shared_ptr<Timer> t_;
    };
    std::unique_ptr<RepeatingTimer> startRepeatingTimer(int ms,
                                                        std::function<void()> tick) override {
        auto t = std::make_shared<Timer>();
        t->milliseconds = ms;
        t->tick = std::move(tick);
        timers.push_back(t);
        // The controller owns the handle, and the view keeps the shared Timer in timers.
        return std::make_unique<RecordedTimer>(t);
    }
    void animateExit(std::function<void()> finished) override {
        // Stored, not called: the exit completes only when the test calls exitFinished.
        exitFinished = std::move(finished);
    }
    void setTrayState(bool online, const QString& tooltip) override {
        trayOnline = online;
        trayTooltip = tooltip;
    }
    void notify(Notice notice, const QString& title, const QString& message) override {
        notifications.push_back({notice, title, message});
    }
    void withdrawNotice(Notice notice) override { withdrawn.push_back(notice); }
    // Each call replaces the earlier samples, so only the latest set is kept.
    void showSessionUsage(const QList<UsageSample>& samples) override { sessionUsage = samples; }
    void showDailyUsage(const QList<UsageDay>& days) override { dailyUsage = days; }
};

}  // namespace tavex
