// The main of test programs that make widgets. They run offscreen unless QT_QPA_PLATFORM names
// another platform (the X11 tests run a second time under Xvfb). Each program gets a runtime
// folder of its own: the application follows every Halvern process of the user through it, and
// would otherwise see the machines of whatever else runs.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Short: QEMU's sockets go in it, and a socket's path has room for about 100 bytes.
    QTemporaryDir runtime(QStringLiteral("/tmp/hv-test-XXXXXX"));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    // What a test chooses for its machines, and the saved states it records, are kept here,
    // never among the user's own.
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
