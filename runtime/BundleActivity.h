#pragma once

#include <QString>
#include <QUrl>

#include <optional>

/// What a Halvern process is doing to a bundle, other than running it, while it holds the
/// bundle's lock: another process refuses with a sentence that says so, rather than calling
/// the machine running. Kept as a small file in the private runtime folder (nothing is added
/// to the bundle); a record whose process has gone counts for nothing.
namespace bundle_activity {

/// Stored in file names: do not rename.
enum class Activity { cloning, takingSnapshot, revertingToSnapshot, deletingSnapshot };

/// Says `activity` for as long as it lives. Made before the lock is taken and destroyed after
/// it is released, so that whoever finds the bundle locked finds the record too.
class Record {
public:
    Record(const QUrl& bundleURL, Activity activity);
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

private:
    QString m_path;
};

/// What another living process says it is doing to the bundle; none when nothing is recorded.
std::optional<Activity> of(const QUrl& bundleURL);

/// "“A” is being cloned. Try again when that has finished." and the like.
QString refusal(Activity activity, const QString& machineName);

/// The refusal for a bundle whose lock another process holds: what it is doing, when it said
/// so, else that the machine is running.
QString busyRefusal(const QUrl& bundleURL, const QString& machineName);

}  // namespace bundle_activity
