#pragma once

#include <QByteArray>
#include <QString>

#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

// The tests run as root, whom an ordinary user's limits do not hold: these
// give a test such limits, by running a row as another user or by limits
// that hold root too.
namespace TestSupport {

// Whether setpriv is here to run a copy of this program as the user nobody.
bool canRunAsNobody();

// Runs the current row of the current test function again in a copy of this
// program as the user nobody, for a case that needs an ordinary user's limits
// while the tests run as root (who may write into read-only folders). True
// when the row passed there; *output holds what the copy printed. The copy
// keeps its home, settings and temporary files in a folder of its own.
bool rerunRowAsNobody(QByteArray *output);

// Ends the calling test function with the verdict of its current row run
// again as the user nobody, when the tests run as root, whom an ordinary
// user's limits and permissions do not hold; need names what the row needs
// such a user for.
#define MAILVANE_RERUN_ROW_AS_NOBODY_IF_ROOT(need)                                                                     \
    do {                                                                                                               \
        if (::geteuid() == 0) {                                                                                        \
            if (!TestSupport::canRunAsNobody())                                                                        \
                QSKIP("running as root without setpriv; " need " needs an ordinary user");                             \
            QByteArray rerunOutput;                                                                                    \
            QVERIFY2(TestSupport::rerunRowAsNobody(&rerunOutput), rerunOutput.constData());                            \
            return;                                                                                                    \
        }                                                                                                              \
    } while (false)

// Makes a folder append-only (chattr +a) while it lives, so that no entry in
// it can be removed, not even by root; the flag is cleared again on
// destruction. Setting it needs root and a file system that keeps the flag.
class AppendOnlyFolder
{
public:
    explicit AppendOnlyFolder(const QString &path);
    ~AppendOnlyFolder();
    AppendOnlyFolder(const AppendOnlyFolder &) = delete;
    AppendOnlyFolder &operator=(const AppendOnlyFolder &) = delete;

    bool isSet() const { return m_set; }
    // Why the flag could not be set; empty when it was.
    const QString &error() const { return m_error; }

private:
    QString m_path;
    QString m_error;
    bool m_set = false;
};

// Limits the size of the files this process writes to limit bytes while it
// lives, so that a write past it fails, for root too, as on a full disk;
// the signal such a write raises is ignored meanwhile.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t limit);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool isSet() const { return m_set; }

private:
    rlimit m_saved {};
    void (*m_handler)(int) = SIG_DFL;
    bool m_set = false;
};

// Holds this process to the processes its user already runs while it lives,
// so that no new thread can start, as under an ordinary user's limit. Root is
// not held by it: such a case runs as nobody (rerunRowAsNobody). A new
// process cannot start meanwhile either.
class ThreadLimit
{
public:
    ThreadLimit();
    ~ThreadLimit();
    ThreadLimit(const ThreadLimit &) = delete;
    ThreadLimit &operator=(const ThreadLimit &) = delete;

    // Whether a thread started to try it was refused.
    bool holds() const { return m_holds; }
    // Why the limit does not hold; empty when it does.
    const QString &error() const { return m_error; }

private:
    rlimit m_saved {};
    QString m_error;
    bool m_set = false;
    bool m_holds = false;
};

// Mounts a tmpfs of `size` bytes on the folder at path (made when missing)
// while it lives, for a case that needs a small file system of its own; it
// is detached again on destruction, even while files in it are open.
// Mounting needs root.
class SmallFileSystem
{
public:
    SmallFileSystem(const QString &path, qint64 size);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    bool isSet() const { return m_set; }
    // Why it could not be mounted; empty when it was.
    const QString &error() const { return m_error; }

private:
    QByteArray m_path;
    QString m_error;
    bool m_set = false;
};

} // namespace TestSupport
