#pragma once

#include <QString>
#include <QStringView>

#include <compare>
#include <optional>
#include <vector>

/// A version as feeds and builds write it: non-negative whole numbers joined by dots ("1.10.2").
/// Versions compare component by component as numbers, so "1.10" is newer than "1.9", and
/// missing components count as zero, so "1.0" equals "1".
class AppcastVersion {
public:
    /// None when the text is not such a version (letters, empty components, signs, a component
    /// too large for 64 bits). Surrounding white space is ignored.
    static std::optional<AppcastVersion> parse(QStringView text);

    const QString& text() const { return m_text; }

    friend std::strong_ordering operator<=>(const AppcastVersion& a, const AppcastVersion& b);
    friend bool operator==(const AppcastVersion& a, const AppcastVersion& b) {
        return (a <=> b) == 0;
    }

private:
    QString m_text;
    std::vector<unsigned long long> m_components;
};
