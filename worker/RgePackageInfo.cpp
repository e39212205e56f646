/*
 * Writes the fixed files that make a folder an Outlook archive package (Contents/PkgInfo,
 * Contents/Info.plist and Archive.xml) and gives their exact bytes by relative path.
 * HoldsOnlyScaffolding uses RgePackageInfoText to treat a file that holds these bytes, or a start
 * of them, as left by the conversion and not as mail.
 */
#include "worker/QMessageSavingThread.h"

#include "worker/FileOperations.h"
#include "worker/MailboxFile.h"

namespace {

const char PkgInfo[] = "rge OPIM";

// The shared start of both property lists; it is undefined right after them, so no other text uses
// it.
#define PLIST_HEAD                                                                                                     \
    "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n"                                                                     \
    "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.1//EN\" "                                                 \
    "\"http://www.apple.com/DTDs/PropertyList-1.1.dtd\">\n"                                                            \
    "<plist version=\"1.1\">\n"                                                                                        \
    "<dict>\n"

const char InfoPlist[] = PLIST_HEAD "\t<key>CFBundleDevelopmentRegion</key>\n"
                                    "\t<string>English</string>\n"
                                    "\t<key>CFBundleInfoDictionaryVersion</key>\n"
                                    "\t<string>6.0</string>\n"
                                    "\t<key>CFBundlePackageType</key>\n"
                                    "\t<string>rge </string>\n"
                                    "\t<key>CFBundleSignature</key>\n"
                                    "\t<string>OPIM</string>\n"
                                    "</dict>\n"
                                    "</plist>\n";

const char ArchiveXml[] = PLIST_HEAD "\t<key>Type</key>\n"
                                     "\t<string>All</string>\n"
                                     "\t<key>Version</key>\n"
                                     "\t<integer>1</integer>\n"
                                     "</dict>\n"
                                     "</plist>\n";

#undef PLIST_HEAD

// Appends to the file as the package format expects; an unwritable file is
// skipped so the ones after it are still written.
bool appendFile(const QString &path, const char *text, size_t length, QString *failure)
{
    MailboxFile file(path);
    if (file.open())
        file.write(text, qint64(length));
    // Success depends on close alone; only the first failure of a run reaches *failure, and later
    // ones leave it as it is.
    if (file.close())
        return true;
    if (failure && failure->isEmpty())
        *failure = file.errorSentence();
    return false;
}

} // namespace

QByteArray QMessageSavingThread::RgePackageInfoText(const QString &relativePath)
{
    // The lengths leave out each array's closing NUL, as WriteRgePackageInfo does, so a file's
    // bytes compare equal to these.
    if (relativePath == QLatin1String("Contents/PkgInfo"))
        return QByteArray(PkgInfo, sizeof PkgInfo - 1);
    if (relativePath == QLatin1String("Contents/Info.plist"))
        return QByteArray(InfoPlist, sizeof InfoPlist - 1);
    if (relativePath == QLatin1String("Archive.xml"))
        return QByteArray(ArchiveXml, sizeof ArchiveXml - 1);
    // A null array, not an empty one, tells callers the path is not a package file.
    return QByteArray();
}

bool QMessageSavingThread::WriteRgePackageInfo(QString packagePath, QString *failure)
{
    // The caller makes the Contents folder; a link in its place is taken
    // away, not followed, and its files are then missing as without it.
    QString linkFailure;
    const bool contentsInside = RemoveLinksBelow(packagePath, QStringLiteral("Contents"), &linkFailure);
    // As in appendFile, this failure is kept only when *failure holds none yet.
    if (!contentsInside && failure && failure->isEmpty())
        *failure = linkFailure;
    packagePath += QLatin1Char('/');
    // Uses &= and not &&, so every file is still tried after one fails, and Archive.xml is written
    // even when the Contents files are skipped.
    bool ok = contentsInside;
    if (contentsInside) {
        ok &= appendFile(packagePath + QStringLiteral("Contents/PkgInfo"), PkgInfo, sizeof PkgInfo - 1, failure);
        ok &= appendFile(packagePath + QStringLiteral("Contents/Info.plist"), InfoPlist, sizeof InfoPlist - 1, failure);
    }
    ok &= appendFile(packagePath + QStringLiteral("Archive.xml"), ArchiveXml, sizeof ArchiveXml - 1, failure);
    return ok;
}
