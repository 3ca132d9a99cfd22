/*
 * Creates, reads and restricts files that only their owner may use, with POSIX calls on native
 * paths. Writing first tries an exclusive create at the name and otherwise writes a temporary file
 * that is renamed over whatever is there. Reading opens without following links, reads to the end
 * and then unlinks. Mode changes go through setMode, which leaves links and special files alone.
 * FileDescriptor closes the descriptor on every path out, and its close() lets a caller see a
 * failed close.
 */
#include "platform/files/OwnerOnlyFiles.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Returns true for a missing path, a link or a special file, leaving `isFolder` as the caller set
// it; a folder gets S_IXUSR added, so 0600 becomes 0700. chmod runs only when the permission bits,
// setuid and sticky included, differ.
bool setMode(const QString &path, mode_t wanted, bool *isFolder)
{
    struct stat info
    {
    };
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &info) != 0 || S_ISLNK(info.st_mode))
        return true; // nothing there (or a link, whose target is not ours to change)
    *isFolder = S_ISDIR(info.st_mode);
    if (!*isFolder && !S_ISREG(info.st_mode))
        return true;
    const mode_t mode = *isFolder ? (wanted | S_IXUSR) : wanted;
    if ((info.st_mode & 07777) == mode)
        return true;
    return ::chmod(native.constData(), mode) == 0;
}

// A descriptor closed when it goes.
class FileDescriptor
{
public:
    explicit FileDescriptor(int descriptor)
        : fd(descriptor)
    {
    }
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd; }
    // Closes now; false when closing reported an error (a write that did not reach the file).
    bool close()
    {
        const int closing = fd;
        // The descriptor is marked closed first, so the destructor never closes it a second time.
        fd = -1;
        return closing < 0 || ::close(closing) == 0;
    }

private:
    int fd;
};

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        // An interrupted write is retried, and a partial write advances the data; a write of zero
        // bytes counts as failure so the loop cannot spin.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

} // namespace

QString tempFolder()
{
    thread_local QByteArray variable;
    thread_local QString folder;
    const QByteArray current = qgetenv("TMPDIR");
    // The cache is per thread and keyed by TMPDIR's value: a change from unset to "/x" makes the
    // next call resolve the path again.
    if (folder.isEmpty() || current != variable) {
        variable = current;
        folder = QDir::tempPath();
    }
    return folder;
}

bool replaceWithPrivateFile(const QString &path, const QByteArray &data)
{
    // Usually nothing is at the name yet, and the file is made there at once. Whatever is there (a
    // file or link put in its way) is not written through but replaced by a new file below.
    const QByteArray native = QFile::encodeName(path);
    FileDescriptor direct(
        ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (direct.get() >= 0) {
        if (writeAll(direct.get(), data.constData(), data.size()) && direct.close())
            return true;
        ::unlink(native.constData());
        return false;
    }
    if (errno != EEXIST)
        return false;
    QByteArray name = native + ".XXXXXX";
    // mkostemp fills in the six X's and creates the file exclusively; rename then replaces the
    // directory entry itself, never a link's target.
    FileDescriptor file(::mkostemp(name.data(), O_CLOEXEC)); // mode 0600
    if (file.get() < 0)
        return false;
    if (!writeAll(file.get(), data.constData(), data.size()) || !file.close()
        || ::rename(name.constData(), native.constData()) != 0) {
        ::unlink(name.constData());
        return false;
    }
    return true;
}

bool reservePrivateFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    FileDescriptor made(
        ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made.get() >= 0)
        return made.close();
    if (errno != EEXIST)
        return false;
    struct stat info
    {
    };
    // lstat tests the link itself, so a link owned by this user counts even when its target is
    // someone else's.
    return ::lstat(native.constData(), &info) == 0 && info.st_uid == ::geteuid()
        && (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode));
}

bool takeFile(const QString &path, QByteArray &data)
{
    const QByteArray native = QFile::encodeName(path);
    FileDescriptor file(::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info
    {
    };
    // The size limit keeps size + 1 within an int buffer.
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)
        || info.st_size >= qint64(std::numeric_limits<int>::max()))
        return false;
    // One read more than the size shows the end; a file that grew meanwhile is read on.
    QByteArray content(int(info.st_size) + 1, Qt::Uninitialized);
    int used = 0;
    for (;;) {
        if (used == content.size()) {
            // Doubling stops before the size could overflow an int.
            if (content.size() >= std::numeric_limits<int>::max() / 2)
                return false;
            content.resize(content.size() * 2);
        }
        const ssize_t got = ::read(file.get(), content.data() + used, size_t(content.size() - used));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        used += int(got);
    }
    content.truncate(used);
    data = content;
    ::unlink(native.constData());
    return true;
}

void restrictNewFileModes()
{
    ::umask(077);
}

bool makeOwnerOnly(const QString &path, bool withFiles)
{
    bool isFolder = false;
    // A plain file ends at 0600, a folder at 0700 through setMode's added execute bit.
    bool ok = setMode(path, S_IRUSR | S_IWUSR, &isFolder);
    if (!isFolder || !withFiles)
        return ok;
    // QDir::Files lists links to files as well, but setMode's lstat skips them; a failure on one
    // file does not stop the others.
    const QStringList files = QDir(path).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &file : files) {
        bool fileIsFolder = false;
        ok = setMode(QDir(path).filePath(file), S_IRUSR | S_IWUSR, &fileIsFolder) && ok;
    }
    return ok;
}

void disableCoreDumps()
{
    // A zero core limit prevents core files, and clearing the dumpable flag also stops other
    // unprivileged processes of the same user from attaching with ptrace.
    const rlimit none { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace platform
