#include "platform/TokenProvider.h"

#include "platform/Pkcs11Module.h"
#include "platform/Pkcs11ModuleMap.h"
#include "platform/TokenKey.h"
#include "platform/WinError.h"

#include <p11-kit/p11-kit.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QtDebug>

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

const char *const TokenProvider::ProviderName = "PKCS#11 Smart Card and Token Provider";

namespace {

std::atomic<int> s_listingLimitMs { 10000 };
std::atomic<int> s_signingLimitMs { 108000 };

// Attribute values larger than this are skipped as damaged (a certificate is a few kilobytes).
constexpr CK_ULONG MaxAttributeSize = 256 * 1024;
constexpr CK_ULONG FindChunk = 256;

} // namespace

// One module's calls, in order, on a thread of its own; the caller waits for each with a time
// limit. A call that overruns leaves the module marked busy until it returns: later calls fail at
// once instead of queueing behind it. A call's function must own everything it touches (capture by
// value), since it may outlive its caller.
class TokenWorker
{
public:
    TokenWorker()
        : d(std::make_shared<State>())
    {
        thread = std::thread([state = d] { state->loop(); });
    }

    ~TokenWorker()
    {
        bool stuck = false;
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->stop = true;
            stuck = d->overrun != nullptr;
        }
        d->work.notify_all();
        // A thread still inside an overrun call cannot be joined; it ends by itself when the call
        // returns, owning its state.
        if (stuck)
            thread.detach();
        else
            thread.join();
    }

    TokenWorker(const TokenWorker &) = delete;
    TokenWorker &operator=(const TokenWorker &) = delete;

    // false when the call did not finish within the limit or the module is still busy with an
    // overrun call (the last error is ERROR_TIMEOUT then).
    bool run(std::function<void()> call, int limitMs)
    {
        auto job = std::make_shared<Job>();
        job->call = std::move(call);
        std::unique_lock<std::mutex> lock(d->mutex);
        if (d->overrun) {
            setLastError(win::ERROR_TIMEOUT);
            return false;
        }
        d->jobs.push_back(job);
        // Woken without the lock held, so that the worker need not wait for it at once.
        lock.unlock();
        d->work.notify_one();
        lock.lock();
        if (!d->finished.wait_for(lock, std::chrono::milliseconds(limitMs), [&job] { return job->done; })) {
            d->overrun = job;
            setLastError(win::ERROR_TIMEOUT);
            return false;
        }
        return true;
    }

    // Runs the call later, without waiting (closing a session).
    void post(std::function<void()> call)
    {
        auto job = std::make_shared<Job>();
        job->call = std::move(call);
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->jobs.push_back(job);
        }
        d->work.notify_one();
    }

private:
    struct Job
    {
        std::function<void()> call;
        bool done = false;
    };

    struct State
    {
        std::mutex mutex;
        std::condition_variable work; // a job or the stop for the worker
        std::condition_variable finished; // a job done, for its caller
        std::deque<std::shared_ptr<Job>> jobs;
        std::shared_ptr<Job> overrun;
        bool stop = false;

        void loop()
        {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                work.wait(lock, [this] { return stop || !jobs.empty(); });
                if (jobs.empty())
                    return;
                std::shared_ptr<Job> job = jobs.front();
                jobs.pop_front();
                lock.unlock();
                job->call();
                job->call = nullptr; // what the call owned goes on this thread, now
                lock.lock();
                job->done = true;
                if (overrun == job)
                    overrun.reset();
                lock.unlock();
                finished.notify_all();
                lock.lock();
            }
        }
    };

    std::shared_ptr<State> d;
    std::thread thread;
};

// A loaded module with its worker.
struct TokenModule
{
    QString path;
    std::shared_ptr<Pkcs11Module> module;
    TokenWorker worker;
    // A software token store (it keeps a blank token for the next one): such a store reads its
    // tokens when initialised and learns of tokens made since only when initialised afresh; a
    // reader's module sees cards come and go by itself.
    bool reloadable = false;
    QElapsedTimer loaded;
    qint64 loadMs = 0;
};

namespace {

// Where a token key lives: module file, token (serial and label) and CKA_ID, as a pkcs11 URI.
struct TokenKeyLocation
{
    QString modulePath;
    QByteArray serial;
    QByteArray label;
    QByteArray id;

    QString container() const
    {
        return QStringLiteral("pkcs11:serial=%1;token=%2;id=%3?module-path=%4")
            .arg(QString::fromLatin1(serial.toPercentEncoding()),
                QString::fromLatin1(label.toPercentEncoding()), QString::fromLatin1(id.toPercentEncoding()),
                QString::fromLatin1(QFile::encodeName(modulePath).toPercentEncoding("/")));
    }

