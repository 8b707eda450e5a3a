#pragma once

#include <QProcess>

#include <functional>
#include <vector>

namespace child_process {

/// Makes the program `process` starts next end when this process ends, however it ends
/// (SIGKILL included), so that nothing Halvern starts runs on without it. `setup` then runs in
/// the child, between fork and exec, so it makes async-signal-safe calls only. Last, the child
/// keeps `inherited` open across the exec, whatever `setup` did to them: a BundleLock's
/// descriptor there makes the lock last until the child has ended as well.
///
/// The parent-death signal follows the thread that forked, not the process: a child is
/// started either on the main thread, which lives as long as the process, or on a thread
/// that waits for it to end before it ends itself.
void endWithOwner(QProcess& process, std::function<void()> setup = {},
                  std::vector<int> inherited = {});

}  // namespace child_process
