/*
 * Implements a software key provider whose containers are text files under the platform root. Each
 * file holds a fixed header line, KeySpec and Exportable lines, then a PUBLIC KEY block and a
 * plain or encrypted PKCS#8 private key block. SoftwareProvider checks names and flags and
 * creates, deletes or opens a container file. Each SoftwareContext rereads the file on every key
 * query and decodes the private key only when asked. New keys are encrypted with the PIN last
 * given to setSignaturePin. RSA keys serve the non-GOST types and GOST R 34.10-2012 keys serve the
 * GOST ones.
 */
#include "platform/stores/SoftwareProvider.h"

#include "platform/base/OpenSslOwners.h"
#include "platform/base/WinError.h"
#include "platform/files/PlatformRoot.h"
#include "platform/stores/Gost.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QUrl>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace platform {

namespace {

// readContainer requires the file to start with this line, and encodeContainer writes it first.
const char ContainerMagic[] = "TernvikContainer: 1";

// The parsed content of a container file; the private key stays encoded until it is needed.
struct ContainerFile
{
    quint32 keySpec = 0;
    bool exportable = false;
    ossl::Pkey publicKey;
    QByteArray privatePem; // the private key PEM block, possibly encrypted
    // Set from the PEM block name without decrypting; privateKey uses it to decide whether a PIN
    // is needed.
    bool encrypted = false;
};

// OpenSSL passphrase callback: userData is the context's PIN, copied without a terminator, and its
// length is returned.
int pinCallback(char *buffer, int size, int, void *userData)
{
    const QByteArray *pin = static_cast<const QByteArray *>(userData);
    // An empty PIN never opens an encrypted key; refusing here keeps OpenSSL from prompting.
    if (!pin || pin->isEmpty() || pin->size() > size)
        return -1;
    memcpy(buffer, pin->constData(), size_t(pin->size()));
    return pin->size();
}

// Reads a container file. NTE_BAD_KEYSET: the file is missing or damaged (every PEM block must
// decode and the header must be ours).
Status readContainer(const QString &path, ContainerFile *out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return Failure { win::NTE_BAD_KEYSET };
    }
    // Only the first 1 << 20 bytes (1 MiB) are read, so anything beyond them is never parsed.
    const QByteArray content = file.read(1 << 20);
    const int firstBlock = content.indexOf("-----BEGIN");
    // The header is everything before the first PEM block, or the whole file without one. Lines
    // without a colon and unknown keys are ignored, and a non-numeric KeySpec reads as 0.
    const QByteArray header = firstBlock < 0 ? content : content.left(firstBlock);
    if (!header.startsWith(ContainerMagic)) {
        return Failure { win::NTE_BAD_KEYSET };
    }
    for (const QByteArray &line : header.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray key = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (key == "KeySpec")
            out->keySpec = value.toUInt();
        else if (key == "Exportable")
            out->exportable = value == "1";
    }
    if (firstBlock < 0)
        return {}; // a container without a key
    ossl::Bio bio = ossl::memoryBio(content);
    (void)BIO_seek(bio.get(), firstBlock);
    bool havePublic = false;
    for (;;) {
        char *name = nullptr;
        char *pemHeader = nullptr;
        unsigned char *data = nullptr;
        long length = 0;
        // Remembering the position lets a failed read be classed: the end is valid only if no
        // "-----BEGIN" remains from here, and anything else is a damaged block.
        const long before = BIO_tell(bio.get());
        if (PEM_read_bio(bio.get(), &name, &pemHeader, &data, &length) != 1) {
            const unsigned long err = ERR_peek_last_error();
            ERR_clear_error();
            // The normal end: no further block.
            if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE && content.indexOf("-----BEGIN", int(before)) < 0)
                break;
            return Failure { win::NTE_BAD_KEYSET };
        }
        // These owners free what PEM_read_bio allocated when each iteration ends.
        const ossl::Chars nameOwner(name);
        const ossl::Chars headerOwner(pemHeader);
        const ossl::Bytes dataOwner(data);
        const QByteArray blockName(name);
        const QByteArray der(reinterpret_cast<const char *>(data), int(length));
        // Blocks of other names are skipped, and a later block of the same kind replaces an
        // earlier one.
        if (blockName == "PUBLIC KEY") {
            const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
            out->publicKey.reset(d2i_PUBKEY(nullptr, &p, der.size()));
            havePublic = out->publicKey != nullptr;
        } else if (blockName == "PRIVATE KEY" || blockName == "ENCRYPTED PRIVATE KEY") {
            out->encrypted = blockName == "ENCRYPTED PRIVATE KEY";
            // The block is rebuilt from its decoded bytes as a single base64 line without PEM
            // headers, for PEM_read_bio_PrivateKey in privateKey.
            out->privatePem = "-----BEGIN " + blockName + "-----\n" + der.toBase64() + "\n-----END "
                + blockName + "-----\n";
            // Only an unencrypted key can be checked here; an encrypted one is first decoded when
            // privateKey has a PIN.
            if (!out->encrypted) {
                const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
                ossl::Pkey check(d2i_AutoPrivateKey(nullptr, &p, der.size()));
                if (!check) {
                    ERR_clear_error();
                    return Failure { win::NTE_BAD_KEYSET };
                }
            }
        }
    }
    ERR_clear_error();
    // A file with blocks counts as a container only with both a decodable public key and a private
    // key block.
    if (!havePublic || out->privatePem.isEmpty()) {
        return Failure { win::NTE_BAD_KEYSET };
    }
    return {};
}

