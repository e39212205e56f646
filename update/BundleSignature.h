#pragma once

#include "update/ZipUnpacker.h"

#include <QByteArray>
#include <QHash>
#include <QString>

// Code signatures of application bundles. A signed bundle carries in
// Contents/_CodeSignature/ a "Manifest" listing the signer's Ed25519 public
// key, the bundle's identifier and version (from its Info.plist) and every
// folder, file (size and SHA-256) and link (its target) under the bundle, and
// a "Signature": the detached Ed25519 signature of the manifest's bytes.
namespace BundleSignature {

constexpr int PublicKeySize = 32;
constexpr int SeedSize = 32;

// The signature files, relative to the bundle, and the most each may hold:
// far beyond any real bundle's list, and a detached Ed25519 signature.
extern const QByteArray ManifestName;
extern const QByteArray SignatureName;
constexpr qint64 MaxManifestSize = 64 * 1024 * 1024;
constexpr qint64 SignatureSize = 64;

// What a bundle's Contents/Info.plist says it is: CFBundleIdentifier and
// CFBundleVersion (empty where it says nothing).
struct Identity
{
    QString identifier;
    QString version;
};

// A new key pair's seed (the private key) and its public key.
bool NewKeyPair(QByteArray *seed, QByteArray *publicKey);
QByteArray PublicKeyOfSeed(const QByteArray &seed);

// The manifest of the bundle as it is on disk, naming publicKey as signer.
// Empty, with *error set, when the bundle cannot be read or holds something
// other than folders, files and links.
QByteArray BuildManifest(const QString &bundlePath, const QByteArray &publicKey, QString *error);

// Writes the manifest and signature files into the bundle, each a new file
// put in place of what stands at its name, so a link there is replaced and
// never written through. Refused when Info.plist names no identifier or no
// update version, or when a link has an absolute target or leads outside
// the bundle (also by way of its other links) or to nothing: every
// installation would refuse it; and when Contents or its _CodeSignature is
// not a folder of its own.
bool SignBundle(const QString &bundlePath, const QByteArray &seed, QString *error);

// The signer of a bundle whose signature is valid for its manifest (the files
// themselves are not examined), and the identity the manifest names. Empty,
// with *error set, otherwise.
QByteArray SignerKey(const QString &bundlePath, QString *error, Identity *identity = nullptr);

// What a signed manifest lets an update hold, by path relative to the bundle
// ("" for the bundle's own folder; the signature folder and files included):
// each entry's kind and size (for a link, the length of its target).
struct SignedEntry
{
    ZipUnpacker::EntryKind kind = ZipUnpacker::EntryKind::File;
    quint64 size = 0;
};
using SignedContents = QHash<QByteArray, SignedEntry>;

// Checks the manifest and signature of an update before anything of it is
// written: the signature must be valid and its signer expectedKey. Empty
// texts count as no signature. The signed identity goes to *identity and
// what the bundle may hold to *contents; the sentences in *error call the
// update `name`.
bool CheckManifest(const QByteArray &manifest, const QByteArray &signature, const QByteArray &expectedKey,
                   const QString &name, Identity *identity, SignedContents *contents, QString *error);

// Why an entry of a package, in which the bundle is the folder bundleFolder,
// may not be unpacked: it is not one the contents list, or of another kind or
// larger than listed. Empty when it may.
QString RefusedEntry(const SignedContents &contents, const QString &name, const QByteArray &bundleFolder,
                     const QByteArray &path, ZipUnpacker::EntryKind kind, quint64 size);

// Whether the bundle's signature is valid, its signer is expectedKey and its
// contents are exactly those of its manifest; *error tells why not. The
// signed identity goes to *identity.
bool VerifyBundle(const QString &bundlePath, const QByteArray &expectedKey, QString *error,
                  Identity *identity = nullptr);

} // namespace BundleSignature
