#pragma once

#include <QSettings>

namespace Platform {

// A QSettings format that reads XML property lists, the Mac's native format
// for the bundle's link settings. Top-level dictionary keys become settings
// keys (nested dictionaries as "outer/inner"); strings, numbers, booleans and
// dates keep their values. The format is read-only: writing fails.
QSettings::Format plistFormat();

} // namespace Platform
