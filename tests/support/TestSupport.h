#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Helpers shared by the tests: running external programs (openssl, certutil, the service's own
// binaries) and making test keys and certificates with the openssl command line.
namespace testsupport {

struct ProcessResult
{
    int exitCode = -1; // -1 when the program did not start or crashed
    bool timedOut = false;
    QByteArray out;
    QByteArray err;
    bool ok() const { return exitCode == 0 && !timedOut; }
};

// Runs a program with an argument list (never through a shell), feeding `input` on standard input.
ProcessResult runProcess(
    const QString &program, const QStringList &args, const QByteArray &input = {}, int timeoutMs = 60000);

// `openssl <args>`; QFAILs are left to the caller.
ProcessResult openssl(const QStringList &args, const QByteArray &input = {});

// Paths of the source tree and the build tree.
QString sourcePath(const QString &relative);
QString binaryPath(const QString &relative);

// The per-test scratch folder made by tests/hermetic.sh (falls back to TMPDIR).
QString testRoot();

// Makes `<dir>/<name>.key` (PKCS#8 PEM, unencrypted) and `<dir>/<name>.crt` (self-signed PEM) with
// `openssl req`. `keyAlg` is an -newkey argument such as "rsa:2048" or "ed25519"; `subject` like
// "/CN=Test". `days` may be negative for an expired certificate (it is then back-dated).
bool makeSelfSigned(const QString &dir, const QString &name, const QString &subject,
    const QString &keyAlg = QStringLiteral("rsa:2048"), int days = 365);

// An authority chain as real authorities issue it, made with the openssl command line: a root
// `<dir>/<name>-root` ("Holdings Root <name>"), an intermediate `<name>-int` ("Issuing CA <name>")
// issued by it, and a user certificate `<name>-user` ("User <name>") issued by the intermediate,
// each as .crt (PEM) with its unencrypted .key.
bool makeAuthorityChain(const QString &dir, const QString &name);

// Puts a certificate and its key into the personal store with `ternvik-store import` over a PKCS#12
// made next to the key; with a `pin` the container is protected by it. `exportArgs` go to `openssl
// pkcs12 -export` (an engine, the key's -passin). The tool's stdout holds
// "fingerprint<TAB>container<TAB>provider"; on failure its stderr (or openssl's) says why.
ProcessResult importToStore(const QString &certFile, const QString &keyFile, const QString &pin = {},
    const QStringList &exportArgs = {});

// Writes data to a file, returns false on failure.
bool writeFile(const QString &path, const QByteArray &data);
QByteArray readFile(const QString &path);

// The lines of a text file (local 8-bit encoding) without their line ends.
QStringList fileLines(const QString &path);

// The permission bits of a path (of a link itself, not of its target); -1 when there is none.
int modeOf(const QString &path);

// Whether the raw signature (bytes) verifies over data with `openssl dgst -<digest> -verify` and the
// public key of a PEM certificate; GOST digests (md_gost...) through the GOST engine. Scratch files
// go to a folder of testRoot().
bool verifyRaw(
    const QString &certPath, const QString &digest, const QByteArray &data, const QByteArray &signature);
// The same with a PEM public key file.
bool verifyRawWithKey(
    const QString &publicKeyPath, const QString &digest, const QByteArray &data, const QByteArray &signature);

// `openssl cms -verify` of a detached DER signature over data, without checking the chain; the
// certificate at certPath serves a signature that carries none. The verified content is its output.
ProcessResult verifyDetached(const QString &certPath, const QByteArray &data, const QByteArray &signature);

// The text in Windows-1251, as the signers encode a text message.
QByteArray cp1251(const QString &text);

} // namespace testsupport
