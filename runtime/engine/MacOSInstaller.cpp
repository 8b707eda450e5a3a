/*
 * Holds only the defaulted destructor; subclasses supply the installation itself.
 */
#include "MacOSInstaller.h"

MacOSInstaller::~MacOSInstaller() = default;
