/*
 * Builds, writes and checks the signatures of application bundles. Signing walks the bundle into a
 * map of "dir", "file" and "link" lines sorted by encoded path, puts a header, a signer line and
 * the Info.plist identity before them, signs the bytes with the Ed25519 key made from the seed,
 * and puts Manifest and Signature in place by renaming temporary files. Checking reads both files
 * once, and signerOf validates the four head lines and the detached signature. VerifyBundle then
 * rebuilds the manifest from disk and compares bytes, while CheckManifest turns the entry lines
 * into the table of kinds and sizes that RefusedEntry consults before an update is unpacked.
 */
#include "update/BundleSignature.h"

#include "platform/PlistSettings.h"
#include "update/VersionText.h"
#include "worker/FileOperations.h"

#include <QFile>
#include <QList>
#include <QMap>
#include <QSettings>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BundleSignature {

// Both are relative to the bundle; listEntries skips exactly these two, so a manifest never lists
// itself or its signature, and signing followed by verifying yields the same bytes.
const QByteArray ManifestName = "Contents/_CodeSignature/Manifest";
const QByteArray SignatureName = "Contents/_CodeSignature/Signature";

namespace {

// readSignedManifest uses SignatureSize as the largest signature file it reads, so it must equal
// the length the library verifies.
static_assert(SignatureSize == crypto_sign_BYTES, "a signature file holds one detached signature");

// signerOf compares the first line byte for byte, so a manifest with any other header is reported
// as damaged.
const QByteArray ManifestHeader = "Mailvane bundle manifest 2\n";
// It gets no "dir" line, but listEntries still descends into it, so any file in it other than
// Manifest and Signature is listed and signed.
const QByteArray SignatureFolder = "Contents/_CodeSignature";
const QByteArray InfoPlistName = "Contents/Info.plist";

// sodium_init returns 0 the first time, 1 once already started and -1 on failure, so repeated
// calls from every entry point are accepted.
bool initSodium()
{
    return sodium_init() >= 0;
}

QString displayPath(const QByteArray &path)
{
    return QFile::decodeName(path);
}

// Every byte but unreserved characters and '/' becomes %XX, so spaces and line ends in names
// cannot split the space-separated fields or the lines; "a b/c" becomes "a%20b/c".
QByteArray encoded(const QByteArray &bytes)
{
    return bytes.toPercentEncoding("/");
}

// Streams the file in 1 MiB pieces into SHA-256, giving lowercase hex and the count of bytes
// actually read, not the size from stat. O_NOFOLLOW makes the open fail if the name has become a
// link since listEntries examined it.
bool hashFile(const QByteArray &path, QByteArray *hexDigest, qint64 *size, QString *error)
{
    const FileDescriptor file(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isOpen()) {
        *error = FailureSentence("read", displayPath(path), errno);
        return false;
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        qint64 got = 0;
        if (const int reason = ReadAll(file.get(), buffer.data(), buffer.size(), &got)) {
            *error = FailureSentence("read", displayPath(path), reason);
            return false;
        }
        // A read of zero bytes ends the loop; any nonzero reason from ReadAll is a failure.
        if (got == 0)
            break;
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char *>(buffer.constData()), quint64(got));
        total += got;
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    *hexDigest = QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex();
    *size = total;
    return true;
}

// One line per entry under the bundle, keyed by the entry's encoded path; the
// links go to *links, path to target.
bool listEntries(const QByteArray &root, const QByteArray &relative, QMap<QByteArray, QByteArray> *lines,
                 QMap<QByteArray, QByteArray> *links, QString *error)
{
    // An empty relative path stands for the bundle's own folder, which is where the walk starts.
    const QByteArray folder = relative.isEmpty() ? root : root + '/' + relative;
    QList<QByteArray> names;
    if (!ListFolderNames(folder, &names)) {
        *error = FailureSentence("read", displayPath(folder), errno);
        return false;
    }

    for (const QByteArray &name : std::as_const(names)) {
        const QByteArray rel = relative.isEmpty() ? name : relative + '/' + name;
        if (rel == ManifestName || rel == SignatureName)
            continue;
        const QByteArray path = root + '/' + rel;
        struct stat st;
        if (::lstat(path.constData(), &st) != 0) {
            *error = FailureSentence("read", displayPath(path), errno);
            return false;
        }
        // The map orders lines by their encoded path, so the manifest does not depend on the order
        // the folder listing returns names.
        const QByteArray key = encoded(rel);
        if (S_ISDIR(st.st_mode)) {
            // SignBundle may create the signature folder after the manifest is built, so giving it
            // a line would make the manifest differ from the bundle it signs.
            if (rel != SignatureFolder)
                lines->insert(key, "dir " + key + '\n');
            if (!listEntries(root, rel, lines, links, error))
                return false;
        } else if (S_ISREG(st.st_mode)) {
            QByteArray digest;
            qint64 size = 0;
            if (!hashFile(path, &digest, &size, error))
                return false;
            // For example, "file Contents/Info.plist 1234 " followed by 64 hex digits and a line
            // end.
            lines->insert(key, "file " + key + ' ' + QByteArray::number(size) + ' ' + digest + '\n');
        } else if (S_ISLNK(st.st_mode)) {
            QByteArray target(PATH_MAX, Qt::Uninitialized);
            // readlink does not add a terminating zero; it returns the byte count, which the next
            // line keeps.
            const ssize_t length = ::readlink(path.constData(), target.data(), size_t(target.size()));
            if (length < 0) {
                *error = FailureSentence("read", displayPath(path), errno);
                return false;
            }
            target.truncate(length);
            lines->insert(key, "link " + key + ' ' + encoded(target) + '\n');
            // Keyed by the raw relative path, not the encoded one, because linksStayInside builds
            // file system paths from it.
            links->insert(rel, target);
        } else {
            *error = QStringLiteral("The bundle holds %1, which is neither a file, a folder nor a link.")
                         .arg(displayPath(path));
            return false;
        }
    }
    return true;
}

// The size is checked before anything is read, so the limit bounds the memory used. The manifest
// and the signature are both read through here, and the text calls either of them a signature
// file.
bool readSmallFile(const QString &path, qint64 limit, QByteArray *bytes, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Could not read %1: %2").arg(path, file.errorString());
        return false;
    }
    if (file.size() > limit) {
        *error = QStringLiteral("%1 is too large to be a signature file.").arg(path);
        return false;
    }
    *bytes = file.readAll();
    return true;
}

