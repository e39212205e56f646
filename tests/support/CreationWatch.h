#pragma once

#include <QStringList>

namespace TestSupport {

// Notes every entry created in, or moved into, some folders while it lives
// (through inotify), so that a test can tell that an operation made nothing
// there. Entries made below the folders' own entries are not seen.
class CreationWatch
{
public:
    explicit CreationWatch(const QStringList &folders);
    ~CreationWatch();
    CreationWatch(const CreationWatch &) = delete;
    CreationWatch &operator=(const CreationWatch &) = delete;

    bool isValid() const { return m_fd >= 0 && m_watched; }
    // The paths created since the watch began, in order.
    QStringList created();

private:
    int m_fd = -1;
    bool m_watched = false;
    QStringList m_folders; // by watch descriptor, from 1
    QStringList m_created;
};

} // namespace TestSupport
