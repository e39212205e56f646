/*
 * Builds test update packages: a small bundle tree on disk, its signature made through the
 * sign-bundle tool or directly with libsodium, and ZIP archives of its entries. entriesOf turns a
 * folder into Entry values, which writeZip packs with libzip and writeStoredZip packs byte by
 * byte. writeDirectoryOnly and declareSize make archives whose directory or declared sizes do not
 * match what they hold. The archives written by hand share the little-endian helpers, the CRC-32
 * and endRecords.
 */
#include "support/UpdatePackage.h"

#include "support/TestFiles.h"
#include "update/BundleSignature.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtDebug>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace UpdatePackage {

namespace {

int runTool(const QStringList &arguments, QByteArray *errorOutput)
{
    QProcess tool;
    tool.start(TestSupport::toolsDir() + QStringLiteral("/sign-bundle"), arguments);
    // A tool that cannot start, never ends or crashes gives -1 and leaves errorOutput untouched;
    // otherwise its exit code is returned.
    if (!tool.waitForFinished(-1) || tool.exitStatus() != QProcess::NormalExit)
        return -1;
    *errorOutput = tool.readAllStandardError();
    return tool.exitCode();
}

bool runTool(const QStringList &arguments)
{
    QByteArray errorOutput;
    // Any nonzero result, including -1, logs the arguments and stderr and gives false.
    if (runTool(arguments, &errorOutput) != 0) {
        qWarning() << "sign-bundle" << arguments << errorOutput;
        return false;
    }
    return true;
}

quint32 le32(const QByteArray &bytes, qsizetype at)
{
    quint32 value = 0;
    // Takes four bytes with the least significant first, starting from the top one: bytes 01 02 03
    // 04 give 0x04030201.
    for (int i = 3; i >= 0; --i)
        value = value << 8 | quint8(bytes.at(at + i));
    return value;
}

quint16 le16(const QByteArray &bytes, qsizetype at)
{
    // Two bytes, the first one low: bytes 34 12 give 0x1234.
    return quint16(quint8(bytes.at(at)) | quint8(bytes.at(at + 1)) << 8);
}

void putLe32(QByteArray *bytes, qsizetype at, quint32 value)
{
    // Overwrites in place, so the array must already reach at + 4.
    for (int i = 0; i < 4; ++i)
        (*bytes)[at + i] = char(value >> (8 * i));
}

void appendLe(QByteArray *bytes, quint64 value, int size)
{
    // Appends the low size bytes of value, lowest first, and drops the rest: appendLe(x, 0x12345,
    // 2) appends 45 23.
    for (int i = 0; i < size; ++i)
        bytes->append(char(value >> (8 * i)));
}

// What the local header and the central record of a stored entry share:
// version 2.0 needed, no flags, stored, no time, its checksum and sizes.
void appendEntryFields(QByteArray *bytes, const Entry &entry, quint32 crc)
{
    appendLe(bytes, 20, 2);
    appendLe(bytes, 0, 2);
    appendLe(bytes, 0, 2);
    appendLe(bytes, 0, 4);
    appendLe(bytes, crc, 4);
    // The compressed and unpacked sizes are equal because the data is stored as it is; appendLe
    // cuts the sizes to four bytes and the name length to two.
    appendLe(bytes, quint64(entry.data.size()), 4);
    appendLe(bytes, quint64(entry.data.size()), 4);
    appendLe(bytes, quint64(entry.name.size()), 2);
    appendLe(bytes, 0, 2);
}

quint32 crc32Of(const QByteArray &data)
{
    // The reflected CRC-32 that ZIP uses, one bit at a time: 0u - (crc & 1) is all ones only when
    // the low bit is set, so the polynomial is XORed in just then.
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : data) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    // The final complement undoes the all-ones start, so an empty array gives 0.
    return ~crc;
}