// Without a key the result is just the header used for a new container. A failing PEM write gives
// an empty array, which store treats as failure.
QByteArray encodeContainer(quint32 keySpec, bool exportable, EVP_PKEY *key, const QByteArray &pin)
{
    QByteArray text = QByteArray(ContainerMagic) + "\nKeySpec: " + QByteArray::number(keySpec)
        + "\nExportable: " + (exportable ? "1" : "0") + "\n";
    if (!key)
        return text;
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1)
        return {};
    // An empty PIN stores the key unencrypted; any other PIN is the AES-256-CBC passphrase
    // privateKey will later need.
    const int ok = pin.isEmpty()
        ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
        : PEM_write_bio_PKCS8PrivateKey(
            bio.get(), key, EVP_aes_256_cbc(), pin.constData(), pin.size(), nullptr, nullptr);
    if (ok != 1) {
        ERR_clear_error();
        return {};
    }
    return text + ossl::bioContents(bio.get());
}

// A GOST R 34.10-2012 key of the provider's size with the parameter set A.
EVP_PKEY *generateGostKey(quint32 providerType)
{
    // Every provider type other than the 512-bit one gets a 256-bit key.
    const int nid
        = providerType == win::PROV_GOST_2012_512 ? NID_id_GostR3410_2012_512 : NID_id_GostR3410_2012_256;
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_id(nid, nullptr));
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A") <= 0
        || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

// A handle on one container. An empty container name marks a verify-only context, where load and
// the key operations fail with NTE_BAD_KEYSET.
class SoftwareContext : public ProviderContext
{
public:
    SoftwareContext(QString providerName, quint32 providerType, QString container)
        : m_providerName(std::move(providerName))
        , m_providerType(providerType)
        , m_container(std::move(container))
    {
    }
    ~SoftwareContext() override { m_pin.fill('\0'); }

    QString providerName() const override { return m_providerName; }
    quint32 providerType() const override { return m_providerType; }
    QString containerName() const override { return m_container; }
    bool supportsHash(quint32 algId) const override
    {
        return SoftwareProvider::supportsHashOfType(m_providerType, algId);
    }

    // Gives 0 when the file cannot be loaded, and also for a new container, whose header records
    // 0.
    quint32 keySpec() const override
    {
        ContainerFile file;
        return load(&file).orLastError() ? file.keySpec : 0;
    }

    Result<EvpPkeyPtr> publicKey() const override
    {
        ContainerFile file;
        if (const Status loaded = load(&file); !loaded)
            return Failure { loaded.error() };
        if (!file.publicKey)
            return Failure { win::NTE_NO_KEY };
        return EvpPkeyPtr(file.publicKey.release());
    }