    // The token alone: one text for all keys of a token.
    QString tokenKey() const
    {
        TokenKeyLocation token = *this;
        token.id.clear();
        return token.container();
    }

    static bool parse(const QString &container, TokenKeyLocation *out)
    {
        if (!container.startsWith(QLatin1String("pkcs11:")))
            return false;
        const int query = container.indexOf(QLatin1Char('?'));
        if (query < 0)
            return false;
        const QString path = container.mid(7, query - 7);
        const QString queryText = container.mid(query + 1);
        if (!queryText.startsWith(QLatin1String("module-path=")))
            return false;
        out->modulePath = QFile::decodeName(QByteArray::fromPercentEncoding(queryText.mid(12).toLatin1()));
        bool haveSerial = false;
        bool haveId = false;
        for (const QString &part : path.split(QLatin1Char(';'))) {
            const int eq = part.indexOf(QLatin1Char('='));
            if (eq < 0)
                return false;
            const QByteArray value = QByteArray::fromPercentEncoding(part.mid(eq + 1).toLatin1());
            const QStringRef key = part.leftRef(eq);
            if (key == QLatin1String("serial")) {
                out->serial = value;
                haveSerial = true;
            } else if (key == QLatin1String("token")) {
                out->label = value;
            } else if (key == QLatin1String("id")) {
                out->id = value;
                haveId = true;
            }
        }
        return haveSerial && haveId && !out->id.isEmpty() && !out->modulePath.isEmpty();
    }
};

// PKCS#11 codes as the platform's errors.
quint32 errorOfRv(CK_RV rv)
{
    switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
    case CKR_USER_NOT_LOGGED_IN:
        return win::SCARD_W_WRONG_CHV;
    case CKR_PIN_LOCKED:
        return win::SCARD_W_CHV_BLOCKED;
    case CKR_PIN_EXPIRED:
        return win::ERROR_PASSWORD_MUST_CHANGE;
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_DEVICE_REMOVED:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SLOT_ID_INVALID:
        return win::SCARD_E_NO_SMARTCARD;
    case CKR_FUNCTION_CANCELED:
        return win::ERROR_CANCELLED;
    case CKR_MECHANISM_INVALID:
    case CKR_KEY_TYPE_INCONSISTENT:
        return win::NTE_BAD_ALGID;
    default:
        return win::NTE_FAIL;
    }
}

// An attribute's value: empty with `problem` set when it is missing, empty or too large.
QByteArray readAttribute(const Pkcs11Session &session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
    QString *problem, CK_ULONG maxSize = MaxAttributeSize)
{
    CK_ATTRIBUTE query = { type, nullptr, 0 };
    CK_RV rv = session.functions()->C_GetAttributeValue(session.handle(), object, &query, 1);
    if (rv != CKR_OK || query.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        *problem = QStringLiteral("attribute 0x%1 missing (%2)").arg(type, 0, 16).arg(rv);
        return {};
    }
    if (query.ulValueLen == 0 || query.ulValueLen > maxSize) {
        *problem = QStringLiteral("attribute 0x%1 of %2 bytes").arg(type, 0, 16).arg(query.ulValueLen);
        return {};
    }
    QByteArray value(int(query.ulValueLen), '\0');
    query.pValue = value.data();
    rv = session.functions()->C_GetAttributeValue(session.handle(), object, &query, 1);
    if (rv != CKR_OK || query.ulValueLen == CK_UNAVAILABLE_INFORMATION
        || query.ulValueLen > CK_ULONG(value.size())) {
        *problem = QStringLiteral("attribute 0x%1 unreadable (%2)").arg(type, 0, 16).arg(rv);
        return {};
    }
    value.resize(int(query.ulValueLen));
    return value;
}

// Every object of the class (all of them, in chunks).
CK_RV findAll(const Pkcs11Session &session, CK_OBJECT_CLASS objectClass, std::vector<CK_OBJECT_HANDLE> &found)
{
    found.clear();
    CK_ATTRIBUTE search[] = { { CKA_CLASS, &objectClass, sizeof objectClass } };
    CK_FUNCTION_LIST *p11 = session.functions();
    CK_RV rv = p11->C_FindObjectsInit(session.handle(), search, 1);
    if (rv != CKR_OK)
        return rv;
    for (;;) {
        const size_t before = found.size();
        found.resize(before + FindChunk);
        CK_ULONG got = 0;
        rv = p11->C_FindObjects(session.handle(), found.data() + before, FindChunk, &got);
        found.resize(before + (rv == CKR_OK ? std::min<CK_ULONG>(got, FindChunk) : 0));
        if (rv != CKR_OK || got < FindChunk)
            break;
    }
    const CK_RV final = p11->C_FindObjectsFinal(session.handle());
    return rv != CKR_OK ? rv : final;
}

