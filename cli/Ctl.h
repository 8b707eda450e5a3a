#pragma once

#include <QStringList>

class Engine;

/// Runs one halvernctl command (args without the program name) and returns the exit status.
/// Needs a QCoreApplication; `start` runs its event loop until the machine has stopped.
int runCtl(const QStringList& args, Engine& engine);
