#pragma once

#include <QByteArray>
#include <QString>

// Code signatures of application bundles. A signed bundle carries in
// Contents/_CodeSignature/ a "Manifest" listing every folder, file (size and
// SHA-256) and link (its target) under the bundle together with the signer's
// Ed25519 public key, and a "Signature": the detached Ed25519 signature of the
// manifest's bytes.
namespace BundleSignature {

constexpr int PublicKeySize = 32;
constexpr int SeedSize = 32;

// A new key pair's seed (the private key) and its public key.
bool NewKeyPair(QByteArray *seed, QByteArray *publicKey);
QByteArray PublicKeyOfSeed(const QByteArray &seed);

// The manifest of the bundle as it is on disk, naming publicKey as signer.
// Empty, with *error set, when the bundle cannot be read or holds something
// other than folders, files and links.
QByteArray BuildManifest(const QString &bundlePath, const QByteArray &publicKey, QString *error);

// Writes the manifest and signature files into the bundle.
bool SignBundle(const QString &bundlePath, const QByteArray &seed, QString *error);

// The signer of a bundle whose signature is valid for its manifest (the files
// themselves are not examined). Empty, with *error set, otherwise.
QByteArray SignerKey(const QString &bundlePath, QString *error);

// Whether the bundle's signature is valid, its signer is expectedKey and its
// contents are exactly those of its manifest; *error tells why not.
bool VerifyBundle(const QString &bundlePath, const QByteArray &expectedKey, QString *error);

} // namespace BundleSignature