// The slot holding the token with the serial and label, after a fresh C_GetSlotList.
bool findTokenSlot(Pkcs11Module &module, const QByteArray &serial, const QByteArray &label, CK_SLOT_ID *slot,
    CK_TOKEN_INFO *info)
{
    std::vector<CK_SLOT_ID> slotIds;
    if (module.slotsWithToken(slotIds) != CKR_OK)
        return false;
    for (CK_SLOT_ID candidate : slotIds) {
        if (module.tokenInfo(candidate, *info) != CKR_OK)
            continue;
        if (pkcs11Text(info->serialNumber, sizeof info->serialNumber) == serial
            && pkcs11Text(info->label, sizeof info->label) == label) {
            *slot = candidate;
            return true;
        }
    }
    return false;
}

// One certificate found on a token, with where its key lives.
struct FoundCertificate
{
    QByteArray der;
    TokenKeyLocation location;
};

struct ScanResult
{
    QList<FoundCertificate> certificates;
    // Every certificate object (DER) of each token, by TokenKeyLocation::tokenKey.
    QHash<QString, QList<QByteArray>> tokenCertificates;
    QStringList problems;
    // A blank token in a slot: a software token store keeping a slot free for the next token.
    bool blankToken = false;
};

// Reads the certificates of every present token of the module that have their key pair there. The
// private key may stay hidden until login; its public key (same CKA_ID) then stands for it.
void scanModule(const std::shared_ptr<Pkcs11Module> &module, const QString &path, ScanResult *result)
{
    std::vector<CK_SLOT_ID> slotIds;
    CK_RV rv = module->slotsWithToken(slotIds);
    if (rv != CKR_OK) {
        result->problems << QStringLiteral("C_GetSlotList failed: %1").arg(rv);
        return;
    }
    for (CK_SLOT_ID slot : slotIds) {
        CK_TOKEN_INFO info;
        if ((rv = module->tokenInfo(slot, info)) != CKR_OK) {
            result->problems << QStringLiteral("slot %1: C_GetTokenInfo failed: %2").arg(slot).arg(rv);
            continue;
        }
        if (!(info.flags & CKF_TOKEN_INITIALIZED)) {
            result->blankToken = true;
            continue;
        }
        const std::unique_ptr<Pkcs11Session> session = module->openSession(slot, CKF_SERIAL_SESSION, &rv);
        if (!session) {
            result->problems << QStringLiteral("slot %1: C_OpenSession failed: %2").arg(slot).arg(rv);
            continue;
        }
        const QByteArray label = pkcs11Text(info.label, sizeof info.label);
        QSet<QByteArray> keyIds;
        for (CK_OBJECT_CLASS keyClass : { CKO_PRIVATE_KEY, CKO_PUBLIC_KEY }) {
            std::vector<CK_OBJECT_HANDLE> keys;
            if ((rv = findAll(*session, keyClass, keys)) != CKR_OK)
                result->problems
                    << QStringLiteral("%1: finding keys failed: %2").arg(QString::fromUtf8(label)).arg(rv);
            for (CK_OBJECT_HANDLE key : keys) {
                QString problem;
                const QByteArray id = readAttribute(*session, key, CKA_ID, &problem, 1024);
                if (!id.isEmpty())
                    keyIds.insert(id);
            }
        }
        std::vector<CK_OBJECT_HANDLE> certificates;
        if ((rv = findAll(*session, CKO_CERTIFICATE, certificates)) != CKR_OK)
            result->problems << QStringLiteral("%1: finding certificates failed: %2")
                                    .arg(QString::fromUtf8(label))
                                    .arg(rv);
        for (CK_OBJECT_HANDLE object : certificates) {
            QString problem;
            const QByteArray id = readAttribute(*session, object, CKA_ID, &problem, 1024);
            if (id.isEmpty()) {
                result->problems << QStringLiteral("%1: certificate object %2 skipped: %3")
                                        .arg(QString::fromUtf8(label))
                                        .arg(object)
                                        .arg(problem);
                continue;
            }
            if (!keyIds.contains(id))
                continue;
            const QByteArray der = readAttribute(*session, object, CKA_VALUE, &problem);
            if (der.isEmpty()) {
                result->problems << QStringLiteral("%1: certificate object %2 skipped: %3")
                                        .arg(QString::fromUtf8(label))
                                        .arg(object)
                                        .arg(problem);
                continue;
            }
            FoundCertificate found;
            found.der = der;
            found.location.modulePath = path;
            found.location.serial = pkcs11Text(info.serialNumber, sizeof info.serialNumber);
            found.location.label = label;
            found.location.id = id;
            result->certificates << found;
        }
        // All certificate objects, with a key or without: the authorities a token carries link its
        // certificates to a trusted root.
        TokenKeyLocation token;
        token.modulePath = path;
        token.serial = pkcs11Text(info.serialNumber, sizeof info.serialNumber);
        token.label = label;
        QList<QByteArray> &held = result->tokenCertificates[token.tokenKey()];
        for (CK_OBJECT_HANDLE object : certificates) {
            QString problem;
            const QByteArray der = readAttribute(*session, object, CKA_VALUE, &problem);
            if (!der.isEmpty())
                held << der;
        }
    }
}

