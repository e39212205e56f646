#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>

namespace ZipUnpacker {

enum class EntryKind { File, Folder, Link };

// Why an entry, by its cleaned name, kind and declared size, may not be
// unpacked: a sentence for the user, or empty when it may.
using EntryJudge = std::function<QString(const QByteArray &path, EntryKind kind, quint64 size)>;

class Unpacking;

// One ZIP archive, judged from its central directory before the data of any
// entry is read. The whole archive is refused when its directory takes more
// than 16 MiB or lists more than 100,000 entries (judged on its end records
// and the heads of its records before the library reads it), when an
// entry's name is absolute or holds "..", when the sizes it declares (each
// folder and file counted as at least one block) would leave less than a
// margin of free space, or when they exceed 1 GiB. A few named entries can
// then be read whole, and the archive unpacked; on failure *error names the
// archive and the reason.
class Package
{
public:
    Package(const QString &archivePath, QString *error);
    ~Package();
    Package(const Package &) = delete;
    Package &operator=(const Package &) = delete;

    // Opens the archive and judges it for unpacking into a folder on the
    // file system of spaceFolder.
    bool open(const QString &spaceFolder);
    // Whether the archive holds an entry of that cleaned name or below it.
    bool holds(const QByteArray &path) const;
    // The data of the file entry of that cleaned name; refused when the entry
    // declares more than limit bytes.
    bool read(const QByteArray &path, qint64 limit, QByteArray *bytes);
    // Judges every entry before anything is unpacked: each link's target is
    // read and must stay inside the top-level folder it belongs to, as
    // written and through the other links of that folder, and judge, when
    // given, may refuse any entry.
    bool judge(const EntryJudge &judge = EntryJudge());
    // Unpacks the judged archive into the folder, which must exist and be
    // empty. Each entry must hold the size it declares; afterwards no link
    // may lead outside its top-level folder or to nothing. The caller
    // removes the folder on failure.
    bool unpack(const QString &folder);

private:
    std::unique_ptr<Unpacking> m_unpacking;
};

// Opens the archive and unpacks all of it into the folder, as Package does.
bool Unpack(const QString &archivePath, const QString &folder, QString *error);

// The links of a folder tree: each one's path relative to the tree's top,
// and its target.
using LinkTargets = QMap<QByteArray, QByteArray>;

// Whether a link at path (relative to the folder it must stay in) with that
// target stays inside that folder wherever the folder lies: the target is
// relative and, read component by component from the link's own folder,
// never climbs above it, neither as written nor where a component is one of
// otherLinks (relative to the same folder) and is followed to its target,
// as the system follows links.
bool LinkStaysInside(const QByteArray &path, const QByteArray &target, const LinkTargets &otherLinks = LinkTargets());

// "The update package <archivePath> <what>": how every sentence about a
// package that cannot be installed begins.
QString PackageSentence(const QString &archivePath, const QString &what);

} // namespace ZipUnpacker
