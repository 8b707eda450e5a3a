#include "Symbols.h"

#include "RasterIcons.h"
#include "ThemedSymbolEngine.h"

#include <QHash>

namespace symbols {
namespace {

struct Entry {
    const char* symbol;
    const char* themeName;  // empty: no freedesktop name fits
};

// One row per symbol. Theme names follow the freedesktop icon naming specification where it
// has a fitting name; the rest show the bundled icon only.
constexpr Entry table[] = {
    {"plus", "list-add"},
    {"play.fill", "media-playback-start"},
    {"stop.fill", "media-playback-stop"},
    {"power", "system-shutdown"},
    {"square.and.pencil", "document-edit"},
    {"trash", "user-trash"},
    {"eject", "media-eject"},
    {"opticaldisc", "media-optical"},
    {"tag", ""},
    {"pc", "computer"},
    {"cpu", ""},
    {"memorychip", ""},
    {"internaldrive", "drive-harddisk"},
    {"display", "video-display"},
    {"arrow.up.left.and.arrow.down.right", "view-fullscreen"},
    {"stop.circle", ""},
    {"clock", ""},
    {"play.circle", ""},
    {"pause.circle", "media-playback-pause"},
    {"exclamationmark.triangle", "dialog-warning"},
    {"desktopcomputer", "computer"},
    {"sidebar.left", ""},
    {"apple.logo", ""},
    {"shippingbox", "package-x-generic"},
    {"folder", "folder"},
    {"network", "network-wired"},
    {"doc.on.doc", "edit-copy"},
    {"pause.fill", "media-playback-pause"},
    {"camera", "camera-photo"},
    {"plus.square.on.square", "edit-copy"},
};

const Entry* find(const QString& symbol) {
    for (const Entry& e : table) {
        if (symbol == QLatin1String(e.symbol)) return &e;
    }
    return nullptr;
}

}  // namespace

QString themeIconName(const QString& symbol) {
    const Entry* e = find(symbol);
    return e ? QString::fromLatin1(e->themeName) : QString();
}

QIcon icon(const QString& symbol) {
    const Entry* e = find(symbol);
    if (!e) return {};
    // One icon per symbol: an icon keeps its rendered pixmaps, and list rows ask on every paint.
    // A themed one follows the desktop's theme changes.
    static QHash<QString, QIcon> made;
    if (const auto it = made.constFind(symbol); it != made.cend()) return *it;
    const QIcon bundled = raster_icons::icon(symbol);
    const QString themeName = QString::fromLatin1(e->themeName);
    return made
        .insert(symbol,
                themeName.isEmpty() ? bundled : QIcon(new ThemedSymbolEngine(themeName, bundled)))
        .value();
}

QStringList knownSymbols() {
    QStringList names;
    for (const Entry& e : table) names << QString::fromLatin1(e.symbol);
    return names;
}

}  // namespace symbols
