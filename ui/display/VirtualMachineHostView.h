#pragma once

#include <QSizeF>
#include <QWidget>

#include <functional>
#include <optional>

class DisplayWindowCoordinator;
class VirtualMachine;
class VirtualMachineView;

/// Puts a machine's display into a window and takes charge of that window (through its
/// DisplayWindowCoordinator): the window keeps the display's proportions and a minimum width,
/// gets a first size that fits the screen, lets the guest capture system keys only in full
/// screen, and asks its owner before it closes. Main thread only.
class VirtualMachineHostView : public QWidget {
    Q_OBJECT

public:
    explicit VirtualMachineHostView(QWidget* parent = nullptr);
    ~VirtualMachineHostView() override;

    /// Brings the view up to date with its owner; call on every change the owner sees.
    /// `machine`: shown while it runs (none shows black). `aspectRatio`: the display's
    /// proportions, applied to the window on the next turn of the event loop (none leaves the
    /// window alone). `reconfiguresDisplayOnResize`: the guest's display follows the view's
    /// size. `shouldClose`: asked when the user closes the window.
    void updateView(VirtualMachine* machine, std::optional<QSizeF> aspectRatio,
                    bool reconfiguresDisplayOnResize, std::function<bool()> shouldClose);

    VirtualMachineView* displayView() const { return m_view; }
    DisplayWindowCoordinator* coordinator() const { return m_coordinator; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void configureWindow();

    std::optional<QSizeF> m_aspectRatio;
    VirtualMachineView* m_view;
    DisplayWindowCoordinator* m_coordinator;
};
