#pragma once

#include "library/Error.h"
#include "library/VMBundle.h"

#include <QStringList>

#include <cstdint>
#include <functional>

/// Duplicating a stopped machine into a new bundle: its own name and MachineIdentifier, a copy
/// of its firmware settings, and its disk (with its snapshots) copied sparsely, as a reflink
/// where the file system has them, or linked (linked clone: an overlay over the original's
/// frozen disk, made at once).
namespace machine_duplicate {

/// "Name copy", then "Name copy 2", … : the first that no name in `taken` has.
QString nameFor(const QString& name, const QStringList& taken);

/// Told the bytes copied so far and the total; returning false cancels the copy.
using Progress = std::function<bool(uint64_t done, uint64_t total)>;

/// Fills `destination` (a new, empty bundle folder) with a copy of `source` named `newName`.
/// Runs on any thread; the source must be stopped and stay so (the caller holds its lock).
/// Throws Error, the cancellation (isCancellation) included.
void copyMachine(const VMBundle& source, const VMBundle& destination, const QString& newName,
                 const Progress& progress = {});

/// Fills `destination` with a linked clone of `source` named `newName`. Main thread; takes
/// the source's lock itself. Throws Error.
void linkMachine(const VMBundle& source, const VMBundle& destination, const QString& newName);

bool isCancellation(const Error& error);

/// Copies one open file into another, keeping holes: a reflink when the file system makes
/// one, else only the data ranges. Throws Error (or the cancellation).
void copySparse(int from, int to, const QString& fileName, uint64_t& done, uint64_t total,
                const Progress& progress);

}  // namespace machine_duplicate
