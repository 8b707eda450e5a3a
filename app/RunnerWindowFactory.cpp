/*
 * Makes a new VMRunnerWindow on each call, sized to the registry's default and handed back for the
 * registry to show.
 */
#include "RunnerWindowFactory.h"

#include "runner/VMRunnerWindow.h"

RunnerWindowRegistry::Factory makeRunnerWindowFactory() {
    return [](const QUrl& bundleURL, const Environment& environment) -> QWidget* {
        auto* window = new VMRunnerWindow(environment.library, environment.runner, bundleURL);
        window->resize(RunnerWindowRegistry::defaultSize);
        return window;
    };
}
