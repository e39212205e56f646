/*
 * Watches folders through a non-blocking inotify descriptor opened in the constructor and closed
 * in the destructor. created() drains every queued event each time it is called, and appends the
 * new paths to a list that keeps growing over the watch's life.
 */
#include "support/CreationWatch.h"

#include <QFile>

#include <climits>
#include <sys/inotify.h>
#include <unistd.h>

namespace TestSupport {

CreationWatch::CreationWatch(const QStringList &folders)
    : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (m_fd < 0)
        return;
    m_watched = true;
    for (const QString &folder : folders) {
        const int wd = ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_CREATE | IN_MOVED_TO);
        // A folder that cannot be watched makes isValid() false, but the remaining folders are
        // still watched.
        if (wd < 0) {
            m_watched = false;
            continue;
        }
        // Watch descriptors start at 1, so wd 3 pads the list to three entries and stores the
        // folder at index 2. A folder given twice gets the same wd and the same slot.
        while (m_folders.size() < wd)
            m_folders.append(QString());
        m_folders[wd - 1] = folder;
    }
}

CreationWatch::~CreationWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QStringList CreationWatch::created()
{
    // Room for 64 events with the longest names; the alignment makes the cast to inotify_event
    // valid.
    alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        // The descriptor is non-blocking, so an empty queue fails the read with EAGAIN and ends
        // the loop instead of waiting.
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // value() yields an empty string for a descriptor with no folder, such as the one on
            // an overflow event.
            const QString folder = m_folders.value(event->wd - 1);
            if (event->mask & IN_Q_OVERFLOW)
                m_created.append(QStringLiteral("(more than the queue holds)"));
            else if (event->len > 0)
                m_created.append(folder + QLatin1Char('/') + QFile::decodeName(event->name));
            // Each record is the fixed header followed by len bytes of padded name.
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    return m_created;
}

} // namespace TestSupport