// Puts a new file with the bytes in place of whatever stands at the name in
// the folder: a link there is replaced, never written through.
bool replaceFile(int folder, const QString &folderPath, const QByteArray &name, const QByteArray &bytes, QString *error)
{
    const QString path = folderPath + QLatin1Char('/') + QFile::decodeName(name);
    // Six random bytes give twelve hex digits after ".Manifest-" or ".Signature-"; O_EXCL makes
    // creation fail instead of reusing anything already at that name.
    unsigned char random[6];
    randombytes_buf(random, sizeof random);
    const QByteArray temporary =
        '.' + name + '-' + QByteArray(reinterpret_cast<const char *>(random), sizeof random).toHex();
    FileDescriptor file(
        ::openat(folder, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.isOpen()) {
        *error = FailureSentence("create", folderPath + QLatin1Char('/') + QFile::decodeName(temporary), errno);
        return false;
    }
    int reason = WriteAll(file.get(), bytes.constData(), bytes.size());
    if (!file.close() && reason == 0)
        reason = errno;
    // renameat replaces whatever stands at the name, a link included, in one step within the
    // folder, so readers see either the old file or the complete new one.
    if (reason == 0 && ::renameat(folder, temporary.constData(), folder, name.constData()) != 0)
        reason = errno;
    // The first failure's errno is the one reported, and the temporary file is removed so that no
    // partial file remains beside the real one.
    if (reason != 0) {
        ::unlinkat(folder, temporary.constData(), 0);
        *error = FailureSentence("write", path, reason);
        return false;
    }
    return true;
}

// Opens the folder name in the folder at, which must be a folder itself and
// not a link to one: what sign-bundle writes stays inside the bundle.
FileDescriptor openOwnFolder(int at, const QString &path, const char *name, QString *error)
{
    // With O_NOFOLLOW a link makes the open fail with ELOOP or ENOTDIR, and so does a file that is
    // not a folder; fstatat then tells the two apart for the message.
    FileDescriptor folder(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.isOpen())
        return folder;
    const int reason = errno;
    struct stat st;
    if ((reason == ELOOP || reason == ENOTDIR) && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        *error = QStringLiteral("The signature is not written, as %1 is %2.")
                     .arg(path, S_ISLNK(st.st_mode) ? QStringLiteral("a link") : QStringLiteral("not a folder"));
    else
        *error = FailureSentence("open", path, reason);
    // On failure the returned descriptor is closed, and callers test isOpen before using it.
    return folder;
}

// Writes Contents/_CodeSignature/Manifest and Signature, making the folder
// where it is missing.
bool writeSignatureFiles(const QString &bundlePath, const QByteArray &manifest, const QByteArray &signature,
                         QString *error)
{
    // Only the bundle path itself is opened following links; Contents and _CodeSignature below it
    // are opened through openOwnFolder.
    const FileDescriptor bundle(::open(QFile::encodeName(bundlePath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!bundle.isOpen()) {
        *error = FailureSentence("open", bundlePath, errno);
        return false;
    }
    const QString contentsPath = bundlePath + QStringLiteral("/Contents");
    const QString folderPath = bundlePath + QLatin1Char('/') + QString::fromLatin1(SignatureFolder);
    const FileDescriptor contents = openOwnFolder(bundle.get(), contentsPath, "Contents", error);
    if (!contents.isOpen())
        return false;
    // The manifest never lists the signature folder, so it may be made now.
    if (::mkdirat(contents.get(), "_CodeSignature", 0755) != 0 && errno != EEXIST) {
        *error = FailureSentence("create", folderPath, errno);
        return false;
    }
    const FileDescriptor folder = openOwnFolder(contents.get(), folderPath, "_CodeSignature", error);
    // Manifest is replaced before Signature, and the second write is skipped if the first fails.
    return folder.isOpen() && replaceFile(folder.get(), folderPath, "Manifest", manifest, error)
        && replaceFile(folder.get(), folderPath, "Signature", signature, error);
}

// Two hex digits per byte give "signer " and 64 digits for a 32-byte key. signerOf rebuilds this
// line from the key it parsed, so uppercase digits or extra spaces count as damage.
QByteArray signerLine(const QByteArray &publicKey)
{
    return "signer " + publicKey.toHex() + '\n';
}

// Only a plain file counts: a link could make the signed identity that of
// something outside the bundle.
Identity readIdentity(const QByteArray &root)
{
    const QByteArray path = root + '/' + InfoPlistName;
    struct stat st;
    if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return Identity();
    QFile file(QFile::decodeName(path));
    QSettings::SettingsMap info;
    if (!file.open(QIODevice::ReadOnly) || !Platform::readPlist(file, info))
        return Identity();
    return { info.value(QStringLiteral("CFBundleIdentifier")).toString(),
             info.value(QStringLiteral("CFBundleVersion")).toString() };
}

// Encoding the fields keeps a line end inside an identifier or version from adding lines;
// decodedField undoes it.
QByteArray identityLines(const Identity &identity)
{
    return "identifier " + encoded(identity.identifier.toUtf8()) + '\n' + "version "
        + encoded(identity.version.toUtf8()) + '\n';
}

// The lines the manifest starts with, before its entries.
constexpr int HeadLines = 4;

// The first lines of a manifest, each with its line end.
QList<QByteArray> headLines(const QByteArray &manifest)
{
    QList<QByteArray> lines;
    qsizetype at = 0;
    while (lines.size() < HeadLines) {
        const qsizetype end = manifest.indexOf('\n', at);
        if (end < 0)
            break;
        lines.append(manifest.mid(at, end + 1 - at));
        at = end + 1;
    }
    return lines;
}

// Drops the name and its space, then the final line end, then decodes: "version 1.2.3\n" with name
// "version" gives "1.2.3".
QString decodedField(const QByteArray &line, const QByteArray &name)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(name.size() + 1).chopped(1)));
}

// The entry lines of a manifest, keyed by path; false when it is not one.
bool parseEntries(const QByteArray &manifest, QMap<QByteArray, QByteArray> *lines)
{
    // Keys are the encoded path in the second field; if a path appears twice, the later line is
    // the one kept. A manifest of fewer than HeadLines lines yields no entries and still counts as
    // parsed.
    const QList<QByteArray> all = manifest.split('\n');
    // The head, the entries, and the empty piece after the last line end.
    for (qsizetype i = HeadLines; i + 1 < all.size(); ++i) {
        const QByteArray &line = all.at(i);
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 2)
            return false;
        lines->insert(fields.at(1), line + '\n');
    }
    return true;
}

