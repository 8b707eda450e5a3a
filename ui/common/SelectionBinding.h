#pragma once

#include <QUrl>

#include <functional>
#include <optional>

/// Moves the main window's selection (a bundle URL); handed down so the edit sheet can make it
/// follow a renamed bundle.
struct SelectionBinding {
    std::function<void(const std::optional<QUrl>&)> set;
};