    Result<EvpPkeyPtr> privateKey(quint32 keySpec) override
    {
        // The lock keeps setSignaturePin from replacing m_pin while pinCallback reads it.
        QMutexLocker lock(&m_mutex);
        ContainerFile file;
        if (const Status loaded = load(&file); !loaded)
            return Failure { loaded.error() };
        // A key is found only under the spec it was stored with, so asking for AT_SIGNATURE from
        // an AT_KEYEXCHANGE container gives NTE_NO_KEY.
        if (file.privatePem.isEmpty() || file.keySpec != keySpec)
            return Failure { win::NTE_NO_KEY };
        if (file.encrypted && m_pin.isEmpty())
            return Failure { win::SCARD_W_WRONG_CHV };
        ossl::Bio bio = ossl::memoryBio(file.privatePem);
        EVP_PKEY *key = PEM_read_bio_PrivateKey(bio.get(), nullptr, pinCallback, &m_pin);
        if (!key) {
            ERR_clear_error();
            // For an encrypted key, a decode failure is reported as a wrong PIN.
            return Failure { file.encrypted ? win::SCARD_W_WRONG_CHV : win::NTE_BAD_KEYSET };
        }
        return EvpPkeyPtr(key);
    }

    Status setSignaturePin(const QByteArray &pin) override
    {
        QMutexLocker lock(&m_mutex);
        // The old PIN is zeroed before replacement; the new one applies to later privateKey calls
        // and to keys stored afterwards.
        m_pin.fill('\0');
        m_pin = pin;
        return {};
    }

    Status generateKey(quint32 keySpec, int bits, bool exportable) override
    {
        if (m_container.isEmpty()) {
            return Failure { win::NTE_BAD_KEYSET };
        }
        if (keySpec != win::AT_KEYEXCHANGE && keySpec != win::AT_SIGNATURE) {
            return Failure { win::NTE_BAD_TYPE };
        }
        // The range is checked for every type, though a GOST key's size follows the provider type
        // and ignores bits.
        if (bits < 512 || bits > 16384) {
            return Failure { win::NTE_BAD_FLAGS };
        }
        ossl::Pkey key(SoftwareProvider::isGostType(m_providerType) ? generateGostKey(m_providerType)
                                                                    : EVP_RSA_gen(unsigned(bits)));
        if (!key) {
            ERR_clear_error();
            return Failure { win::NTE_FAIL };
        }
        return store(keySpec, exportable, key.get());
    }

    Status importKey(EVP_PKEY *key, quint32 keySpec) override
    {
        if (m_container.isEmpty() || !key) {
            return Failure { m_container.isEmpty() ? win::NTE_BAD_KEYSET : win::ERROR_INVALID_PARAMETER };
        }
        if (keySpec != win::AT_KEYEXCHANGE && keySpec != win::AT_SIGNATURE) {
            return Failure { win::NTE_BAD_TYPE };
        }
        if (!SoftwareProvider::acceptsKey(m_providerType, key)) {
            return Failure { win::NTE_BAD_ALGID };
        }
        // Imported keys are always stored with Exportable set to 1.
        return store(keySpec, true, key);
    }

private:
    Status load(ContainerFile *file) const
    {
        if (m_container.isEmpty()) {
            return Failure { win::NTE_BAD_KEYSET };
        }
        return readContainer(SoftwareProvider::containerPath(m_container), file);
    }

    // Rewrites the whole container through writeFileAtomically, replacing any earlier key, and
    // encrypts under the same lock privateKey takes.
    Status store(quint32 keySpec, bool exportable, EVP_PKEY *key)
    {
        QMutexLocker lock(&m_mutex);
        const QByteArray data = encodeContainer(keySpec, exportable, key, m_pin);
        if (data.isEmpty() || !writeFileAtomically(SoftwareProvider::containerPath(m_container), data)) {
            return Failure { win::NTE_FAIL };
        }
        return {};
    }