QString unlisted(const QString &bundlePath, const QByteArray &path)
{
    return QStringLiteral("The update %1 holds %2, which its signature does not list.")
        .arg(bundlePath, QString::fromUtf8(path));
}

QString changed(const QString &bundlePath, const QByteArray &path)
{
    return QStringLiteral("The update %1 was changed after it was signed: %2 differs.")
        .arg(bundlePath, QString::fromUtf8(path));
}

// Checks the entries on disk in path order, reporting an unlisted one or a changed one first, and
// then any signed entry that is missing. The final sentence is reached only when the entry lines
// agree and the head lines differ.
QString describeDifference(const QString &bundlePath, const QMap<QByteArray, QByteArray> &signedLines,
                           const QMap<QByteArray, QByteArray> &actualLines)
{
    for (auto it = actualLines.cbegin(); it != actualLines.cend(); ++it) {
        const QByteArray path = QByteArray::fromPercentEncoding(it.key());
        if (!signedLines.contains(it.key()))
            return unlisted(bundlePath, path);
        if (signedLines.value(it.key()) != it.value())
            return changed(bundlePath, path);
    }
    for (auto it = signedLines.cbegin(); it != signedLines.cend(); ++it) {
        if (!actualLines.contains(it.key()))
            return QStringLiteral("The update %1 lacks %2, which its signature lists.")
                .arg(bundlePath, QString::fromUtf8(QByteArray::fromPercentEncoding(it.key())));
    }
    return QStringLiteral("The update %1 does not match its signature.").arg(bundlePath);
}

} // namespace

