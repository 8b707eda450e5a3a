/*
 * Carries signals from the handler, where little may be called, to the Qt event loop through a
 * non-blocking pipe. The handler writes the signal number as one byte, and the notifier reads
 * until the pipe is empty and emits received() for each. The descriptors are global because a
 * plain handler gets no object.
 */
#include "SignalPipe.h"

#include <fcntl.h>
#include <unistd.h>
#include <csignal>

namespace {

int pipeFds[2] = {-1, -1};
constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[3];

void onSignal(int signalNumber) {
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t ignored = ::write(pipeFds[1], &byte, 1);
}

}  // namespace

SignalPipe::SignalPipe(QObject* parent) : QObject(parent) {
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    m_notifier = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (::read(pipeFds[0], &byte, 1) == 1) emit received(byte);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) ::sigaction(handledSignals[i], &action, &previous[i]);
}

SignalPipe::~SignalPipe() {
    if (!m_notifier) return;
    // The old handlers return before the pipe closes, so onSignal() cannot write to a closed
    // descriptor.
    for (int i = 0; i < 3; ++i) ::sigaction(handledSignals[i], &previous[i], nullptr);
    m_notifier.reset();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}
