/*
 * Parses dotted numbers into components for comparing and keeps the trimmed text for display, so
 * "1.0" and "1" are equal yet print differently.
 */
#include "AppcastVersion.h"

#include <QList>

#include <algorithm>

std::optional<AppcastVersion> AppcastVersion::parse(QStringView text) {
    const QStringView trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;

    AppcastVersion version;
    for (QStringView component : trimmed.split(u'.')) {
        // split keeps empty parts, so "1..2" and "1." fail here. Only the digits 0 to 9 pass,
        // which leaves overflow for the conversion's ok flag to report.
        const bool digitsOnly =
            !component.isEmpty() && std::all_of(component.begin(), component.end(),
                                                [](QChar c) { return c >= u'0' && c <= u'9'; });
        if (!digitsOnly) return std::nullopt;
        bool ok = false;
        const unsigned long long value = component.toULongLong(&ok);
        if (!ok) return std::nullopt;
        version.m_components.push_back(value);
    }
    version.m_text = trimmed.toString();
    return version;
}

std::strong_ordering operator<=>(const AppcastVersion& a, const AppcastVersion& b) {
    const size_t length = std::max(a.m_components.size(), b.m_components.size());
    for (size_t i = 0; i < length; ++i) {
        // For "2.0.1" against "2" the third pair is 1 and 0, so the first is greater.
        const unsigned long long left = i < a.m_components.size() ? a.m_components[i] : 0;
        const unsigned long long right = i < b.m_components.size() ? b.m_components[i] : 0;
        if (left != right) return left <=> right;
    }
    return std::strong_ordering::equal;
}
