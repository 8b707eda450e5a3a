#include "VirtualMachine.h"

VirtualMachine::~VirtualMachine() = default;

void VirtualMachine::setState(State state) {
    if (m_state == state) return;
    m_state = state;
    emit stateChanged(state);
}
