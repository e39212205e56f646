#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

namespace Platform {

// Gestalt selectors of the Mac's system version: 'sysv' answers the version
// as BCD digits (0x1068 for 10.6.8), 'sys3' its third number.
constexpr quint32 SystemVersionSelector = 0x73797376;
constexpr quint32 SystemVersionBugFixSelector = 0x73797333;

// Answers a system-version selector from the running system as Gestalt does:
// true with *response set, or false when the system cannot give it (any
// system but a Mac).
bool gestalt(quint32 selector, qint32 *response);

// Lets tests stand in for the running system's answers; an empty function
// brings the system back.
using GestaltAnswer = std::function<bool(quint32 selector, qint32 *response)>;
void setGestaltAnswer(GestaltAnswer answer);

// The running system's name and version as its release information states
// them (NAME and VERSION_ID of os-release, VERSION when it has no
// VERSION_ID). As os-release(5) has it, a system that says nothing about
// itself is "Linux" without a version.
struct SystemRelease
{
    QString name;
    QString version;
};
SystemRelease systemRelease();

// Reads one os-release file; one that cannot be read counts as empty.
SystemRelease readSystemRelease(const QString &path);

} // namespace Platform
