#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Windows are only ever made offscreen here, also when the test list is read at discovery.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
