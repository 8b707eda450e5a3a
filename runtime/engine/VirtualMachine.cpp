/*
 * Reports each change of state once and supplies the default "not in use" answer about the
 * display.
 */
#include "VirtualMachine.h"

VirtualMachine::~VirtualMachine() = default;

void VirtualMachine::setState(State state) {
    if (m_state == state) return;
    m_state = state;
    // Emitted after the store, so a slot calling state() reads the new value.
    emit stateChanged(state);
}

void VirtualMachine::askWhetherDisplayIsInUse(std::function<void(bool inUse)> done) {
    QMetaObject::invokeMethod(
        this, [done = std::move(done)] { done(false); }, Qt::QueuedConnection);
}