// The end of an archive whose directory of `count` records takes `size`
// bytes from `offset` on: the ZIP64 end record and its locator where the
// count needs them, then the end record.
QByteArray endRecords(quint64 count, quint64 size, quint64 offset)
{
    QByteArray end;
    // The ZIP64 records are added only past 65535 records, the most that the two-byte counts hold:
    // 70000 records take this path and 65535 do not.
    const bool zip64 = count > 0xFFFF;
    if (zip64) {
        appendLe(&end, 0x06064b50, 4);
        // 44 is the length of the ZIP64 end record after this field; 45 is version 4.5, both as
        // made by and as needed.
        appendLe(&end, 44, 8);
        appendLe(&end, 45, 2);
        appendLe(&end, 45, 2);
        appendLe(&end, 0, 4);
        appendLe(&end, 0, 4);
        appendLe(&end, count, 8);
        appendLe(&end, count, 8);
        appendLe(&end, size, 8);
        appendLe(&end, offset, 8);
        // The locator comes right after, and the ZIP64 end record stands at offset + size,
        // directly after the directory; the archive has one disk.
        appendLe(&end, 0x07064b50, 4);
        appendLe(&end, 0, 4);
        appendLe(&end, offset + size, 8);
        appendLe(&end, 1, 4);
    }
    appendLe(&end, 0x06054b50, 4);
    appendLe(&end, 0, 2);
    appendLe(&end, 0, 2);
    // With ZIP64 the short counts read 0xFFFF, which sends readers to the ZIP64 record.
    appendLe(&end, zip64 ? 0xFFFF : count, 2);
    appendLe(&end, zip64 ? 0xFFFF : count, 2);
    appendLe(&end, size, 4);
    appendLe(&end, offset, 4);
    appendLe(&end, 0, 2);
    return end;
}

} // namespace

bool declareSize(const QString &zipPath, quint32 size)
{
    QByteArray zip = TestSupport::readFile(zipPath);
    // The last end-record signature in the file is taken as the end record; an archive without one
    // is left unchanged.
    const qsizetype end = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (end < 0)
        return false;
    // In the end record the entry count sits at byte 10 and the directory offset at byte 16.
    const quint16 count = le16(zip, end + 10);
    qsizetype record = qsizetype(le32(zip, end + 16));
    for (quint16 i = 0; i < count; ++i) {
        // A record without the central signature stops the walk with false, and nothing is written
        // back.
        if (le32(zip, record) != 0x02014b50)
            return false;
        // Byte 24 of a central record holds the unpacked size, and byte 42 the offset of the local
        // header, whose unpacked size is at byte 22.
        putLe32(&zip, record + 24, size);
        putLe32(&zip, qsizetype(le32(zip, record + 42)) + 22, size);
        // A central record is 46 bytes plus its name, extra and comment lengths, found at 28, 30
        // and 32: a 20-byte name with no extra field or comment puts the next record 66 bytes on.
        record += 46 + le16(zip, record + 28) + le16(zip, record + 30) + le16(zip, record + 32);
    }
    return TestSupport::writeFile(zipPath, zip);
}

const QByteArray Identifier = "com.example.mailvane";

bool makeBundle(const QString &path, const QByteArray &marker, const QByteArray &version, const QByteArray &identifier)
{
    const QString contents = path + QStringLiteral("/Contents");
    if (!QDir().mkpath(contents + QStringLiteral("/MacOS")) || !QDir().mkpath(contents + QStringLiteral("/Resources")))
        return false;
    const QString executable = contents + QStringLiteral("/MacOS/Mailvane");
    // The steps run in order and stop at the first failure, leaving whatever was already made; the
    // executable only echoes the marker, so a test can tell which bundle ran.
    return TestSupport::writeFile(executable, "#!/bin/sh\necho " + marker + "\n")
        && QFile::setPermissions(executable, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)
        && TestSupport::writeFile(contents + QStringLiteral("/Info.plist"),
                                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                  "\t<key>CFBundleIdentifier</key>\n\t<string>"
                                      + identifier
                                      + "</string>\n"
                                        "\t<key>CFBundleVersion</key>\n\t<string>"
                                      + version
                                      + "</string>\n"
                                        "</dict>\n</plist>\n")
        && TestSupport::writeFile(contents + QStringLiteral("/Resources/marker.txt"), marker)
        && QFile::link(QStringLiteral("MacOS"), contents + QStringLiteral("/Current"));
}

QByteArray marker(const QString &bundlePath)
{
    return TestSupport::readFile(bundlePath + QStringLiteral("/Contents/Resources/marker.txt"));
}

