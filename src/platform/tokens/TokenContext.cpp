/*
 * Gives the token provider a ProviderContext for one key held on a PKCS#11 token, with login and
 * signing run as closures on the module's worker thread and results reported as Windows error
 * codes. Each context holds a TokenKeyState that it shares, by reference count, with every closure
 * it hands to the worker. A closure therefore still has the module, location and session even if
 * the context is destroyed first. ensureSession finds the token's slot by serial and label on
 * every call and keeps one session per slot, and the login and sign helpers build on it.
 * privateKey wraps the public key as an OpenSSL key whose signing calls back into the same worker
 * path that signHash uses directly.
 */
#include "platform/tokens/TokenContext.h"

#include "platform/base/WinError.h"
#include "platform/tokens/Pkcs11Module.h"
#include "platform/tokens/TokenKey.h"
#include "platform/tokens/TokenObjects.h"
#include "platform/tokens/TokenProvider.h"
#include "platform/tokens/TokenWorker.h"

#include <QtDebug>

#include <algorithm>

namespace platform {

namespace {

// What a context knows of its key, shared with the calls it hands to the module's worker.
struct TokenKeyState
{
    // Held by shared pointer, so the module outlives the context for as long as any posted closure
    // still references this state.
    std::shared_ptr<Pkcs11Module> module;
    TokenKeyLocation location;
    // Only touched on the module's worker thread.
    std::unique_ptr<Pkcs11Session> session;
    // Atomic because the destructor reads it on the caller's thread while ensureSession sets it on
    // the worker. It is never set back to false, not even when the session is reset.
    std::atomic<bool> sessionOpened { false };
};

// Opens (once) a session on the key's token; on the worker thread.
quint32 ensureSession(TokenKeyState &state, CK_TOKEN_INFO *info)
{
    // The slot is looked up again on every call, so a token that was pulled out or moved to
    // another slot is noticed here. A session on a different slot is replaced, and the old session
    // (and its login) is dropped with it.
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO fresh;
    if (!findTokenSlot(*state.module, state.location.serial, state.location.label, &slot, &fresh))
        return win::SCARD_E_NO_SMARTCARD;
    if (info)
        *info = fresh;
    // The session is reused only when it is on the same slot, which keeps a successful login in
    // place for later signing.
    if (state.session && state.session->slot() == slot)
        return 0;
    CK_RV rv = CKR_OK;
    // CKF_SERIAL_SESSION must always be set in PKCS#11, and without CKF_RW_SESSION the session is
    // read-only. Read-only is enough to log in and to sign.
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
    // The token's flags are checked before any login attempt, so a locked PIN, or one that must be
    // changed, is reported without spending a try.
    if (info.flags & CKF_USER_PIN_LOCKED)
        return win::SCARD_W_CHV_BLOCKED;
    if (info.flags & CKF_USER_PIN_TO_BE_CHANGED)
        return win::ERROR_PASSWORD_MUST_CHANGE;
    CK_RV rv = CKR_OK;
    // On a protected-authentication-path token the pin argument is ignored, even when it is not
    // empty.
    if (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
        // The PIN is entered on the reader's own pad.
        rv = state.session->loginOnPinPad(CKU_USER);
    } else if (pin.isEmpty()) {
        // An empty PIN is never right; trying it would only use up an attempt.
        return win::SCARD_W_WRONG_CHV;
    } else {
        rv = state.session->login(CKU_USER, pin);
    }
    if (rv != CKR_OK) {
        qWarning().noquote() << "Token" << QString::fromUtf8(state.location.label) << "login failed:" << rv;
        return errorOfRv(rv);
    }
    // A certificate whose key the token hid until login was offered on trust: the key must be
    // there now, or signing would fail later with a less telling error.
    std::vector<CK_OBJECT_HANDLE> keys;
    // Runs after a successful login, when private objects have become visible to the session.
    rv = findPrivateKey(*state.session, state.location.id, keys);
    if (rv != CKR_OK)
        return errorOfRv(rv);
    if (keys.empty()) {
        qWarning().noquote() << "Token" << QString::fromUtf8(state.location.label)
                             << "holds no private key for the certificate with CKA_ID"
                             << state.location.id.toHex();
        return win::NTE_NO_KEY;
    }
    return 0;
}

quint32 signOnWorker(
    TokenKeyState &state, CK_MECHANISM_TYPE mechanism, const QByteArray &data, QByteArray *out)
{
    if (const quint32 code = ensureSession(state, nullptr))
        return code;
    Pkcs11Session &session = *state.session;
    std::vector<CK_OBJECT_HANDLE> keys;
    CK_RV rv = findPrivateKey(session, state.location.id, keys);
    if (rv != CKR_OK)
        return errorOfRv(rv);
    if (keys.empty()) {
        // Private keys are hidden until login.
        CK_SESSION_INFO info;
        // When the search finds no key, the session state decides the error: a logged-in session
        // gets NTE_NO_KEY, and anything else gets SCARD_W_WRONG_CHV. That includes the case where
        // C_GetSessionInfo itself fails.
        const bool loggedIn = session.functions()->C_GetSessionInfo(session.handle(), &info) == CKR_OK
            && (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS);
        return loggedIn ? win::NTE_NO_KEY : win::SCARD_W_WRONG_CHV;
    }
    CK_MECHANISM mech = { mechanism, nullptr, 0 };
    // A copy is made because C_Sign takes a non-const buffer and data is const.
    QByteArray input = data;
    rv = session.functions()->C_SignInit(session.handle(), &mech, keys.front());
    // The first C_Sign, with a null output buffer, only asks for the signature length. The signing
    // operation stays active after that size query, so the second call produces the signature.
    CK_ULONG length = 0;
    if (rv == CKR_OK)
        rv = session.functions()->C_Sign(session.handle(), reinterpret_cast<CK_BYTE *>(input.data()),
            CK_ULONG(input.size()), nullptr, &length);
    if (rv == CKR_OK) {
        // The buffer is capped at 16384 bytes. A 2048-bit RSA key reports 256 and gets exactly 256
        // bytes, while a module reporting 100000 still gets only 16384.
        QByteArray signature(int(std::min<CK_ULONG>(length, 16384)), '\0');
        length = CK_ULONG(signature.size());
        rv = session.functions()->C_Sign(session.handle(), reinterpret_cast<CK_BYTE *>(input.data()),
            CK_ULONG(input.size()), reinterpret_cast<CK_BYTE *>(signature.data()), &length);
        if (rv == CKR_OK) {
            // The second call may return fewer bytes than first announced, for example for ECDSA,
            // so the buffer is cut to the length actually written.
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

    Result<EvpPkeyPtr> publicKey() const override
    {
        // The extra reference belongs to the returned EvpPkeyPtr, so freeing the result leaves
        // m_publicKey's own reference intact.
        if (!m_publicKey || EVP_PKEY_up_ref(m_publicKey.get()) != 1)
            return Failure { win::NTE_NO_KEY };
        return EvpPkeyPtr(m_publicKey.get());
    }

    // Each call builds a fresh OpenSSL key. Its closure captures shared pointers to the module and
    // the state, so the key keeps working after this context is destroyed.
    Result<EvpPkeyPtr> privateKey(quint32) override
    {
        const std::shared_ptr<TokenModule> module = m_module;
        const std::shared_ptr<TokenKeyState> state = m_state;
        return tokenBackedKey(m_publicKey.get(),
            [module, state](CK_MECHANISM_TYPE mechanism, const QByteArray &data, QByteArray *signature) {
                return sign(*module, state, mechanism, data, signature);
            });
    }

    int signatureLength(quint32) override { return m_publicKey ? EVP_PKEY_get_size(m_publicKey.get()) : 0; }

    // Logs in with the PIN (a PIN pad token without it). Fails with SCARD_W_WRONG_CHV,
    // SCARD_W_CHV_BLOCKED, ERROR_PASSWORD_MUST_CHANGE, SCARD_E_NO_SMARTCARD or ERROR_TIMEOUT.
    Status setSignaturePin(const QByteArray &pin) override
    {
        // The result slot is shared with the closure, so the closure writes to storage that does
        // not depend on this stack frame. It starts as NTE_FAIL, so a closure that never ran is
        // not read as success.
        auto code = std::make_shared<quint32>(win::NTE_FAIL);
        const Status finished = m_module->worker.run(
            [state = m_state, pin, code] { *code = loginOnWorker(*state, pin); }, TokenCallLimits::signingMs);
        // A run that did not finish, for example ERROR_TIMEOUT, is returned as it stands, without
        // reading the code.
        if (!finished)
            return finished;
        if (*code)
            return Failure { *code };
        return {};
    }

    Status generateKey(quint32, int, bool) override { return Failure { win::NTE_NOT_SUPPORTED }; }

    Status importKey(EVP_PKEY *, quint32) override { return Failure { win::NTE_NOT_SUPPORTED }; }

    // The hash value signed on the token: RSA as CKM_RSA_PKCS over its DigestInfo, EC as CKM_ECDSA
    // (DER-encoded), least significant byte first like the software providers.
    bool signHash(const HashObject &hash, quint32, QByteArray *signature) override
    {
        if (!signature || !hash.isValid() || !m_publicKey) {
            setLastError(win::ERROR_INVALID_PARAMETER);
            return false;
        }
        // hashValue is called through const_cast because it is not a const member.
        const QByteArray digest = const_cast<HashObject &>(hash).hashValue();
        QByteArray out;
        switch (EVP_PKEY_get_base_id(m_publicKey.get())) {
        case EVP_PKEY_RSA: {
            // CKM_RSA_PKCS applies only the PKCS#1 padding, so the digest is wrapped in its
            // DigestInfo first. An unknown hash algorithm gives an empty DigestInfo and
            // NTE_BAD_ALGID. A signing failure has already set the last error inside sign.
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
            // The token returns r||s side by side. Converting it to DER happens before the byte
            // reversal below.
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
        // The whole buffer is reversed, so bytes 01 02 03 become 03 02 01. For EC keys this
        // reverses the DER encoding as well.
        std::reverse(out.begin(), out.end());
        *signature = out;
        return true;
    }

private:
    // Runs signOnWorker on the module's worker and returns false with the last error set. That
    // error comes from orLastError when the run did not finish, or from the worker's code when
    // signing failed.
    static bool sign(TokenModule &module, const std::shared_ptr<TokenKeyState> &state,
        CK_MECHANISM_TYPE mechanism, const QByteArray &data, QByteArray *signature)
    {
        struct Outcome
        {
            quint32 code = win::NTE_FAIL;
            QByteArray signature;
        };
        // Shared with the closure so that the code and signature it writes outlive this frame.
        auto outcome = std::make_shared<Outcome>();
        const bool finished = module.worker
                                  .run(
                                      [state, mechanism, data, outcome] {
                                          outcome->code
                                              = signOnWorker(*state, mechanism, data, &outcome->signature);
                                      },
                                      TokenCallLimits::signingMs)
                                  .orLastError();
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
    // Shared with every closure posted to the worker. The destructor uses it to end the session on
    // that thread.
    std::shared_ptr<TokenKeyState> m_state;
};

} // namespace

std::shared_ptr<ProviderContext> makeTokenContext(std::shared_ptr<TokenModule> module,
    std::shared_ptr<Pkcs11Module> p11, const TokenKeyLocation &location, QString container,
    ossl::Pkey publicKey)
{
    return std::make_shared<TokenContext>(
        std::move(module), std::move(p11), location, std::move(container), std::move(publicKey));
}

} // namespace platform
