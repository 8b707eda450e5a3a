#pragma once

#include "VMBundle.h"
#include "VMMetadata.h"

/// One machine as the library knows it; identified by bundle.url.
struct VMListing {
    VMBundle bundle;
    VMMetadata metadata;

    friend bool operator==(const VMListing&, const VMListing&) = default;
};
