#include "VirtualMachineHostView.h"

#include "DisplayWindowCoordinator.h"
#include "VirtualMachineView.h"
#include "WindowSizing.h"

#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

VirtualMachineHostView::VirtualMachineHostView(QWidget* parent)
    : QWidget(parent),
      m_view(new VirtualMachineView(this)),
      m_coordinator(new DisplayWindowCoordinator(this, this)) {
    setObjectName(QStringLiteral("virtualMachineHostView"));
    m_view->setObjectName(QStringLiteral("virtualMachineView"));
    m_view->setCapturesSystemKeys(false);
    m_coordinator->setDisplayView(m_view);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
}

VirtualMachineHostView::~VirtualMachineHostView() = default;

void VirtualMachineHostView::updateView(VirtualMachine* machine, std::optional<QSizeF> aspectRatio,
                                        bool reconfiguresDisplayOnResize,
                                        std::function<bool()> shouldClose) {
    m_coordinator->setShouldClose(std::move(shouldClose));
    m_view->setVirtualMachine(machine);
    m_view->setAutomaticallyReconfiguresDisplay(reconfiguresDisplayOnResize);
    if (!aspectRatio) return;
    m_aspectRatio = aspectRatio;
    // On the next turn: the view may only now be placed in its window.
    QTimer::singleShot(0, this, [host = QPointer<VirtualMachineHostView>(this)] {
        if (host) host->configureWindow();
    });
}

void VirtualMachineHostView::configureWindow() {
    QWidget* window = m_view->window();
    if (!m_aspectRatio || !window || window == m_view) return;
    m_coordinator->configureWindow(window, m_aspectRatio->width(), m_aspectRatio->height(),
                                   window_sizing::minimumContentWidth);
}

void VirtualMachineHostView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window shown for the first time is laid out but not yet on screen: give it its first
    // size now, so its first frame is not drawn at another size and then stretched.
    if (!m_coordinator->didSetInitialSize()) configureWindow();
}
