#pragma once

#include "library/DisplayResolution.h"
#include "library/Error.h"
#include "runtime/engine/Engine.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>

class VMLibrary;

/// Makes a new, installed macOS machine in the library from a restore image: checks that this
/// host can run the image, writes the bundle (disk, platform files, settings), runs the
/// engine's installer on it and marks the machine installed. Where it stands is phase(), which
/// the new-machine sheet shows. Main thread only; one object per open sheet.
class MacInstaller : public QObject {
    Q_OBJECT

public:
    struct Phase {
        enum class Kind { idle, preparing, installing, failed, finished };

        Kind kind = Kind::idle;
        /// From 0 to 1 while installing.
        double fraction = 0.0;
        /// What the user sees, when failed.
        QString message;

        static Phase idle() { return {}; }
        static Phase preparing() { return {Kind::preparing, 0.0, {}}; }
        static Phase installing(double fraction) { return {Kind::installing, fraction, {}}; }
        static Phase failed(QString message) { return {Kind::failed, 0.0, std::move(message)}; }
        static Phase finished() { return {Kind::finished, 0.0, {}}; }

        /// Preparing or installing: the sheet's controls are off.
        bool isBusy() const { return kind == Kind::preparing || kind == Kind::installing; }

        friend bool operator==(const Phase&, const Phase&) = default;
    };

    /// What the new machine is made of. name is already trimmed and not empty.
    struct Request {
        QString name;
        int64_t cpuCount = 0;
        uint64_t memoryBytes = 0;
        uint64_t diskBytes = 0;
        int64_t displayWidth = 0;
        int64_t displayHeight = 0;
        int64_t displayPixelsPerInch = 0;
        bool dynamicResolution = false;
        QUrl ipswURL;
    };

    /// engine must outlive the installer.
    explicit MacInstaller(Engine& engine, QObject* parent = nullptr);
    ~MacInstaller() override;

    const Phase& phase() const { return m_phase; }
    /// True exactly while the engine's installer runs and its progress is followed.
    bool isObservingProgress() const { return static_cast<bool>(m_progressObservation); }

    /// Starts an attempt and returns at once; the outcome arrives in phase() (finished or
    /// failed) from the event loop. A failure is also reported on standard output. Nothing is
    /// undone after a failure: the files written so far stay and the library is not reloaded.
    /// Ignored while busy; after a failure, a new call starts a new attempt.
    void install(const Request& request, VMLibrary& into);

signals:
    void phaseChanged(const MacInstaller::Phase& phase);
    void progressObservationChanged(bool observing);

private:
    struct Attempt;

    void setPhase(const Phase& phase);
    void setProgressObservation(std::optional<QMetaObject::Connection> observation);
    /// Continuations run only while their attempt is the current one and the library lives.
    bool isCurrent(const std::shared_ptr<Attempt>& attempt) const;

    void restoreImageLoaded(const std::shared_ptr<Attempt>& attempt,
                            const MacOSRestoreImage& image);
    void platformInstallerEnded(const std::shared_ptr<Attempt>& attempt,
                                const std::optional<Error>& error);
    void observeProgress(const std::shared_ptr<Attempt>& attempt);
    void fail(const Error& error);

    Engine& m_engine;
    Phase m_phase;
    std::optional<QMetaObject::Connection> m_progressObservation;
    std::shared_ptr<Attempt> m_attempt;
};