// What a context knows of its key, shared with the calls it hands to the module's worker.
struct TokenKeyState
{
    std::shared_ptr<Pkcs11Module> module;
    TokenKeyLocation location;
    // Only touched on the module's worker thread.
    std::unique_ptr<Pkcs11Session> session;
    std::atomic<bool> sessionOpened { false };
};

// Opens (once) a session on the key's token; on the worker thread.
quint32 ensureSession(TokenKeyState &state, CK_TOKEN_INFO *info)
{
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO fresh;
    if (!findTokenSlot(*state.module, state.location.serial, state.location.label, &slot, &fresh))
        return win::SCARD_E_NO_SMARTCARD;
    if (info)
        *info = fresh;
    if (state.session && state.session->slot() == slot)
        return 0;
    CK_RV rv = CKR_OK;
    state.session = state.module->openSession(slot, CKF_SERIAL_SESSION, &rv);
    if (state.session)
        state.sessionOpened = true;
    return state.session ? 0 : errorOfRv(rv);
}

quint32 loginOnWorker(TokenKeyState &state, const QByteArray &pin)
{
    CK_TOKEN_INFO info;
    if (const quint32 code = ensureSession(state, &info))
        return code;
    if (info.flags & CKF_USER_PIN_LOCKED)
        return win::SCARD_W_CHV_BLOCKED;
    if (info.flags & CKF_USER_PIN_TO_BE_CHANGED)
        return win::ERROR_PASSWORD_MUST_CHANGE;
    CK_RV rv = CKR_OK;
    if (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
        // The PIN is entered on the reader's own pad.
        rv = state.session->functions()->C_Login(state.session->handle(), CKU_USER, nullptr, 0);
        if (rv == CKR_USER_ALREADY_LOGGED_IN)
            rv = CKR_OK;
    } else if (pin.isEmpty()) {
        // An empty PIN is never right; trying it would only use up an attempt.
        return win::SCARD_W_WRONG_CHV;
    } else {
        rv = state.session->login(CKU_USER, pin);
    }
    if (rv != CKR_OK)
        qWarning().noquote() << "Token" << QString::fromUtf8(state.location.label) << "login failed:" << rv;
    return rv == CKR_OK ? 0 : errorOfRv(rv);
}

