#pragma once

/// Reads the system's font configuration before the first window asks for a font, as
/// fontconfig's own first use would, less its pass over the configuration templates
/// (conf.avail): those are read only for tools that list them, and parsing them is a good part
/// of an application's start. Call it before the QApplication exists; where anything is
/// unusual, it leaves fontconfig to do its own first reading.
void readFontConfiguration();
