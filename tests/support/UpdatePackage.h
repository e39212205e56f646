#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Builds application bundles, signs them with the real sign-bundle tool and
// packs them into ZIP archives, for tests of the update installation.
namespace UpdatePackage {

// The identifier of the test bundles, as the real bundle's Info.plist has it.
extern const QByteArray Identifier;

// A small bundle: an executable, Info.plist naming the identifier and
// version, a resource holding the marker, and a link inside the bundle
// (Contents/Current -> MacOS).
bool makeBundle(const QString &path, const QByteArray &marker, const QByteArray &version = "1.0.0.0",
                const QByteArray &identifier = Identifier);
// Runs sign-bundle on the bundle; its exit status and what it wrote to stderr.
int signWithTool(const QString &keyFile, const QString &bundlePath, QByteArray *errorOutput);
QByteArray marker(const QString &bundlePath);

// Runs sign-bundle; false (with its output in a warning) when it fails.
bool newKey(const QString &keyFile);
bool sign(const QString &keyFile, const QString &bundlePath);
// Signs the bundle as it is with the key, without the checks of sign-bundle,
// for packages that only a hostile signer would make.
bool signAsIs(const QString &keyFile, const QString &bundlePath);

struct Entry
{
    enum Kind { File, Folder, Link };
    QByteArray name; // as stored, folders ending in "/"
    QByteArray data; // a link's target
    Kind kind = File;
    quint32 mode = 0644;
};

// The entries of a folder tree under a name prefix ("Mailvane.app").
QList<Entry> entriesOf(const QString &folder, const QByteArray &prefix);
bool writeZip(const QString &zipPath, const QList<Entry> &entries);
// The same with every entry stored as it is, written without libzip: fast
// for archives of hundreds of thousands of entries, which then end in the
// ZIP64 records.
bool writeStoredZip(const QString &zipPath, const QList<Entry> &entries);

// An archive that holds nothing but its directory: `records` central records,
// each naming namePrefix and its number with a "/" (a folder), or nothing
// when namePrefix is empty, and carrying extraSize bytes of empty extra
// fields, which stay holes in the file. The end records (with the ZIP64 ones
// past 65535 records) tell claimedRecords, or the true number when it is -1.
struct DirectoryShape
{
    quint64 records = 0;
    QByteArray namePrefix;
    quint16 extraSize = 0;
    qint64 claimedRecords = -1;
};
bool writeDirectoryOnly(const QString &zipPath, const DirectoryShape &shape);

// Makes every entry of the archive claim `size` bytes once unpacked, in its
// central record and its local header alike; the data and checksums stay.
bool declareSize(const QString &zipPath, quint32 size);

} // namespace UpdatePackage
