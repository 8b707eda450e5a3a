#pragma once

#include "runtime/VMRunState.h"

#include <QString>

/// How the detail pane's State row shows a run state: its text and its symbol.
struct RunStatePresentation {
    QString text;
    QString symbol;

    static RunStatePresentation of(const VMRunState& state);
};