quint32 signOnWorker(
    TokenKeyState &state, CK_MECHANISM_TYPE mechanism, const QByteArray &data, QByteArray *out)
{
    if (const quint32 code = ensureSession(state, nullptr))
        return code;
    Pkcs11Session &session = *state.session;
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    QByteArray id = state.location.id;
    CK_ATTRIBUTE search[]
        = { { CKA_CLASS, &privateClass, sizeof privateClass }, { CKA_ID, id.data(), CK_ULONG(id.size()) } };
    std::vector<CK_OBJECT_HANDLE> keys;
    CK_RV rv = session.findObjects(search, 2, keys, 1);
    if (rv != CKR_OK)
        return errorOfRv(rv);
    if (keys.empty()) {
        // Private keys are hidden until login.
        CK_SESSION_INFO info;
        const bool loggedIn = session.functions()->C_GetSessionInfo(session.handle(), &info) == CKR_OK
            && (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
        return loggedIn ? win::NTE_NO_KEY : win::SCARD_W_WRONG_CHV;
    }
    CK_MECHANISM mech = { mechanism, nullptr, 0 };
    QByteArray input = data;
    rv = session.functions()->C_SignInit(session.handle(), &mech, keys.front());
    CK_ULONG length = 0;
    if (rv == CKR_OK)
        rv = session.functions()->C_Sign(session.handle(), reinterpret_cast<CK_BYTE *>(input.data()),
            CK_ULONG(input.size()), nullptr, &length);
    if (rv == CKR_OK) {
        QByteArray signature(int(std::min<CK_ULONG>(length, 16384)), '\0');
        length = CK_ULONG(signature.size());
        rv = session.functions()->C_Sign(session.handle(), reinterpret_cast<CK_BYTE *>(input.data()),
            CK_ULONG(input.size()), reinterpret_cast<CK_BYTE *>(signature.data()), &length);
        if (rv == CKR_OK) {
            signature.resize(int(std::min<CK_ULONG>(length, CK_ULONG(signature.size()))));
            *out = signature;
            return 0;
        }
    }
    qWarning().noquote() << "Token" << QString::fromUtf8(state.location.label) << "signing failed:" << rv;
    return errorOfRv(rv);
}

// A provider handle on one token key.
class TokenContext : public ProviderContext
{
public:
    TokenContext(std::shared_ptr<TokenModule> module, std::shared_ptr<Pkcs11Module> p11,
        const TokenKeyLocation &location, QString container, ossl::Pkey publicKey)
        : m_module(std::move(module))
        , m_container(std::move(container))
        , m_publicKey(std::move(publicKey))
        , m_state(std::make_shared<TokenKeyState>())
    {
        m_state->module = std::move(p11);
        m_state->location = location;
    }

    ~TokenContext() override
    {
        // The session (and its login) ends on the module's thread, where its calls run. A handle
        // that only listed opened none.
        if (m_state->sessionOpened)
            m_module->worker.post([state = m_state] { state->session.reset(); });
    }

    QString providerName() const override { return QLatin1String(TokenProvider::ProviderName); }
    quint32 providerType() const override { return win::PROV_RSA_FULL; }
    QString containerName() const override { return m_container; }
    bool supportsHash(quint32 algId) const override { return digestOfAlgId(algId) != nullptr; }
    quint32 keySpec() const override { return win::AT_KEYEXCHANGE; }

    EvpPkeyPtr publicKey() const override
    {
        if (!m_publicKey || EVP_PKEY_up_ref(m_publicKey.get()) != 1) {
            setLastError(win::NTE_NO_KEY);
            return {};
        }
        return EvpPkeyPtr(m_publicKey.get());
    }

    EvpPkeyPtr privateKey(quint32) override
    {
        const std::shared_ptr<TokenModule> module = m_module;
        const std::shared_ptr<TokenKeyState> state = m_state;
        return tokenBackedKey(m_publicKey.get(),
            [module, state](CK_MECHANISM_TYPE mechanism, const QByteArray &data, QByteArray *signature) {
                return sign(*module, state, mechanism, data, signature);
            });
    }

    int signatureLength(quint32) override { return m_publicKey ? EVP_PKEY_get_size(m_publicKey.get()) : 0; }

    // Logs in with the PIN (a PIN pad token without it). false with SCARD_W_WRONG_CHV,
    // SCARD_W_CHV_BLOCKED, ERROR_PASSWORD_MUST_CHANGE, SCARD_E_NO_SMARTCARD or ERROR_TIMEOUT.
    bool setSignaturePin(const QByteArray &pin) override
    {
        auto code = std::make_shared<quint32>(win::NTE_FAIL);
        const bool finished = m_module->worker.run(
            [state = m_state, pin, code] { *code = loginOnWorker(*state, pin); }, s_signingLimitMs);
        if (!finished)
            return false;
        if (*code)
            setLastError(*code);
        return *code == 0;
    }

    bool generateKey(quint32, int, bool) override
    {
        setLastError(win::NTE_NOT_SUPPORTED);
        return false;
    }

    bool importKey(EVP_PKEY *, quint32) override
    {
        setLastError(win::NTE_NOT_SUPPORTED);
        return false;
    }

    // The hash value signed on the token: RSA as CKM_RSA_PKCS over its DigestInfo, EC as CKM_ECDSA
    // (DER-encoded), least significant byte first like the software providers.
    bool signHash(const HashObject &hash, quint32, QByteArray *signature) override
    {
        if (!signature || !hash.isValid() || !m_publicKey) {
            setLastError(win::ERROR_INVALID_PARAMETER);
            return false;
        }
        const QByteArray digest = const_cast<HashObject &>(hash).hashValue();
        QByteArray out;
        switch (EVP_PKEY_get_base_id(m_publicKey.get())) {
        case EVP_PKEY_RSA: {
            const QByteArray info = digestInfo(digestOfAlgId(hash.algId()), digest);
            if (info.isEmpty() || !sign(*m_module, m_state, CKM_RSA_PKCS, info, &out)) {
                if (info.isEmpty())
                    setLastError(win::NTE_BAD_ALGID);
                return false;
            }
            break;
        }
        case EVP_PKEY_EC: {
            QByteArray raw;
            if (!sign(*m_module, m_state, CKM_ECDSA, digest, &raw))
                return false;
            out = ecdsaSignatureToDer(raw);
            if (out.isEmpty()) {
                setLastError(win::NTE_BAD_SIGNATURE);
                return false;
            }
            break;
        }
        default:
            setLastError(win::NTE_BAD_ALGID);
            return false;
        }
        std::reverse(out.begin(), out.end());
        *signature = out;
        return true;
    }

private:
    static bool sign(TokenModule &module, const std::shared_ptr<TokenKeyState> &state,
        CK_MECHANISM_TYPE mechanism, const QByteArray &data, QByteArray *signature)
    {
        struct Outcome
        {
            quint32 code = win::NTE_FAIL;
            QByteArray signature;
        };
        auto outcome = std::make_shared<Outcome>();
        const bool finished = module.worker.run(
            [state, mechanism, data, outcome] {
                outcome->code = signOnWorker(*state, mechanism, data, &outcome->signature);
            },
            s_signingLimitMs);
        if (!finished)
            return false;
        if (outcome->code) {
            setLastError(outcome->code);
            return false;
        }
        *signature = outcome->signature;
        return true;
    }

    std::shared_ptr<TokenModule> m_module;
    QString m_container;
    ossl::Pkey m_publicKey;
    std::shared_ptr<TokenKeyState> m_state;
};

} // namespace