// The seed is 32 random bytes; the public key is derived from it exactly as PublicKeyOfSeed does.
bool NewKeyPair(QByteArray *seed, QByteArray *publicKey)
{
    if (!initSodium())
        return false;
    seed->resize(SeedSize);
    randombytes_buf(seed->data(), size_t(seed->size()));
    *publicKey = PublicKeyOfSeed(*seed);
    return publicKey->size() == PublicKeySize;
}

// The secret key is zeroed before returning, so only the public half leaves; a seed of the wrong
// size gives empty bytes.
QByteArray PublicKeyOfSeed(const QByteArray &seed)
{
    if (!initSodium() || seed.size() != SeedSize)
        return QByteArray();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char *>(seed.constData()));
    sodium_memzero(sk, sizeof sk);
    return QByteArray(reinterpret_cast<const char *>(pk), sizeof pk);
}

namespace {

// Info.plist is read again for the identity, apart from its hashed "file" line; an absent identity
// still yields a manifest with empty fields. Empty bytes mean failure, since a built manifest
// always holds the header.
QByteArray buildManifest(const QByteArray &root, const QByteArray &publicKey, QMap<QByteArray, QByteArray> *links,
                         QString *error)
{
    if (!initSodium()) {
        *error = QStringLiteral("The signature library cannot be started.");
        return QByteArray();
    }
    QMap<QByteArray, QByteArray> lines;
    if (!listEntries(root, QByteArray(), &lines, links, error))
        return QByteArray();
    QByteArray manifest = ManifestHeader + signerLine(publicKey) + identityLines(readIdentity(root));
    for (const QByteArray &line : std::as_const(lines))
        manifest += line;
    return manifest;
}

// An installation refuses a link whose target is absolute or climbs above
// the bundle, as written or through the bundle's other links, and one whose
// real target lies outside the bundle or does not exist, so such a bundle is
// not signed. Where the bundle is signed, an absolute target may well lie
// inside it; where it is installed, it does not.
bool linksStayInside(const QString &bundlePath, const ZipUnpacker::LinkTargets &links, QString *error)
{
    const QByteArray root = QFile::encodeName(bundlePath);
    char rootReal[PATH_MAX];
    if (!::realpath(root.constData(), rootReal)) {
        *error = FailureSentence("read", bundlePath, errno);
        return false;
    }
    // The resolved root lets the prefix test with '/' tell "Mailvane.app/x" inside from a sibling
    // "Mailvane.app2/x" outside.
    const QByteArray top(rootReal);
    for (auto it = links.cbegin(); it != links.cend(); ++it) {
        const QString link = QFile::decodeName(it.key());
        if (it.value().startsWith('/')) {
            *error = QStringLiteral("The link %1 in %2 has an absolute target, which leads elsewhere once the bundle "
                                    "is installed, so no installation would accept the bundle.")
                         .arg(link, bundlePath);
            return false;
        }
        char resolved[PATH_MAX];
        const QByteArray path = root + '/' + it.key();
        const bool found = ::realpath(path.constData(), resolved) != nullptr;
        // A dangling link leaves found false, so the empty text here is never taken as a path
        // inside the bundle.
        const QByteArray real(found ? resolved : "");
        if (!ZipUnpacker::LinkStaysInside(it.key(), it.value(), links) || !found
            || (real != top && !real.startsWith(top + '/'))) {
            *error = QStringLiteral("The link %1 in %2 leads outside the bundle or to nothing, so no installation "
                                    "would accept the bundle.")
                         .arg(link, bundlePath);
            return false;
        }
    }
    return true;
}

// An identifier of only spaces counts as none; the version rules come from VersionText.
bool identityIsSignable(const QString &bundlePath, const Identity &identity, QString *error)
{
    if (identity.identifier.trimmed().isEmpty()) {
        *error = QStringLiteral("%1 names no CFBundleIdentifier in Contents/Info.plist.").arg(bundlePath);
        return false;
    }
    if (!VersionText::IsUpdateVersion(identity.version)) {
        *error = QStringLiteral("The CFBundleVersion \"%1\" in %2/Contents/Info.plist is not a version of 1 to 8 "
                                "numbers separated by points, each of at most 9 digits, and at most %3 characters "
                                "in all.")
                     .arg(identity.version, bundlePath)
                     .arg(VersionText::MaxLength);
        return false;
    }
    return true;
}

} // namespace

