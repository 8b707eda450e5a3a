#include "RunnerWindowFactory.h"

#include "VMLibrary.h"

#include <QWidget>

RunnerWindowRegistry::Factory makeRunnerWindowFactory()
{
    // A plain window titled with the machine's name until the runner window with the
    // machine's display takes its place here.
    return [](const QUrl& bundleURL, const Environment& environment) -> QWidget* {
        auto* window = new QWidget;
        window->setObjectName(QStringLiteral("runnerWindow"));
        const auto listing = environment.library.listing(bundleURL);
        window->setWindowTitle(listing ? listing->metadata.name : QStringLiteral("Halvern"));
        window->resize(RunnerWindowRegistry::defaultSize);
        return window;
    };
}
