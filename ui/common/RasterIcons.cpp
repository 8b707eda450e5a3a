#include "RasterIcons.h"

#include "RasterIconData.h"

#include <QApplication>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>
#include <vector>

namespace raster_icons {
namespace {

using raster_icon_data::Picture;

QImage unpack(const Picture& picture) {
    const QByteArray pixels = qUncompress(raster_icon_data::bytes() + picture.offset,
                                          static_cast<qsizetype>(picture.length));
    const qsizetype expected = qsizetype(picture.size) * picture.size * 4;
    if (pixels.size() != expected) return {};
    // The copy owns its pixels: the array goes when this function returns.
    return QImage(reinterpret_cast<const uchar*>(pixels.constData()), picture.size, picture.size,
                  picture.size * 4, QImage::Format_ARGB32_Premultiplied)
        .copy();
}

class RasterIconEngine final : public QIconEngine {
public:
    explicit RasterIconEngine(std::vector<const Picture*> pictures)
        : m_pictures(std::move(pictures)) {}

    QIconEngine* clone() const override { return new RasterIconEngine(m_pictures); }
    QString key() const override { return QStringLiteral("HalvernRasterIconEngine"); }
    bool isNull() override { return m_pictures.empty(); }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return QSize(side, side);
    }

    // None, as for the SVG icons these replace: any size is drawn at that size. An X11 window's
    // icon is then made in Qt's four default sizes rather than in every size rendered here.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {}; }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QPixmap drawn = pixmap(rect.size() * scale, mode, state);
        painter->drawPixmap(rect, drawn);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        const int side = std::min(size.width(), size.height());
        if (side <= 0 || m_pictures.empty()) return {};
        const quint64 key = quint64(side) << 8 | quint64(mode) << 1 | quint64(state);
        if (const auto found = m_made.constFind(key); found != m_made.cend()) return *found;

        // The smallest picture at least as large, scaled down; past the largest, scaled up.
        const auto larger = std::find_if(m_pictures.begin(), m_pictures.end(),
                                         [side](const Picture* p) { return p->size >= side; });
        const Picture& source = larger != m_pictures.end() ? **larger : *m_pictures.back();
        QImage image = unpack(source);
        if (image.isNull()) return {};
        if (image.width() != side)
            image = image.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QPixmap made = QPixmap::fromImage(std::move(image));
        // Disabled and selected icons look the way the style makes them from the normal one, as
        // for any icon made from pictures.
        if (mode != QIcon::Normal && qobject_cast<QApplication*>(QCoreApplication::instance())) {
            QStyleOption option;
            option.palette = QApplication::palette();
            made = QApplication::style()->generatedIconPixmap(mode, made, &option);
        }
        m_made.insert(key, made);
        return made;
    }

private:
    std::vector<const Picture*> m_pictures;  // smallest first
    QHash<quint64, QPixmap> m_made;
};

}  // namespace

QIcon icon(QStringView name) {
    std::vector<const Picture*> pictures;
    for (const Picture& picture : raster_icon_data::pictures()) {
        if (name == QLatin1StringView(picture.name)) pictures.push_back(&picture);
    }
    if (pictures.empty()) return {};
    return QIcon(new RasterIconEngine(std::move(pictures)));
}

}  // namespace raster_icons
