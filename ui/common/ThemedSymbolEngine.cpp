#include "ThemedSymbolEngine.h"

#include <QPainter>

namespace {

/// "hicolor" is the freedesktop theme every theme falls back to: it holds applications' own
/// icons, not the action and device icons symbols are named after, and looking in it costs a
/// reading of its whole index. Sessions without a desktop name it as their theme.
bool desktopHasIconTheme(const QString& theme) {
    return !theme.isEmpty() && theme != QLatin1String("hicolor");
}

}  // namespace

ThemedSymbolEngine::ThemedSymbolEngine(const QString& themeName, const QIcon& bundled)
    : m_themeName(themeName), m_bundled(bundled) {}

const QIcon& ThemedSymbolEngine::current() {
    const QString theme = QIcon::themeName();
    if (theme != m_chosenUnder) {
        m_chosenUnder = theme;
        m_current = m_bundled;
        if (desktopHasIconTheme(theme)) {
            // As QIcon::fromTheme's own fallback decides, with one lookup.
            const QIcon themed = QIcon::fromTheme(m_themeName);
            if (!themed.isNull() && !themed.availableSizes().isEmpty()) m_current = themed;
        }
    }
    return m_current;
}

void ThemedSymbolEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
                               QIcon::State state) {
    current().paint(painter, rect, Qt::AlignCenter, mode, state);
}

QPixmap ThemedSymbolEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    return current().pixmap(size, mode, state);
}

QPixmap ThemedSymbolEngine::scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                                         qreal scale) {
    return current().pixmap(size, scale, mode, state);
}

QSize ThemedSymbolEngine::actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    return current().actualSize(size, mode, state);
}

QList<QSize> ThemedSymbolEngine::availableSizes(QIcon::Mode mode, QIcon::State state) {
    return current().availableSizes(mode, state);
}

QString ThemedSymbolEngine::iconName() { return current().name(); }

bool ThemedSymbolEngine::isNull() { return current().isNull(); }

QString ThemedSymbolEngine::key() const { return QStringLiteral("ThemedSymbolEngine"); }

QIconEngine* ThemedSymbolEngine::clone() const {
    return new ThemedSymbolEngine(m_themeName, m_bundled);
}