    QString m_providerName;
    quint32 m_providerType;
    QString m_container;
    mutable QMutex m_mutex;
    QByteArray m_pin;
};

} // namespace

SoftwareProvider::SoftwareProvider(const QString &name, quint32 type)
    : m_name(name)
    , m_type(type)
{
}

// Other characters become %XX, so "a/b" maps to containers/a%2Fb.pem. Since '%' is encoded too,
// distinct names never share a file.
QString SoftwareProvider::containerPath(const QString &container)
{
    // Percent-encoding removes '/' and '\' (and with them any way out of the folder).
    const QByteArray encoded = QUrl::toPercentEncoding(container, " {}()@#$!+=,;'[]~");
    return platformPath(
        QStringLiteral("containers/") + QString::fromLatin1(encoded) + QStringLiteral(".pem"));
}

// MD5 and SHA-1 are offered by every type, SHA-256 only by PROV_RSA_AES, and the GOST hashes only
// by the two GOST types.
bool SoftwareProvider::supportsHashOfType(quint32 providerType, quint32 algId)
{
    switch (algId) {
    case win::CALG_MD5:
    case win::CALG_SHA1:
        return true;
    case win::CALG_SHA_256:
        return providerType == win::PROV_RSA_AES;
    case win::CALG_GR3411:
    case win::CALG_GR3411_2012_256:
    case win::CALG_GR3411_2012_512:
        return isGostType(providerType);
    default:
        return false;
    }
}

bool SoftwareProvider::isGostType(quint32 providerType)
{
    return providerType == win::PROV_GOST_2012_256 || providerType == win::PROV_GOST_2012_512;
}

// A non-GOST type takes any non-GOST key. The 256-bit GOST type also takes 2001 keys, while the
// 512-bit type takes only 512-bit keys.
bool SoftwareProvider::acceptsKey(quint32 providerType, const EVP_PKEY *key)
{
    if (!isGostType(providerType))
        return !gost::isGostKey(key);
    const int id = EVP_PKEY_get_base_id(key);
    if (providerType == win::PROV_GOST_2012_512)
        return id == NID_id_GostR3410_2012_512;
    return id == NID_id_GostR3410_2012_256 || id == NID_id_GostR3410_2001;
}

Result<std::shared_ptr<ProviderContext>> SoftwareProvider::acquireContext(
    const QString &container, quint32 flags)
{
    // Without the GOST module a GOST container can be neither read nor written.
    if (isGostType(m_type) && !gost::available()) {
        return Failure { win::NTE_PROV_DLL_NOT_FOUND };
    }
    // A verify context needs no container name and does not touch the file system.
    if (flags & win::CRYPT_VERIFYCONTEXT)
        return std::make_shared<SoftwareContext>(m_name, m_type, QString());
    if (container.isEmpty() || container.contains(QChar(0))) {
        return Failure { win::NTE_BAD_KEYSET_PARAM };
    }
    const QString path = containerPath(container);
    // Deletion is checked before creation, so flags with both set delete the container.
    if (flags & win::CRYPT_DELETEKEYSET) {
        if (!QFile::exists(path)) {
            return Failure { win::NTE_BAD_KEYSET };
        }
        // Deleted: no handle and no failure.
        if (!QFile::remove(path))
            return Failure { win::NTE_PERM };
        return std::shared_ptr<ProviderContext>();
    }
    if (flags & win::CRYPT_NEWKEYSET) {
        if (QFile::exists(path)) {
            return Failure { win::NTE_EXISTS };
        }
        // A new container holds only the header, with KeySpec 0, until generateKey or importKey
        // stores a key.
        if (!writeFileAtomically(path, encodeContainer(0, false, nullptr, {}))) {
            return Failure { win::NTE_FAIL };
        }
        return std::make_shared<SoftwareContext>(m_name, m_type, container);
    }
    // An existing container is read once here to check it; the context rereads it on each use.
    ContainerFile file;
    if (const Status read = readContainer(path, &file); !read)
        return Failure { read.error() };
    return std::make_shared<SoftwareContext>(m_name, m_type, container);
}

} // namespace platform