struct TokenProvider::Private
{
    mutable QMutex mutex;
    mutable QMap<QString, std::shared_ptr<TokenModule>> modules; // by canonical path
    mutable QSet<QString> failed; // paths that did not load, logged once
    mutable bool p11KitRead = false;
    mutable QStringList p11KitPaths;
    // The module files as named, with their canonical paths: resolved once, not at every listing.
    mutable QHash<QString, QString> canonicalPaths;
    bool useP11Kit = true;

    // The certificates (DER) of the last listing by container: what acquireContext opens. Kept
    // apart from the contexts handed out, which carry the provider handles cached on them.
    mutable QHash<QString, QByteArray> listed;
    // The certificate objects of each token at the last listing, by TokenKeyLocation::tokenKey.
    mutable QHash<QString, QList<QByteArray>> tokenCertificates;
    // Token certificates parsed by earlier listings, by DER; the contexts handed out are detached.
    mutable QHash<QByteArray, CertContext> parsed;
};

TokenProvider::TokenProvider()
    : d(new Private)
{
}

TokenProvider::~TokenProvider() = default;

QString TokenProvider::name() const
{
    return QLatin1String(ProviderName);
}

quint32 TokenProvider::type() const
{
    return win::PROV_RSA_FULL;
}

void TokenProvider::setUseP11Kit(bool use)
{
    QMutexLocker lock(&d->mutex);
    d->useP11Kit = use;
}

void TokenProvider::setCallTimeLimits(int listingMs, int signingMs)
{
    s_listingLimitMs = listingMs;
    s_signingLimitMs = signingMs;
}

namespace {

// The module files registered with p11-kit (its configuration, the user's included), as p11-kit
// would load them for this program.
QStringList p11KitModulePaths()
{
    QStringList paths;
    CK_FUNCTION_LIST **loaded = p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
    if (!loaded) {
        qInfo().noquote() << "No PKCS#11 modules registered with p11-kit:" << p11_kit_message();
        return paths;
    }
    for (CK_FUNCTION_LIST **module = loaded; *module; ++module) {
        char *file = p11_kit_module_get_filename(*module);
        if (file)
            paths << QFile::decodeName(file);
        free(file);
    }
    p11_kit_modules_release(loaded);
    return paths;
}

} // namespace

QList<std::shared_ptr<TokenModule>> TokenProvider::modules() const
{
    QMutexLocker lock(&d->mutex);
    if (d->useP11Kit && !d->p11KitRead) {
        d->p11KitPaths = p11KitModulePaths();
        d->p11KitRead = true;
    }
    QStringList candidates = pkcs11MappedModulePaths();
    if (d->useP11Kit)
        candidates << d->p11KitPaths;
    QList<std::shared_ptr<TokenModule>> result;
    QSet<Pkcs11Module *> seen;
    for (const QString &candidate : qAsConst(candidates)) {
        QString key = d->canonicalPaths.value(candidate);
        if (key.isEmpty()) {
            key = QFileInfo(candidate).canonicalFilePath();
            if (key.isEmpty())
                key = candidate; // not there (yet): looked up again next time
            else
                d->canonicalPaths.insert(candidate, key);
        }
        if (d->failed.contains(key))
            continue;
        std::shared_ptr<TokenModule> entry = d->modules.value(key);
        if (!entry) {
            Pkcs11Module::LoadStatus status = Pkcs11Module::LoadStatus::Loaded;
            QString error;
            QElapsedTimer timer;
            timer.start();
            std::shared_ptr<Pkcs11Module> module = Pkcs11Module::loadFile(key, &status, &error);
            const qint64 loadMs = timer.elapsed();
            if (!module) {
                qWarning().noquote() << "PKCS#11 module" << candidate << "skipped:" << error;
                d->failed.insert(key);
                continue;
            }
            // One module under two file names is one module.
            for (const auto &known : qAsConst(d->modules)) {
                if (known->module == module)
                    entry = known;
            }
            if (!entry) {
                entry = std::make_shared<TokenModule>();
                entry->path = key;
                entry->module = module;
                entry->loaded.start();
                entry->loadMs = loadMs;
                qInfo().noquote() << "PKCS#11 module" << key << "loaded";
            }
            d->modules.insert(key, entry);
        }
        if (!seen.contains(entry->module.get())) {
            seen.insert(entry->module.get());
            result << entry;
        }
    }
    return result;
}

