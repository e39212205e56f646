// Makes a signing key and signs release bundles, so that an installed
// Mailvane accepts them as updates.
//
//   sign-bundle --new-key KEYFILE   writes a new private key, prints its public key
//   sign-bundle KEYFILE BUNDLE      writes BUNDLE/Contents/_CodeSignature/{Manifest,Signature}

#include "update/BundleSignature.h"
#include "worker/FileOperations.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: sign-bundle --new-key KEYFILE\n"
                 "       sign-bundle KEYFILE BUNDLE\n");
    return 2;
}

int newKey(const char *path)
{
    QByteArray seed;
    QByteArray publicKey;
    if (!BundleSignature::NewKeyPair(&seed, &publicKey)) {
        std::fprintf(stderr, "sign-bundle: no key could be made\n");
        return 1;
    }
    // Readable by its owner alone, and never over an existing key.
    FileDescriptor key(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!key.isOpen()) {
        std::fprintf(stderr, "sign-bundle: cannot create %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    const QByteArray text = seed.toHex() + '\n';
    const bool written = ::write(key.get(), text.constData(), size_t(text.size())) == text.size();
    if (!key.close() || !written) {
        std::fprintf(stderr, "sign-bundle: cannot write %s\n", path);
        ::unlink(path);
        return 1;
    }
    std::printf("%s\n", publicKey.toHex().constData());
    return 0;
}

int sign(const char *keyPath, const char *bundlePath)
{
    QFile keyFile(QFile::decodeName(keyPath));
    if (!keyFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "sign-bundle: cannot read %s: %s\n", keyPath, qPrintable(keyFile.errorString()));
        return 1;
    }
    const QByteArray seed = QByteArray::fromHex(keyFile.read(256).trimmed());
    if (seed.size() != BundleSignature::SeedSize) {
        std::fprintf(stderr, "sign-bundle: %s holds no private key\n", keyPath);
        return 1;
    }
    QString error;
    if (!BundleSignature::SignBundle(QFile::decodeName(bundlePath), seed, &error)) {
        std::fprintf(stderr, "sign-bundle: %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--new-key") == 0)
        return newKey(argv[2]);
    if (argc == 3 && argv[1][0] != '-')
        return sign(argv[1], argv[2]);
    return usage();
}
