#pragma once

#include <QSettings>

namespace Platform {

// A QSettings format that reads XML property lists, the Mac's native format
// for the bundle's link settings. Top-level dictionary keys become settings
// keys (nested dictionaries as "outer/inner"); strings, numbers, booleans and
// dates keep their values. The format is read-only: writing fails.
QSettings::Format plistFormat();

// Reads a property list as that format does, without QSettings' cache of
// files: for a file that may change between two reads in one second.
bool readPlist(QIODevice &device, QSettings::SettingsMap &map);

} // namespace Platform
