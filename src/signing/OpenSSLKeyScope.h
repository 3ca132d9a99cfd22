#pragma once

// Keeps the private keys that OpenSSLSigner reads while it is open, so that a sign request of many
// messages reads and decrypts each key file once instead of once per message. Open one on the
// stack for the duration of one sign request, on the thread that signs:
//
//     OpenSSLKeyScope keys;
//     for (...) { OpenSSLSigner signer; signer.setParameters(p); signer.sign(...); }
//
// A key is reused only for the same path, the same password and an unchanged file (device, inode,
// size, modification time); a key that failed to read is never kept. Scopes nest: an inner scope
// shares the keys of the outer one, and the keys are freed when the outermost scope ends. Without
// an open scope every signer reads its key itself.
class OpenSSLKeyScope
{
public:
    OpenSSLKeyScope();
    ~OpenSSLKeyScope();
    OpenSSLKeyScope(const OpenSSLKeyScope &) = delete;
    OpenSSLKeyScope &operator=(const OpenSSLKeyScope &) = delete;

    // Whether a scope is open on the calling thread.
    static bool isOpen();
};
