#pragma once

#include "VMBundle.h"
#include "VMMetadata.h"

/// One machine as the library knows it; identified by bundle.url.
struct VMListing {
    VMBundle bundle;
    VMMetadata metadata;

    const QUrl& id() const { return bundle.url; }

    friend bool operator==(const VMListing&, const VMListing&) = default;
};
