/*
 * Copies the text and replaces each control character with a visible escape.
 */
#include "TerminalText.h"

QString terminalText(const QString& text) {
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        if (c.category() != QChar::Other_Control) {
            shown.append(c);
            continue;
        }
        switch (c.unicode()) {
            case u'\n':
                shown.append(QLatin1String("\\n"));
                break;
            case u'\r':
                shown.append(QLatin1String("\\r"));
                break;
            case u'\t':
                shown.append(QLatin1String("\\t"));
                break;
            default:
                // Two digits are enough, since control characters end at U+009F: U+001B becomes
                // \x1B and U+0007, padded with a zero, \x07.
                shown.append(QLatin1String("\\x") +
                             QString::number(c.unicode(), 16).toUpper().rightJustified(2, u'0'));
        }
    }
    return shown;
}
