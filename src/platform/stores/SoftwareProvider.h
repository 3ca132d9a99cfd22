#pragma once

#include "platform/stores/CryptoProvider.h"

namespace platform {

// A software provider over the shared container folder containers/ of the platform root. Each
// container is one file <name>.pem (mode 0600): a short header with the key spec, the public key
// and the private key, the latter encrypted (PKCS#8, AES-256) when a PIN was set on creation.
// The built-in providers differ in the hashes and keys they accept: type 1 (PROV_RSA_FULL) MD5
// and SHA-1, type 24 (PROV_RSA_AES) also SHA-256; the GOST types 80 and 81 GOST keys (of 256 and
// 512 bits) with the GOST R 34.11 hashes, and only while the GOST module is loaded.
class SoftwareProvider : public CryptoProvider
{
public:
    SoftwareProvider(const QString &name, quint32 type);

    QString name() const override { return m_name; }
    quint32 type() const override { return m_type; }
    // Also CRYPT_DELETEKEYSET, which removes the container and returns null with last error 0.
    Result<std::shared_ptr<ProviderContext>> acquireContext(const QString &container, quint32 flags) override;

    // The file of a container; names are percent-encoded where they would leave the folder.
    static QString containerPath(const QString &container);
    static bool supportsHashOfType(quint32 providerType, quint32 algId);
    static bool isGostType(quint32 providerType);
    // Whether a provider of the type holds the key: GOST providers GOST keys of their size, the
    // others no GOST key.
    static bool acceptsKey(quint32 providerType, const EVP_PKEY *key);

private:
    QString m_name;
    quint32 m_type;
};

} // namespace platform
