#pragma once

#include "VMLibrary.h"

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
    /// Refuses (with the sentence printed) when the machine runs in any process.
    bool refuseWhileRunning(const VMListing& listing);
    /// Refuses with the sentence given when the machine is suspended.
    bool refuseWhileSuspended(const VMListing& listing, const QString& sentence);

private:
    std::unique_ptr<VMLibrary> m_library;
};

inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;
