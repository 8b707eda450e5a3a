/*
 * Prepares the process, then takes one of three ways out: a component check that prints its result
 * and exits, a handover to the process already running, or a full start that ends in the event
 * loop. The order of the steps decides which of them a launch reaches, so nothing costly is built
 * before the checks and the claim are done. From then on the objects on the stack work through
 * signals, and they are destroyed in reverse order once the loop returns.
 */
#include "ApplicationHandover.h"
#include "FirstPaintProbe.h"
#include "FontConfiguration.h"
#include "HalvernApp.h"
#include "MainWindow.h"
#include "QuitController.h"
#include "runtime/SignalPipe.h"
#include "runtime/qemu/QemuEngine.h"
#include "ui/common/ApplicationStyle.h"
#include "ui/display/DisplayModule.h"
#include "update/NetworkModule.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>

int main(int argc, char** argv) {
    readFontConfiguration();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvern"));
    QApplication::setApplicationVersion(QStringLiteral(HALVERN_VERSION));
    QApplication::setDesktopFileName(QStringLiteral(HALVERN_APP_ID));
    QApplication::setStyle(new ApplicationStyle(QApplication::style()));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Keeps a library of virtual machines and runs each in a window of its own."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption quitAfterFirstPaint(
        QStringLiteral("quit-after-first-paint"),
        QStringLiteral("Print \"first paint\" once the main window has been drawn, then quit "
                       "(for start-up timing)."));
    parser.addOption(quitAfterFirstPaint);
    const QCommandLineOption checkDisplay(
        QStringLiteral("check-display"),
        QStringLiteral("Load the component that shows machines' displays, say where it was "
                       "loaded from or why it could not be, then quit."));
    parser.addOption(checkDisplay);
    const QCommandLineOption checkNetwork(
        QStringLiteral("check-network"),
        QStringLiteral("Load the component that checks for updates over the network, say where "
                       "it was loaded from or why it could not be, then quit."));
    parser.addOption(checkNetwork);
    // Exits the process itself for --help, --version or an unknown option, so the name and version
    // must be set by now.
    parser.process(application);

    // error is empty once the component has loaded.
    const auto report = [](const char* component, const QString& path, const QString& error) {
        if (!error.isEmpty()) {
            std::fprintf(stderr, "%s\n", qUtf8Printable(error));
            return 1;
        }
        std::printf("%s component: %s\n", component, qUtf8Printable(path));
        return 0;
    };
    // Checked before the claim, so it works beside a running application. Given both check
    // options, only the display is checked.
    if (parser.isSet(checkDisplay)) {
        const QString path = display_module::modulePath();
        return report("display", path, display_module::loadFrom(path).error);
    }
    if (parser.isSet(checkNetwork)) {
        const QString path = network_module::modulePath();
        return report("network", path, network_module::loadFrom(path).error);
    }

    // One application per user: a second launch brings the first one's window forward.
    ApplicationHandover handover;
    // A timing run skips the claim and so measures a full start even while another process holds
    // the lock.
    if (!parser.isSet(quitAfterFirstPaint) && !handover.claim()) return 0;

    // Declared before app so that it is destroyed after it.
    QemuEngine engine;
    HalvernApp app(engine);
    // Needed before exec(): the handover acknowledges a request before emitting, so without this
    // connection the later launch would exit with no window brought forward.
    QObject::connect(&handover, &ApplicationHandover::activationRequested, &app,
                     [&app] { app.showMainWindow(); });

    // A terminal's Ctrl+C or the session ending stops the machines like a quit from the menu.
    SignalPipe signalPipe;
    QObject::connect(&signalPipe, &SignalPipe::received, &app,
                     [&app] { app.quitController().stopAllThenQuit(); });

    if (parser.isSet(quitAfterFirstPaint)) {
        // Installed before the window is shown, or the first paint could be missed.
        new FirstPaintProbe(&app.mainWindow(), [] {
            std::fputs("first paint\n", stdout);
            std::fflush(stdout);
            QCoreApplication::quit();
        });
    }
    app.showMainWindow();
    return application.exec();
}
