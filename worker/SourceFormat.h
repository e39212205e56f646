#pragma once

#include <QLatin1String>
#include <QString>

// The source formats, numbered as the window's source list orders them: the
// worker's sourceFormat holds the index of the chosen entry.
enum class SourceFormat : int {
    AppleMailMbox = 0,
    AppleMailEmlx = 1,
    ThunderBirdMbox = 2,
    PostBoxMbox = 3,
    OutlookBackup = 4,
};

// The target clients, as the window's target list names them.
inline constexpr QLatin1String AppleMailTarget("Apple Mail");
inline constexpr QLatin1String OutlookTarget("Outlook 2011");

// What each target's output folder is called after its number: an Apple
// Mail import folder or an Outlook archive package.
inline constexpr QLatin1String AppleMailFolderExtension(".mbox");
inline constexpr QLatin1String OutlookPackageExtension(".rge");

// The name of a conversion's output folder: "Main Identity_" N with the
// extension of its target.
inline QString OutputIdentityName(int identityCounter, QLatin1String extension)
{
    return QStringLiteral("Main Identity_") + QString::number(identityCounter) + extension;
}
