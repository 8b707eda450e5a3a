#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace child_process {

void endWithOwner(QProcess& process, std::function<void()> setup, std::vector<int> inherited) {
    const pid_t owner = ::getpid();
    process.setChildProcessModifier(
        [owner, setup = std::move(setup), inherited = std::move(inherited)] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The owner died between the fork and the line above: no signal will come.
            if (::getppid() != owner) ::_exit(127);
            if (setup) setup();
            for (const int fd : inherited) ::fcntl(fd, F_SETFD, 0);
        });
}

}  // namespace child_process