// The link map is built but discarded, since only SignBundle checks links.
QByteArray BuildManifest(const QString &bundlePath, const QByteArray &publicKey, QString *error)
{
    QMap<QByteArray, QByteArray> links;
    return buildManifest(QFile::encodeName(bundlePath), publicKey, &links, error);
}

// All checks run before anything is written, so a refused bundle keeps whatever signature files it
// had.
bool SignBundle(const QString &bundlePath, const QByteArray &seed, QString *error)
{
    const QByteArray publicKey = PublicKeyOfSeed(seed);
    if (publicKey.isEmpty()) {
        *error = QStringLiteral("The private key is not a key of this kind.");
        return false;
    }
    QMap<QByteArray, QByteArray> links;
    const QByteArray manifest = buildManifest(QFile::encodeName(bundlePath), publicKey, &links, error);
    if (manifest.isEmpty() || !identityIsSignable(bundlePath, readIdentity(QFile::encodeName(bundlePath)), error)
        || !linksStayInside(bundlePath, links, error))
        return false;

    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // The key pair is made again from the seed because PublicKeyOfSeed keeps no secret key; this
    // one is zeroed right after signing.
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char *>(seed.constData()));
    unsigned char signature[crypto_sign_BYTES];
    // The exact manifest bytes are signed, and VerifyBundle compares rebuilt bytes with them
    // exactly, so any byte change in the format breaks existing signatures.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(manifest.constData()),
                         quint64(manifest.size()), sk);
    sodium_memzero(sk, sizeof sk);

    return writeSignatureFiles(bundlePath, manifest,
                               QByteArray(reinterpret_cast<const char *>(signature), sizeof signature), error);
}

