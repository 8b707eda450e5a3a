#pragma once

#include "app/HalvernApp.h"
#include "library/VMLibrary.h"

#include <QTest>

/// Shows the main window and waits for what its first paint starts: the library's first scan.
/// False when it did not come within the time.
[[nodiscard]] inline bool showAndWaitForLibrary(HalvernApp& app, int timeoutMs = 20000) {
    app.showMainWindow();
    return QTest::qWaitFor([&app] { return app.library().hasScanned(); }, timeoutMs);
}
