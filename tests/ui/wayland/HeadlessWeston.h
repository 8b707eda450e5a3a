#pragma once

// A Wayland compositor for tests: Debian's weston on its headless backend, drawing with its CPU
// renderer so that what it shows can be read back through its screenshooter.

#include <QImage>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <optional>

class HeadlessWeston {
public:
    HeadlessWeston() = default;
    ~HeadlessWeston();
    HeadlessWeston(const HeadlessWeston&) = delete;
    HeadlessWeston& operator=(const HeadlessWeston&) = delete;

    /// Starts weston with one output of `width` × `height` and waits until it accepts clients.
    /// None on success, else why it could not start.
    std::optional<QString> start(int width, int height);

    /// What clients need to reach it: XDG_RUNTIME_DIR and WAYLAND_DISPLAY.
    QString runtimeDirectory() const { return m_runtime.path(); }
    QString socketName() const { return m_socketName; }

    /// What the compositor shows on its output now, read back by weston-screenshooter; a null
    /// image when that fails. Keeps the calling thread's event loop running meanwhile.
    QImage screenshot();

private:
    QTemporaryDir m_runtime{QStringLiteral("/tmp/hv-wl-XXXXXX")};
    QString m_socketName;
    QProcess m_weston;
};
