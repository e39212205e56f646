#pragma once

#include "platform/PathExchange.h"

#include <QByteArray>
#include <QString>

#include <functional>

// Puts a downloaded, signed application bundle in place of the installed one.
namespace BundleInstaller {

// The running program's bundle: two folder levels above the executable's
// folder (Mailvane.app/Contents/MacOS), unless a stand-in was set.
QString RunningBundlePath();
// Tests install into a stand-in bundle; empty text restores the real one.
void SetRunningBundlePath(const QString &path);

// The file an installation writes first into each folder it makes. The
// clean-up before an installation removes only folders that hold it, under
// a name of the form the installer gives them.
extern const char WorkFolderMark[];

// Copies a folder tree to a path where nothing exists yet, keeping
// permissions, links (as links), extended attributes and times.
bool CopyTree(const QString &from, const QString &to, QString *error);

// Makes every file and folder under path (and path itself) readable and
// executable by all and writable only by its owner; links are left alone.
bool SetPermissions(const QString &path, QString *error);

// Whether updates can be verified against the bundle at bundlePath: it is
// signed, and its signature names its identifier and version. *error says
// why not.
bool CanVerifyUpdates(const QString &bundlePath, QString *error);

// Installs the bundle "Mailvane.app" of the package at "Mailvane.app" beside
// bundlePath. Its signature is read from the package and checked against the
// signer of the bundle at bundlePath before anything is written; then only
// the entries it lists, none larger than listed, are unpacked into a folder
// of this installation's own in the download folder. The new bundle must name
// the installed one's identifier and, as its version, offeredVersion, newer
// than the installed one's; that version goes to *installedVersion. It is
// copied beside the old one into another folder of its own, verified there
// and swapped in by renaming, so the installed bundle stays as it was until
// the new one is complete. The swap holds a lock on the bundle's folder that
// every installation honours, and refuses the update when the bundle it
// would replace, installed meanwhile by another copy of the program, is not
// older. Before it begins, the installation removes what killed ones left in
// the download folder and beside the bundle, and nothing else; the package
// and everything unpacked are removed whatever the outcome.
bool InstallPackage(const QString &packagePath, const QString &downloadFolder, const QString &bundlePath,
                    const QString &offeredVersion, QString *installedVersion, QString *error);

// The calls by which the new bundle takes the installed one's place. Tests
// set their own to force the two-rename fallback and its failures; a value
// with empty members restores the system's.
struct SwapCalls
{
    std::function<Platform::ExchangeResult(const QByteArray &, const QByteArray &, int *)> exchange;
    // 0, or an errno value.
    std::function<int(const QByteArray &from, const QByteArray &to)> rename;
    // How long the swap waits for the lock on the bundle's folder while
    // something else holds it (0: a minute).
    int lockWaitMs = 0;
};
void SetSwapCalls(const SwapCalls &calls);

} // namespace BundleInstaller