namespace {

// The signer of a manifest whose signature is valid, and the identity it
// names; empty, with *error set, otherwise.
QByteArray signerOf(const QByteArray &manifest, const QByteArray &signature, const QString &bundlePath,
                    Identity *identity, QString *error)
{
    if (!initSodium()) {
        *error = QStringLiteral("The signature library cannot be started.");
        return QByteArray();
    }
    if (manifest.isEmpty() || signature.isEmpty()) {
        *error = QStringLiteral("%1 is not signed.").arg(bundlePath);
        return QByteArray();
    }
    const QList<QByteArray> head = headLines(manifest);
    // value(1) gives empty bytes when the second line is missing, so the parsing stays harmless
    // until the count check refuses it.
    const QByteArray line = head.value(1);
    // Skips "signer " and decodes the hex. The result is trusted only after the checks below,
    // which also require the line to equal the one rebuilt from it.
    const QByteArray publicKey = QByteArray::fromHex(line.mid(7).trimmed());
    if (head.size() != HeadLines || head.at(0) != ManifestHeader || !line.startsWith("signer ")
        || publicKey.size() != PublicKeySize || line != signerLine(publicKey) || !head.at(2).startsWith("identifier ")
        || !head.at(3).startsWith("version ")) {
        *error = QStringLiteral("The signature of %1 is damaged.").arg(bundlePath);
        return QByteArray();
    }
    // The length is checked first because verification reads exactly crypto_sign_BYTES of
    // signature.
    if (signature.size() != crypto_sign_BYTES
        || crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                       reinterpret_cast<const unsigned char *>(manifest.constData()),
                                       quint64(manifest.size()),
                                       reinterpret_cast<const unsigned char *>(publicKey.constData()))
            != 0) {
        *error = QStringLiteral("The signature of %1 is not valid.").arg(bundlePath);
        return QByteArray();
    }
    // The identity comes from the signed head lines, not from Info.plist, and is handed out only
    // after the signature has been verified.
    if (identity)
        *identity = { decodedField(head.at(2), "identifier"), decodedField(head.at(3), "version") };
    return publicKey;
}

bool isSigner(const QByteArray &signer, const QByteArray &expectedKey, const QString &bundlePath, QString *error)
{
    // The expected key's size is checked first so the comparison never reads past it;
    // sodium_memcmp takes the same time wherever the bytes differ.
    if (expectedKey.size() != PublicKeySize
        || sodium_memcmp(signer.constData(), expectedKey.constData(), PublicKeySize) != 0) {
        *error = QStringLiteral("%1 is not signed by the maker of this program.").arg(bundlePath);
        return false;
    }
    return true;
}

// Reads the manifest once, so what is verified is what is later compared.
QByteArray readSignedManifest(const QString &bundlePath, QByteArray *signedManifest, Identity *identity, QString *error)
{
    const QString manifestPath = bundlePath + QLatin1Char('/') + QString::fromLatin1(ManifestName);
    const QString signaturePath = bundlePath + QLatin1Char('/') + QString::fromLatin1(SignatureName);
    // Missing files give the plain "not signed" sentence; files that exist but cannot be read or
    // are too large get readSmallFile's sentence.
    if (!QFile::exists(manifestPath) || !QFile::exists(signaturePath)) {
        *error = QStringLiteral("%1 is not signed.").arg(bundlePath);
        return QByteArray();
    }
    QByteArray signature;
    if (!readSmallFile(manifestPath, MaxManifestSize, signedManifest, error)
        || !readSmallFile(signaturePath, SignatureSize, &signature, error))
        return QByteArray();
    return signerOf(*signedManifest, signature, bundlePath, identity, error);
}

