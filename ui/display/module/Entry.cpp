/*
 * Gives the loader one exported C symbol that returns a static table of interface version and
 * functions.
 */
#include "ModuleParts.h"

extern "C" __attribute__((visibility("default"))) const display_module::Entry*
halvern_display_entry() {
    static const display_module::Entry entry{
        display_module::kInterfaceVersion, display_module::createDisplaySession,
        display_module::createInputCapture, display_module::setX11AspectRatio};
    return &entry;
}
