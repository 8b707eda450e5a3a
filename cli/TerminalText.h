#pragma once

#include <QString>

/// A machine's name or a path as halvernctl prints it for people: control characters, which
/// on a terminal could move the cursor, set the window's title or start a forged row, are
/// shown as escapes ("\n", "\x1B"). JSON output has its own escaping and does not use this.
QString terminalText(const QString& text);
