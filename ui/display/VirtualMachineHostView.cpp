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

void VirtualMachineHostView::updateView(VirtualMachine* machine,
                                        std::optional<QSizeF> aspectRatio,
                                        bool reconfiguresDisplayOnResize,
                                        std::function<bool()> shouldClose) {
    m_coordinator->setShouldClose(std::move(shouldClose));
    m_view->setVirtualMachine(machine);
    m_view->setAutomaticallyReconfiguresDisplay(reconfiguresDisplayOnResize);
    if (!aspectRatio) return;
    // On the next turn: the view may only now be placed in its window.
    QTimer::singleShot(0, m_view, [view = QPointer<VirtualMachineView>(m_view),
                                   coordinator = QPointer<DisplayWindowCoordinator>(m_coordinator),
                                   ratio = *aspectRatio] {
        if (!view || !coordinator) return;
        QWidget* window = view->window();
        if (!window || window == view) return;
        coordinator->configureWindow(window, ratio.width(), ratio.height(),
                                     window_sizing::minimumContentWidth);
    });
}
