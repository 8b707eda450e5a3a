#pragma once

#include "library/Error.h"
#include "library/GuestAccess.h"
#include "library/VMListing.h"

#include <functional>
#include <optional>
#include <vector>

class VMLibrary;
class VMRunner;

/// Changing a machine's port forwards, saved in its Config.json and, while it runs in this
/// process, opened and closed live.
namespace port_forwarding {

/// A sentence when the list forwards one host port twice (per protocol); none when it is fine.
std::optional<Error> checkList(const std::vector<PortForward>& forwards);

using Completion = std::function<void(const std::optional<Error>& error)>;
/// Applies `forwards` to a machine running in `runner` first (when it runs), then saves
/// them; what failed live is not saved. A stopped machine's kept instance is dropped so its
/// next start reads the saved list. The completion runs on the main thread.
void change(VMLibrary& library, VMRunner& runner, const VMListing& listing,
            std::vector<PortForward> forwards, Completion completion);

/// Allows every forward the machine's settings list (local_choices), as the user confirms
/// them; a machine running in `runner` opens them at once, one running elsewhere at its next
/// start. The completion runs on the main thread.
void allowListed(VMLibrary& library, VMRunner& runner, const VMListing& listing,
                 Completion completion);

/// A free TCP port on 127.0.0.1 for a forward to `guestPort`, from 2222 (for 22) or
/// 8000 + guestPort up; none when no port near there is free.
std::optional<uint16_t> freeHostPort(const std::vector<PortForward>& taken, uint16_t guestPort);

}  // namespace port_forwarding
