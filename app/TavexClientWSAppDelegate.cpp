/*
 * Constructing the delegate fills in a default quit and gives the controller an exit hook;
 * didFinishLaunching runs once, starting analytics, reporting whether the alipass URL has a
 * handler, then calling the controller's viewDidLoad; exitApplication animates the window away
 * once, then quits with status 0.
 */
#include "TavexClientWSAppDelegate.h"

#include <QCoreApplication>

#include "Analytics.h"
#include "TavexClientWSViewController.h"
#include "TavexView.h"

#ifndef TAVEX_ALIPASS_URL
// Used when the build defines no URL of its own.
#define TAVEX_ALIPASS_URL "alipass://"
#endif

namespace tavex {

TavexClientWSAppDelegate::TavexClientWSAppDelegate(
    TavexView& view, std::unique_ptr<TavexClientWSViewController> controller, Analytics& analytics,
    Quit quit)
    : view_(view),
      controller_(std::move(controller)),
      analytics_(analytics),
      quit_(std::move(quit)) {
    if (!quit_) quit_ = [](int status) { QCoreApplication::exit(status); };
    // A declined compulsory upgrade leaves through the animated exit.
    if (controller_) controller_->setExitApplication([this] { exitApplication(); });
}

TavexClientWSAppDelegate::~TavexClientWSAppDelegate() = default;

const QString& TavexClientWSAppDelegate::alipassUrl() {
    static const QString url = QStringLiteral(TAVEX_ALIPASS_URL);
    return url;
}

bool TavexClientWSAppDelegate::didFinishLaunching() {
    // The flag is set before any work, so a later call returns true at once.
    if (launched_) return true;
    launched_ = true;
    analytics_.start(QString::fromLatin1(kAnalyticsKey));
    const bool alipass = view_.canOpenUrl(alipassUrl());
    analytics_.event(
        QString::fromLatin1(kClientInfoEvent),
        {{QStringLiteral("alipass"), alipass ? QStringLiteral("YES") : QStringLiteral("NO")}});
    if (controller_) controller_->viewDidLoad();
    return true;
}

void TavexClientWSAppDelegate::exitApplication() {
    // A second request while the window is already going changes nothing.
    if (exiting_) return;
    exiting_ = true;
    // The animation's callback holds its own copy of the quit function instead of reading it
    // through this.
    Quit quit = quit_;
    view_.animateExit([quit] { quit(0); });
}

}  // namespace tavex