bool newKey(const QString &keyFile)
{
    return runTool({ QStringLiteral("--new-key"), keyFile });
}

bool sign(const QString &keyFile, const QString &bundlePath)
{
    return runTool({ keyFile, bundlePath });
}

bool signAsIs(const QString &keyFile, const QString &bundlePath)
{
    // The key file holds the seed in hex; whitespace around it is trimmed first.
    const QByteArray seed = QByteArray::fromHex(TestSupport::readFile(keyFile).trimmed());
    QString error;
    const QByteArray manifest =
        BundleSignature::BuildManifest(bundlePath, BundleSignature::PublicKeyOfSeed(seed), &error);
    // Nothing is written unless the manifest was built, the seed has the expected size and
    // libsodium has started.
    if (manifest.isEmpty() || seed.size() != BundleSignature::SeedSize || sodium_init() < 0) {
        qWarning() << "cannot sign" << bundlePath << error;
        return false;
    }
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // The key pair comes from the seed, so the same key file always gives the same signer; the
    // detached signature covers the manifest bytes exactly as built.
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char *>(seed.constData()));
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(manifest.constData()), quint64(manifest.size()), sk);
    const QString folder = bundlePath + QStringLiteral("/Contents/_CodeSignature");
    // The manifest and its signature go under Contents/_CodeSignature, which is made when needed.
    return QDir().mkpath(folder) && TestSupport::writeFile(folder + QStringLiteral("/Manifest"), manifest)
        && TestSupport::writeFile(folder + QStringLiteral("/Signature"), signature);
}

int signWithTool(const QString &keyFile, const QString &bundlePath, QByteArray *errorOutput)
{
    return runTool({ keyFile, bundlePath }, errorOutput);
}

QList<Entry> entriesOf(const QString &folder, const QByteArray &prefix)
{
    QList<Entry> entries;
    // The prefix folder itself comes first, with mode 0755; the rest follow in QDirIterator order,
    // which is not sorted.
    entries.append({ prefix + '/', QByteArray(), Entry::Folder, 0755 });
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QByteArray name = prefix + '/' + QDir(folder).relativeFilePath(path).toUtf8();
        struct stat st;
        // lstat does not follow links, so a link is kept as a link; a path that lstat cannot read
        // is skipped.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        Entry entry;
        // Only the permission, setuid, setgid and sticky bits stay in mode; the file type goes
        // into kind.
        entry.mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) {
            entry.kind = Entry::Link;
            entry.name = name;
            QByteArray target(4096, '\0');
            const ssize_t length =
                ::readlink(QFile::encodeName(path).constData(), target.data(), size_t(target.size()));
            // The target is read into 4096 bytes at most; a failed readlink leaves it empty.
            entry.data = target.left(length < 0 ? 0 : length);
        } else if (S_ISDIR(st.st_mode)) {
            entry.kind = Entry::Folder;
            // Folder names end in a slash, the form that Entry::name expects.
            entry.name = name + '/';
        } else {
            entry.name = name;
            entry.data = TestSupport::readFile(path);
        }
        entries.append(entry);
    }
    return entries;
}

