#include "platform/files/SharedBlock.h"

#include "platform/files/OwnerOnlyFiles.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace platform {

namespace {

// QSharedMemory's project identifier for ftok.
constexpr int projectId = 'Q';

// Mappings up to this size go back to their lender when unmapped.
constexpr qint64 smallLoan = 1 << 20;

// Mappings lent to a reader in this process, by key.
struct Loan
{
    void *memory;
    qint64 length;
};

struct Loans
{
    std::mutex mutex;
    QHash<QString, Loan> byKey;
};

Loans &loans()
{
    static Loans instance;
    return instance;
}

} // namespace

SharedBlock::~SharedBlock()
{
    release();
}

QString SharedBlock::keyFileOf(const QString &key)
{
    // QSharedMemory's naming, so that both kinds of caller meet at one segment: the key's letters and
    // the SHA-1 of the key after a fixed prefix, in the temporary folder.
    if (key.isEmpty())
        return QString();
    QString name = QStringLiteral("qipc_sharedmemory_");
    for (const QChar c : key) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))
            name += c;
    }
    name += QLatin1String(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
    return tempFolder() + QLatin1Char('/') + name;
}

void SharedBlock::lendMapping()
{
    if (!memory || !owner)
        return;
    Loans &all = loans();
    const std::lock_guard<std::mutex> lock(all.mutex);
    lentKey = createdKey;
    all.byKey.insert(lentKey, Loan { memory, length });
    memory = nullptr;
}

void SharedBlock::takeBackLoan()
{
    if (lentKey.isEmpty())
        return;
    void *unclaimed = nullptr;
    {
        Loans &all = loans();
        const std::lock_guard<std::mutex> lock(all.mutex);
        const auto found = all.byKey.constFind(lentKey);
        if (found != all.byKey.cend()) {
            unclaimed = found->memory;
            all.byKey.erase(found);
        }
    }
    // Unmapped without the lock held, which the GUI thread's reader may be waiting for.
    if (unclaimed)
        shmdt(unclaimed);
    lentKey.clear();
}

void SharedBlock::release()
{
    unmap();
    takeBackLoan();
    if (owner) {
        shmctl(id, IPC_RMID, nullptr);
        ::unlink(QFile::encodeName(keyPath).constData());
    }
    owner = false;
    id = -1;
    length = 0;
    createdKey.clear();
}

bool SharedBlock::create(const QString &key, qint64 size)
{
    release();
    lastError = Error::Other;
    keyPath = keyFileOf(key);
    if (size <= 0 || keyPath.isEmpty())
        return false;
    const QByteArray path = QFile::encodeName(keyPath);
    const int fd = ::open(path.constData(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false; // a key file that is there already is not ours to use or remove
    ::close(fd);
    const key_t systemKey = ftok(path.constData(), projectId);
    const int created = systemKey == -1 ? -1 : shmget(systemKey, size_t(size), 0600 | IPC_CREAT | IPC_EXCL);
    if (created == -1) {
        // Another segment behind the same system key: the key file stays until the caller has made
        // its next one, which then gets another inode and so another system key.
        if (errno == EEXIST) {
            lastError = Error::AlreadyExists;
            return false;
        }
        ::unlink(path.constData());
        return false;
    }
    id = created;
    owner = true;
    void *mapped = shmat(id, nullptr, 0);
    if (mapped == reinterpret_cast<void *>(-1)) {
        release();
        return false;
    }
    memory = mapped;
    length = size;
    createdKey = key;
    lastError = Error::None;
    return true;
}

bool SharedBlock::attach(const QString &key, bool readOnly)
{
    release();
    lastError = Error::NotFound;
    keyPath = keyFileOf(key);
    if (keyPath.isEmpty())
        return false;
    {
        Loans &all = loans();
        const std::lock_guard<std::mutex> lock(all.mutex);
        const auto lent = all.byKey.constFind(key);
        if (lent != all.byKey.cend()) {
            memory = lent->memory;
            length = lent->length;
            borrowedKey = key;
            all.byKey.erase(lent);
            lastError = Error::None;
            return true;
        }
    }
    const key_t systemKey = ftok(QFile::encodeName(keyPath).constData(), projectId);
    if (systemKey == -1)
        return false;
    const int found = shmget(systemKey, 0, readOnly ? 0400 : 0600);
    shmid_ds status {};
    if (found == -1 || shmctl(found, IPC_STAT, &status) == -1)
        return false;
    void *mapped = shmat(found, nullptr, readOnly ? SHM_RDONLY : 0);
    if (mapped == reinterpret_cast<void *>(-1)) {
        lastError = Error::Other;
        return false;
    }
    id = found;
    memory = mapped;
    length = qint64(status.shm_segsz);
    lastError = Error::None;
    return true;
}

void SharedBlock::unmap()
{
    // A small mapping taken over from a lender goes back to it, which unmaps it on its own thread: an
    // unmapping briefly stops every thread of the process. A large one's pages leave the process now.
    if (memory && !borrowedKey.isEmpty() && length <= smallLoan) {
        Loans &all = loans();
        const std::lock_guard<std::mutex> lock(all.mutex);
        all.byKey.insert(borrowedKey, Loan { memory, length });
    } else if (memory) {
        shmdt(memory);
    }
    memory = nullptr;
    borrowedKey.clear();
}

} // namespace platform
