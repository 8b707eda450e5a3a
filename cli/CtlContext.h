#pragma once

#include "library/VMLibrary.h"
#include "runtime/SavedStateRules.h"
#include "runtime/VMActions.h"

#include <QCommandLineParser>
#include <QTextStream>

#include <memory>
#include <optional>

class Engine;

/// What every command gets: its parsed options, the library folder, the engine and the two
/// output streams. Failures are reported through fail(): the sentence on standard error.
class CtlContext {
public:
    CtlContext(QCommandLineParser& parser, Engine& engine);

    QCommandLineParser& parser;
    Engine& engine;
    QTextStream out;
    QTextStream err;

    /// The library at --library, or the default folder; made on first use.
    VMLibrary& library();
    /// Prints the sentence on standard error and returns the failure status.
    int fail(const QString& sentence);
    /// The positional NAME, resolved to one machine; prints why not and returns none.
    std::optional<VMListing> machineArgument();
    /// One machine by the text a NAME argument takes; prints why not and returns none.
    std::optional<VMListing> machineNamed(const QString& text);
    /// The damaged bundle the positional NAME means, when it means no machine; prints nothing.
    std::optional<DamagedBundle> damagedArgument();
    /// Why a damaged bundle can't be used as a machine, with the reason its settings were
    /// refused.
    static QString damagedRefusal(const DamagedBundle& damaged);
    /// The machine's state as every process sees it.
    VMRunState runState(const VMListing& listing);
    /// Which program runs the machine ("halvernctl (process 4242)"); empty when it is stopped.
    QString whereItRuns(const VMListing& listing);
    /// Refuses (with the sentence printed) when the machine's state does not allow the action.
    /// A suspended machine's sentence is the action's, or the one given here.
    bool refuseUnlessOffered(const VMListing& listing, VMAction action,
                             const std::optional<saved_state::DiskChange>& change = std::nullopt);

private:
    std::unique_ptr<VMLibrary> m_library;
};

inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;
