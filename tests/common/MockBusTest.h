// A test with a private bus and python3-dbusmock to put services on it: skips, naming the
// package, when dbusmock is not installed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PrivateBus.h"

namespace testutil {

class MockBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        python_ = pythonWith("dbusmock");
        if (python_.empty())
            TAVEX_SKIP_WITHOUT(
                "python3-dbusmock is not installed (scripts/install-deps installs it)");
        ASSERT_TRUE(dir_.ok());
        std::string error;
        ASSERT_TRUE(bus_.start(dir_.path(), error)) << error;
    }

    // Starts dbusmock's `templateName` (with `parameters`, a JSON object, when given) in
    // `process` and waits (bounded) until it owns `busName`.
    void startMock(ChildProcess& process, const std::string& templateName,
                   const std::string& busName, const std::string& parameters = {}) {
        std::vector<std::string> argv{python_, "-m", "dbusmock", "--template", templateName};
        if (!parameters.empty()) {
            argv.push_back("-p");
            argv.push_back(parameters);
        }
        process.stop();
        ASSERT_TRUE(process.start(argv, bus_.env(), {}, false));
        ASSERT_TRUE(bus_.waitForName(busName))
            << "dbusmock's " << templateName << " did not take " << busName << " within the limit";
    }

    std::string python_;
    TempDir dir_;
    PrivateBus bus_;
};

}  // namespace testutil
