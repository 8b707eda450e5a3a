// The floor of start-up on this machine: a bare Qt Widgets window of the main window's size,
// painted once, with the same "first paint" line. Timed next to the application. With --text
// the window shows one label, so the floor includes what any window with text pays (reading the
// system's font configuration, loading a font, shaping the line). With --styles it shows the
// empty library's lines in its three type styles (the body text of menus, buttons and
// descriptions, the sidebar's demi-bold heading, the empty state's large bold title): each
// style is a font of its own to match, load and shape with.

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

class Window : public QWidget {
protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Paint && !m_painted) {
            m_painted = true;
            QTimer::singleShot(0, [] {
                std::fputs("first paint\n", stdout);
                std::fflush(stdout);
                QCoreApplication::quit();
            });
        }
        return QWidget::event(e);
    }

private:
    bool m_painted = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    Window window;
    window.resize(820, 700);
    if (application.arguments().contains(QStringLiteral("--text")))
        (new QLabel(QStringLiteral("Virtual Machines"), &window))->move(10, 10);
    if (application.arguments().contains(QStringLiteral("--styles"))) {
        struct Line {
            const char* text;
            QFont::Weight weight;
            qreal scale;
        };
        const Line lines[] = {
            {"Halvern Machine Window Help New Virtual Machine", QFont::Normal, 1.0},
            {"Virtual Machines", QFont::DemiBold, 1.0},
            {"No Virtual Machines", QFont::Bold, 1.4},
            {"Create a VM to get started.", QFont::Normal, 1.0},
        };
        int top = 10;
        for (const Line& line : lines) {
            auto* label = new QLabel(QString::fromLatin1(line.text), &window);
            QFont font = label->font();
            font.setWeight(line.weight);
            font.setPointSizeF(font.pointSizeF() * line.scale);
            label->setFont(font);
            label->move(10, top);
            top += 40;
        }
    }
    window.show();
    return application.exec();
}
