// Shared main of the support tests: an application object (translators and standard paths need
// one) named as the fronts name it, with the per-user data directory pointed at a temporary
// folder so that no test can touch the real settings or device identity.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdio>

int main(int argc, char** argv) {
    QTemporaryDir dataHome;
    if (!dataHome.isValid()) {
        std::fprintf(stderr, "cannot make a temporary data directory\n");
        return 2;
    }
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    QCoreApplication::setApplicationName(QStringLiteral("tavex"));
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
