#pragma once

#include <QString>

#include <optional>

/// Where a machine is in its run: a plain value compared by case and, for failed, message.
class VMRunState {
public:
    enum class Kind { stopped, starting, running, paused, stopping, failed, suspending, suspended };

    static VMRunState stopped() { return VMRunState(Kind::stopped); }
    static VMRunState starting() { return VMRunState(Kind::starting); }
    static VMRunState running() { return VMRunState(Kind::running); }
    /// The guest's processors are halted (QEMU's `stop`, an I/O error); its memory is kept.
    static VMRunState paused() { return VMRunState(Kind::paused); }
    static VMRunState stopping() { return VMRunState(Kind::stopping); }
    /// The machine's state is being saved; it ends suspended, or runs on if the save fails.
    static VMRunState suspending() { return VMRunState(Kind::suspending); }
    /// Not running, with its whole state saved in the bundle: the next start resumes it.
    static VMRunState suspended() { return VMRunState(Kind::suspended); }
    /// The message is the failure's localized description.
    static VMRunState failed(QString message) {
        return VMRunState(Kind::failed, std::move(message));
    }

    VMRunState() = default;

    Kind kind() const { return m_kind; }
    /// The failure's text; empty for every other case.
    const QString& message() const { return m_message; }

    /// Anything but stopped, failed and suspended: the machine is in use.
    bool isActive() const {
        return m_kind != Kind::stopped && m_kind != Kind::failed && m_kind != Kind::suspended;
    }

    friend bool operator==(const VMRunState&, const VMRunState&) = default;

private:
    explicit VMRunState(Kind kind, QString message = {})
        : m_kind(kind), m_message(std::move(message)) {}

    Kind m_kind = Kind::stopped;
    QString m_message;
};

/// For test output and diagnostics: "failed(message)", "running", …
QString debugDescription(const VMRunState& state);

/// Stored in files (machine records, halvernctl's JSON): do not rename. "stopped", "running",
/// "suspended", …; a failure is "failed", whatever its message.
QString storedName(VMRunState::Kind kind);
/// The kind a stored name stands for; none for any other text.
std::optional<VMRunState::Kind> kindFromStoredName(const QString& name);