bool writeZip(const QString &zipPath, const QList<Entry> &entries)
{
    int error = 0;
    zip_t *zip = zip_open(QFile::encodeName(zipPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip)
        return false;
    for (const Entry &entry : entries) {
        zip_int64_t index = -1;
        if (entry.kind == Entry::Folder) {
            // ZIP_FL_ENC_RAW stores names as the given bytes, without any encoding conversion.
            index = zip_dir_add(zip, entry.name.constData(), ZIP_FL_ENC_RAW);
        } else {
            // libzip reads the bytes at zip_close; the entries outlive it.
            zip_source_t *source = zip_source_buffer(zip, entry.data.constData(), zip_uint64_t(entry.data.size()), 0);
            if (source) {
                index = zip_file_add(zip, entry.name.constData(), source, ZIP_FL_ENC_RAW);
                // A source that the archive did not take is still the caller's to free.
                if (index < 0)
                    zip_source_free(source);
            }
        }
        // Example: a file with mode 0644 gets (S_IFREG | 0644) << 16 = 0x81A40000, which puts the
        // Unix mode in the upper half of the external attributes; a link holds its target as data.
        const quint32 type = entry.kind == Entry::Link ? S_IFLNK : entry.kind == Entry::Folder ? S_IFDIR : S_IFREG;
        if (index < 0
            || zip_file_set_external_attributes(zip, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, (type | entry.mode) << 16)
                != 0) {
            qWarning() << "zip entry" << entry.name << zip_strerror(zip);
            // zip_discard closes the archive without writing, so the file on disk is not
            // rewritten.
            zip_discard(zip);
            return false;
        }
    }
    return zip_close(zip) == 0;
}

bool writeStoredZip(const QString &zipPath, const QList<Entry> &entries)
{
    QByteArray zip;
    QByteArray directory;
    for (const Entry &entry : entries) {
        const quint32 type = entry.kind == Entry::Link ? S_IFLNK : entry.kind == Entry::Folder ? S_IFDIR : S_IFREG;
        const quint32 crc = crc32Of(entry.data);
        // Each local header's offset is the archive size before it, because headers and data are
        // laid end to end.
        const quint64 offset = quint64(zip.size());
        appendLe(&zip, 0x04034b50, 4);
        appendEntryFields(&zip, entry, crc);
        zip += entry.name + entry.data;
        // The central record: made on Unix, with the mode in the external attributes.
        appendLe(&directory, 0x02014b50, 4);
        // 3 << 8 | 20 gives 0x0314: Unix in the high byte and version 2.0 in the low one.
        appendLe(&directory, 3 << 8 | 20, 2);
        appendEntryFields(&directory, entry, crc);
        // Comment length, disk number and internal attributes are all zero.
        appendLe(&directory, 0, 2);
        appendLe(&directory, 0, 2);
        appendLe(&directory, 0, 2);
        appendLe(&directory, quint64(type | entry.mode) << 16, 4);
        appendLe(&directory, offset, 4);
        directory += entry.name;
    }
    // The directory follows the last entry's data; its start and size go into the end records.
    const quint64 directoryOffset = quint64(zip.size());
    zip += directory;
    zip += endRecords(quint64(entries.size()), quint64(directory.size()), directoryOffset);
    return TestSupport::writeFile(zipPath, zip);
}

bool writeDirectoryOnly(const QString &zipPath, const DirectoryShape &shape)
{
    QFile zip(zipPath);
    if (!zip.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray records;
    quint64 size = 0;
    for (quint64 i = 0; i < shape.records; ++i) {
        // Example: namePrefix d at record 12 gives the name d12/; an empty prefix gives records
        // with no name.
        const QByteArray name =
            shape.namePrefix.isEmpty() ? QByteArray() : shape.namePrefix + QByteArray::number(i) + '/';
        appendLe(&records, 0x02014b50, 4);
        appendLe(&records, 3 << 8 | 20, 2);
        appendLe(&records, 20, 2);
        // No flags, stored, no time, no checksum, no sizes.
        for (int field = 0; field < 5; ++field)
            appendLe(&records, 0, 4);
        appendLe(&records, quint64(name.size()), 2);
        appendLe(&records, shape.extraSize, 2);
        // No comment, the first disk, no internal attributes.
        appendLe(&records, 0, 6);
        appendLe(&records, quint64(S_IFDIR | 0755) << 16, 4);
        // Its local header would stand at the start; none does.
        appendLe(&records, 0, 4);
        records += name;
        // size counts each record's 46 fixed bytes, its name and its extra bytes: d12/ with
        // extraSize 8 adds 58.
        size += quint64(records.size()) + shape.extraSize;
        // An empty extra field is four zero bytes: the holes read as such.
        if (zip.write(records) != records.size() || !zip.seek(zip.pos() + shape.extraSize))
            return false;
        records.clear();
    }
    // Example: 3 records with claimedRecords 70000 give end records that claim 70000, ZIP64 ones
    // included.
    const quint64 claimed = shape.claimedRecords < 0 ? shape.records : quint64(shape.claimedRecords);
    // The directory starts at offset 0 because no local headers or data come before it.
    const QByteArray end = endRecords(claimed, size, 0);
    return zip.write(end) == end.size() && zip.flush();
}

} // namespace UpdatePackage
