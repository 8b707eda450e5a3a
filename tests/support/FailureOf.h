#pragma once

// The sentence a call fails with, for tests that compare it with what the user is told.

#include "library/Error.h"

#include <QString>

/// The localized description of the Error the call throws, or "(no error)" when it throws none.
template <class F>
QString failureOf(F&& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.localizedDescription();
    }
    return QStringLiteral("(no error)");
}
