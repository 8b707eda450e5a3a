// A display module as an older or newer program would have built it: the loader must refuse
// it without calling anything in it.
#include "ui/display/DisplayModule.h"

extern "C" __attribute__((visibility("default"))) const display_module::Entry*
halvern_display_entry() {
    static const display_module::Entry entry{display_module::kInterfaceVersion + 1, nullptr,
                                             nullptr, nullptr};
    return &entry;
}
