#pragma once

#include <QFrame>
#include <QTimer>

#include <chrono>

class QLabel;
class QPushButton;

/// Shown over the top of the display while the guest has been asked to shut down and has not
/// yet: the request can go unheeded (an installer busy with a dialog, a hung guest), and
/// without a word the window looks as if nothing happened. After a while it suggests Force
/// Stop, with a button for it.
class ShutdownNotice : public QFrame {
    Q_OBJECT

public:
    explicit ShutdownNotice(QWidget* parent = nullptr);

    /// How long the guest gets before Force Stop is suggested.
    void setSuggestionDelay(std::chrono::milliseconds delay) { m_suggestAfter.setInterval(delay); }
    static constexpr std::chrono::seconds defaultSuggestionDelay{30};

    /// Shows the notice while waiting is true; a new wait starts the delay again.
    void setWaiting(bool waiting);
    bool suggestsForceStop() const;
    QString text() const;

signals:
    void forceStopRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void suggestForceStop();
    void fitToContent();

    QLabel* m_label;
    QPushButton* m_forceStop;
    QTimer m_suggestAfter;
};
