#pragma once

#include <QByteArray>
#include <QString>

// Code signatures of application bundles. A signed bundle carries in
// Contents/_CodeSignature/ a "Manifest" listing the signer's Ed25519 public
// key, the bundle's identifier and version (from its Info.plist) and every
// folder, file (size and SHA-256) and link (its target) under the bundle, and
// a "Signature": the detached Ed25519 signature of the manifest's bytes.
namespace BundleSignature {

constexpr int PublicKeySize = 32;
constexpr int SeedSize = 32;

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

// Writes the manifest and signature files into the bundle. Refused when
// Info.plist names no identifier or no update version, or when a link has an
// absolute target or leads outside the bundle or to nothing: every
// installation would refuse it.
bool SignBundle(const QString &bundlePath, const QByteArray &seed, QString *error);

// The signer of a bundle whose signature is valid for its manifest (the files
// themselves are not examined), and the identity the manifest names. Empty,
// with *error set, otherwise.
QByteArray SignerKey(const QString &bundlePath, QString *error, Identity *identity = nullptr);

// Whether the bundle's signature is valid, its signer is expectedKey and its
// contents are exactly those of its manifest; *error tells why not. The
// signed identity goes to *identity.
bool VerifyBundle(const QString &bundlePath, const QByteArray &expectedKey, QString *error,
                  Identity *identity = nullptr);

} // namespace BundleSignature
