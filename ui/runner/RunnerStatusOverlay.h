#pragma once

#include "runtime/VMRunState.h"

#include <QFrame>

#include <optional>

/// What a runner window shows over the display while the guest is not on screen: "Powered
/// Off", a "Starting…" indicator, or why the machine stopped. Drawn on a translucent panel
/// with rounded corners.
class RunnerStatusOverlay : public QFrame {
    Q_OBJECT

public:
    explicit RunnerStatusOverlay(QWidget* parent = nullptr);

    /// Shows what the state calls for; hidden while the machine is running or stopping.
    void setState(const VMRunState& state);
    /// Shows a notice of its own instead, until the next setState().
    void showNotice(const QString& title, const QString& symbol, const QString& message);
    int cornerRadius() const { return m_cornerRadius; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void clear();
    void present(QWidget* content);

    std::optional<VMRunState> m_shown;
    QString m_notice;
    int m_cornerRadius = 16;
};
