#pragma once

#include <QUrl>

#include <functional>

class VMLibrary;
class VMRunner;

/// What every window is given: the one library, the one runner, and the action that opens
/// (or brings forward) a machine's runner window. All live as long as the application.
struct Environment {
    VMLibrary& library;
    VMRunner& runner;
    /// Opens the "vm-runner" window for a bundle URL; an open one comes to the front.
    std::function<void(const QUrl& bundleURL)> openRunnerWindow;
};
