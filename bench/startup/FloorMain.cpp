// The floor of start-up on this machine: a bare Qt Widgets window of the main window's size,
// painted once, with the same "first paint" line. Timed next to the application. With --text
// the window shows one label, so the floor includes what any window with text pays (reading the
// system's font configuration, loading a font, shaping the line).

#include <QApplication>
#include <QEvent>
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
    window.show();
    return application.exec();
}