QList<CertContext> TokenProvider::storeCertificates() const
{
    QList<CertContext> result;
    QHash<QString, QByteArray> listed;
    QHash<QString, QList<QByteArray>> tokenCertificates;
    QSet<QByteArray> seen;
    // One module at a time: modules are libraries of their own makers, and two of them running at once
    // may race on process-wide state (one calls gmtime, for example).
    for (const std::shared_ptr<TokenModule> &entry : modules()) {
        reloadIfIdle(entry);
        std::shared_ptr<Pkcs11Module> module;
        {
            QMutexLocker lock(&d->mutex);
            module = entry->module;
        }
        if (!module)
            continue;
        auto scan = std::make_shared<ScanResult>();
        const bool finished = entry->worker.run(
            [module, path = entry->path, scan] { scanModule(module, path, scan.get()); }, s_listingLimitMs);
        if (!finished) {
            qWarning().noquote() << "PKCS#11 module" << entry->path << "skipped: it did not answer within"
                                 << s_listingLimitMs << "ms";
            continue;
        }
        entry->reloadable = scan->blankToken;
        for (auto it = scan->tokenCertificates.cbegin(); it != scan->tokenCertificates.cend(); ++it)
            tokenCertificates[it.key()] += it.value();
        for (const QString &problem : qAsConst(scan->problems))
            qWarning().noquote() << "PKCS#11 module" << entry->path << "-" << problem;
        for (const FoundCertificate &found : qAsConst(scan->certificates)) {
            CertContext context = parsedCertificate(found.der);
            if (context.isNull()) {
                qWarning().noquote() << "Token" << QString::fromUtf8(found.location.label)
                                     << "certificate skipped: it does not parse";
                continue;
            }
            if (seen.contains(context.sha1()))
                continue;
            seen.insert(context.sha1());
            KeyProvInfo info;
            info.providerName = name();
            info.providerType = type();
            info.containerName = found.location.container();
            info.keySpec = win::AT_KEYEXCHANGE;
            context.setKeyProvInfo(info);
            listed.insert(info.containerName, found.der);
            result << context;
        }
    }
    QMutexLocker lock(&d->mutex);
    d->listed = listed;
    d->tokenCertificates = tokenCertificates;
    return result;
}

QList<CertContext> TokenProvider::sameTokenCertificates(const KeyProvInfo &info) const
{
    TokenKeyLocation location;
    if (info.providerName != name() || !TokenKeyLocation::parse(info.containerName, &location))
        return {};
    QList<QByteArray> ders;
    {
        QMutexLocker lock(&d->mutex);
        ders = d->tokenCertificates.value(location.tokenKey());
    }
    QList<CertContext> result;
    for (const QByteArray &der : qAsConst(ders)) {
        const CertContext context = parsedCertificate(der);
        if (!context.isNull())
            result << context;
    }
    return result;
}

CertContext TokenProvider::parsedCertificate(const QByteArray &der) const
{
    const int maximumParsed = 256;
    QMutexLocker lock(&d->mutex);
    auto found = d->parsed.constFind(der);
    if (found == d->parsed.cend()) {
        if (d->parsed.size() >= maximumParsed)
            d->parsed.clear();
        found = d->parsed.insert(der, CertContext::fromDer(der));
    }
    return found->detached();
}

void TokenProvider::reloadIfIdle(const std::shared_ptr<TokenModule> &entry) const
{
    QMutexLocker lock(&d->mutex);
    // Only a module nobody else holds (no session, no call, no other user in the process), at most
    // once a second and at most a tenth of the time (a large store takes long to initialise).
    if (!entry->reloadable || !entry->module || entry->module.use_count() != 1
        || entry->loaded.elapsed() < std::max<qint64>(1000, 10 * entry->loadMs))
        return;
    entry->module.reset();
    Pkcs11Module::LoadStatus status = Pkcs11Module::LoadStatus::Loaded;
    QString error;
    QElapsedTimer timer;
    timer.start();
    entry->module = Pkcs11Module::loadFile(entry->path, &status, &error);
    entry->loadMs = timer.elapsed();
    entry->loaded.start();
    qDebug().noquote() << "PKCS#11 module" << entry->path << "initialised afresh in" << entry->loadMs << "ms";
    if (!entry->module) {
        qWarning().noquote() << "PKCS#11 module" << entry->path << "skipped:" << error;
        d->failed.insert(entry->path);
        for (auto it = d->modules.begin(); it != d->modules.end();) {
            if (it.value() == entry)
                it = d->modules.erase(it);
            else
                ++it;
        }
    }
}

