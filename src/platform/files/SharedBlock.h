#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// A shared-memory segment under a text key, found by other processes exactly as QSharedMemory finds
// the segment of the same key (a System V segment behind a key file in the temporary folder), so
// either side of an exchange may use QSharedMemory. Unlike QSharedMemory it keeps no semaphore beside
// the segment: the exchanges that use it hand the segment over whole, written before the reader is
// told its key, and need no lock. Not thread-safe; one owner at a time.
class SharedBlock
{
public:
    enum class Error { None, AlreadyExists, NotFound, Other };

    SharedBlock() = default;
    ~SharedBlock();
    SharedBlock(const SharedBlock &) = delete;
    SharedBlock &operator=(const SharedBlock &) = delete;

    // Creates a new segment of `size` bytes under `key`, owner-only, and maps it read-write. A
    // segment created here goes, with its key file, when this object does. AlreadyExists: a segment
    // behind the same system key exists; the key file made for it stays (see keyFile()), so that the
    // caller's next key file gets another inode and with it another system key.
    bool create(const QString &key, qint64 size);
    // Maps the existing segment under `key`. A mapping lent in this process is taken over as it is
    // (writable); unmapped, a small one goes back to the lender.
    bool attach(const QString &key, bool readOnly);
    // Unmaps the segment; one created here lives on until this object goes.
    void unmap();
    // Hands this object's mapping of a segment it created to the next attach() of the same key in this
    // process, which takes it over instead of mapping the segment again. A mapping nobody took is
    // unmapped when this object goes.
    void lendMapping();

    bool isMapped() const { return memory != nullptr; }
    char *data() { return static_cast<char *>(memory); }
    const char *constData() const { return static_cast<const char *>(memory); }
    // The segment's size (the system may have rounded it up).
    qint64 size() const { return length; }
    Error error() const { return lastError; }
    // The key file of the last key used.
    QString keyFile() const { return keyPath; }

    // The key file under which the segment of `key` is found.
    static QString keyFileOf(const QString &key);

private:
    void release();
    void takeBackLoan();

    void *memory = nullptr;
    qint64 length = 0;
    int id = -1;
    bool owner = false;
    QString keyPath;
    QString createdKey;
    QString lentKey;
    QString borrowedKey;
    Error lastError = Error::None;
};

} // namespace platform
