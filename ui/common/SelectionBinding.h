#pragma once

#include <QUrl>

#include <functional>
#include <optional>

/// The main window's selection (a bundle URL), handed down so the edit sheet can move it to a
/// renamed bundle.
struct SelectionBinding {
    std::function<std::optional<QUrl>()> get;
    std::function<void(const std::optional<QUrl>&)> set;
};