std::shared_ptr<ProviderContext> TokenProvider::acquireContext(const QString &container, quint32 flags)
{
    TokenKeyLocation location;
    if ((flags & (win::CRYPT_NEWKEYSET | win::CRYPT_DELETEKEYSET | win::CRYPT_VERIFYCONTEXT))
        || !TokenKeyLocation::parse(container, &location)) {
        setLastError(flags & (win::CRYPT_NEWKEYSET | win::CRYPT_DELETEKEYSET | win::CRYPT_VERIFYCONTEXT)
                ? win::NTE_NOT_SUPPORTED
                : win::NTE_BAD_KEYSET);
        return {};
    }
    QByteArray der;
    std::shared_ptr<TokenModule> module;
    std::shared_ptr<Pkcs11Module> p11;
    {
        QMutexLocker lock(&d->mutex);
        der = d->listed.value(container);
        module = d->modules.value(location.modulePath);
        if (module)
            p11 = module->module;
    }
    const CertContext certificate = CertContext::fromDer(der);
    // Only what a listing found can be opened: a container names a key that was seen on a token.
    if (certificate.isNull() || !p11) {
        setLastError(win::NTE_BAD_KEYSET);
        return {};
    }
    EVP_PKEY *key = X509_get0_pubkey(certificate.x509());
    if (!key || EVP_PKEY_up_ref(key) != 1) {
        setLastError(win::NTE_BAD_PUBLIC_KEY);
        return {};
    }
    return std::make_shared<TokenContext>(module, p11, location, container, ossl::Pkey(key));
}

TokenPinState TokenProvider::pinState(const KeyProvInfo &info) const
{
    TokenKeyLocation location;
    if (info.providerName != name() || !TokenKeyLocation::parse(info.containerName, &location))
        return TokenPinState::NotOnToken;
    std::shared_ptr<TokenModule> entry;
    std::shared_ptr<Pkcs11Module> p11;
    {
        QMutexLocker lock(&d->mutex);
        entry = d->modules.value(location.modulePath);
        if (entry)
            p11 = entry->module;
    }
    if (!p11)
        return TokenPinState::NotOnToken;
    struct Outcome
    {
        bool found = false;
        CK_FLAGS flags = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    const bool finished = entry->worker.run(
        [module = p11, location, outcome] {
            CK_SLOT_ID slot = 0;
            CK_TOKEN_INFO tokenInfo = {};
            outcome->found = findTokenSlot(*module, location.serial, location.label, &slot, &tokenInfo);
            outcome->flags = tokenInfo.flags;
        },
        s_listingLimitMs);
    if (!finished || !outcome->found)
        return TokenPinState::NotOnToken;
    if (outcome->flags & CKF_USER_PIN_LOCKED)
        return TokenPinState::Locked;
    if (outcome->flags & CKF_USER_PIN_TO_BE_CHANGED)
        return TokenPinState::MustChange;
    if (outcome->flags & CKF_USER_PIN_FINAL_TRY)
        return TokenPinState::FinalTry;
    if (outcome->flags & CKF_USER_PIN_COUNT_LOW)
        return TokenPinState::CountLow;
    return TokenPinState::Normal;
}

QList<CertContext> sameTokenCertificates(const CertContext &certificate)
{
    if (certificate.isNull())
        return {};
    const KeyProvInfo info = certificate.keyProvInfo();
    for (const auto &provider : providers::all()) {
        if (auto token = std::dynamic_pointer_cast<TokenProvider>(provider)) {
            if (info.providerName == token->name())
                return token->sameTokenCertificates(info);
        }
    }
    return {};
}

TokenPinState tokenPinState(const CertContext &certificate)
{
    if (certificate.isNull())
        return TokenPinState::NotOnToken;
    const KeyProvInfo info = certificate.keyProvInfo();
    for (const auto &provider : providers::all()) {
        if (auto token = std::dynamic_pointer_cast<TokenProvider>(provider)) {
            if (info.providerName == token->name())
                return token->pinState(info);
        }
    }
    return TokenPinState::NotOnToken;
}

} // namespace platform