// What the entry lines of a signed manifest let a bundle hold; false when
// a line is not one of an entry.
bool listedContents(const QByteArray &manifest, SignedContents *contents)
{
    // Each kind must have exactly its number of fields: two for "dir", four for "file" (its size
    // in the third) and three for "link". A link's size is the length of its decoded target.
    QMap<QByteArray, QByteArray> lines;
    if (!parseEntries(manifest, &lines))
        return false;
    for (auto it = lines.cbegin(); it != lines.cend(); ++it) {
        const QList<QByteArray> fields = it.value().chopped(1).split(' ');
        const QByteArray path = QByteArray::fromPercentEncoding(it.key());
        bool ok = true;
        if (fields.first() == "dir" && fields.size() == 2)
            contents->insert(path, { ZipUnpacker::EntryKind::Folder, 0 });
        else if (fields.first() == "file" && fields.size() == 4)
            contents->insert(path, { ZipUnpacker::EntryKind::File, fields.at(2).toULongLong(&ok) });
        else if (fields.first() == "link" && fields.size() == 3)
            contents->insert(path,
                             { ZipUnpacker::EntryKind::Link,
                               quint64(QByteArray::fromPercentEncoding(fields.at(2)).size()) });
        else
            ok = false;
        // A file size that is not a number also ends the listing as damaged.
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool CheckManifest(const QByteArray &manifest, const QByteArray &signature, const QByteArray &expectedKey,
                   const QString &name, Identity *identity, SignedContents *contents, QString *error)
{
    const QByteArray signer = signerOf(manifest, signature, name, identity, error);
    if (signer.isEmpty() || !isSigner(signer, expectedKey, name, error))
        return false;
    // contents is cleared only after the signature and signer pass, so a refused manifest leaves
    // it untouched.
    contents->clear();
    if (!listedContents(manifest, contents)) {
        *error = QStringLiteral("The signature of %1 is damaged.").arg(name);
        return false;
    }
    // The manifest does not list the bundle itself and its signature.
    contents->insert(QByteArray(), { ZipUnpacker::EntryKind::Folder, 0 });
    // Sizes come from the bytes checked here, so the unpacked signature files may be no larger
    // than these.
    contents->insert(SignatureFolder, { ZipUnpacker::EntryKind::Folder, 0 });
    contents->insert(ManifestName, { ZipUnpacker::EntryKind::File, quint64(manifest.size()) });
    contents->insert(SignatureName, { ZipUnpacker::EntryKind::File, quint64(signature.size()) });
    return true;
}

// Example: with bundleFolder "Mailvane.app", "Mailvane.app/Contents/Info.plist" is looked up as
// "Contents/Info.plist" and "Mailvane.app" as "", the bundle's own folder. "Mailvane.appx/a" and
// "Other/a" are outside and are named by their full path. A size below the listed one passes; only
// a larger one is refused.
QString RefusedEntry(const SignedContents &contents, const QString &name, const QByteArray &bundleFolder,
                     const QByteArray &path, ZipUnpacker::EntryKind kind, quint64 size)
{
    const bool inBundle = path == bundleFolder || path.startsWith(bundleFolder + '/');
    // qMin keeps mid within the path when it is shorter than the folder and its slash.
    const QByteArray relative = path.mid(qMin(path.size(), bundleFolder.size() + 1));
    const auto listed = contents.constFind(relative);
    if (!inBundle || listed == contents.cend())
        return unlisted(name, inBundle ? relative : path);
    if (listed->kind != kind || size > listed->size)
        return changed(name, relative);
    return QString();
}

QByteArray SignerKey(const QString &bundlePath, QString *error, Identity *identity)
{
    QByteArray manifest;
    // The manifest is read and its signature checked, but nothing under the bundle is hashed.
    return readSignedManifest(bundlePath, &manifest, identity, error);
}

bool VerifyBundle(const QString &bundlePath, const QByteArray &expectedKey, QString *error, Identity *identity)
{
    QByteArray signedManifest;
    Identity signedIdentity;
    const QByteArray signer = readSignedManifest(bundlePath, &signedManifest, &signedIdentity, error);
    if (signer.isEmpty() || !isSigner(signer, expectedKey, bundlePath, error))
        return false;
    // The rebuild names the signer from the file, so only the entries and the identity read from
    // Info.plist can make it differ from the signed bytes.
    const QByteArray actual = BuildManifest(bundlePath, signer, error);
    if (actual.isEmpty())
        return false;
    // The identity is handed out only when the bytes match exactly, so a bundle whose Info.plist
    // no longer names the signed identity fails too.
    if (actual == signedManifest) {
        if (identity)
            *identity = signedIdentity;
        return true;
    }

    QMap<QByteArray, QByteArray> signedLines;
    QMap<QByteArray, QByteArray> actualLines;
    // Parsing both manifests serves only to name the first differing entry in the error.
    if (!parseEntries(signedManifest, &signedLines) || !parseEntries(actual, &actualLines))
        *error = QStringLiteral("The signature of %1 is damaged.").arg(bundlePath);
    else
        *error = describeDifference(bundlePath, signedLines, actualLines);
    return false;
}

} // namespace BundleSignature
