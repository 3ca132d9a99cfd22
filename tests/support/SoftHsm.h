/*
 * Gives a test its own SoftHSM2 token store. The constructor creates a token folder and a
 * configuration file naming it, then points SOFTHSM2_CONF at that file until the destructor unsets
 * the variable. softhsm2-util and pkcs11-tool run through runProcess as child processes, which
 * inherit that environment. The object therefore has to exist before any token is made or any
 * module is initialised.
 */
#pragma once

#include "TestSupport.h"

#include <QDir>
#include <QString>

namespace testsupport {

// A SoftHSM2 token folder of a test's own: SOFTHSM2_CONF names it while the object lives, so a
// module initialised meanwhile sees only the tokens made here.
class SoftHsm
{
public:
    static QString modulePath() { return QStringLiteral("/usr/lib/softhsm/libsofthsm2.so"); }

    explicit SoftHsm(const QString &folder)
        : m_folder(folder)
    {
        // The configuration names this folder as directories.tokendir, so the folder is created up
        // front.
        QDir().mkpath(m_folder + QStringLiteral("/tokens"));
        writeFile(m_folder + QStringLiteral("/softhsm2.conf"),
            "directories.tokendir = " + m_folder.toUtf8()
                + "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
        // Set only after the configuration file is written, so a process started from now on reads
        // a complete file.
        qputenv("SOFTHSM2_CONF", (m_folder + QStringLiteral("/softhsm2.conf")).toUtf8());
    }
    // The variable is unset, not restored, so any value it had before construction is lost.
    // Copying is deleted so that two objects never share one folder and unset the variable twice.
    ~SoftHsm() { qunsetenv("SOFTHSM2_CONF"); }
    SoftHsm(const SoftHsm &) = delete;
    SoftHsm &operator=(const SoftHsm &) = delete;

    bool initToken(
        const QString &label, const QString &pin, const QString &soPin = QStringLiteral("87654321"))
    {
        // --free puts the token in the first free slot. A test that does not care about the SO PIN
        // gets the fixed default.
        return runProcess(QStringLiteral("softhsm2-util"),
            { QStringLiteral("--init-token"), QStringLiteral("--free"), QStringLiteral("--label"), label,
                QStringLiteral("--so-pin"), soPin, QStringLiteral("--pin"), pin })
            .ok();
    }
    bool deleteToken(const QString &label)
    {
        return runProcess(QStringLiteral("softhsm2-util"),
            { QStringLiteral("--delete-token"), QStringLiteral("--token"), label })
            .ok();
    }
    // pkcs11-tool over SoftHSM2's module.
    ProcessResult tool(const QStringList &args) const
    {
        // The SoftHSM2 module arguments come first and the caller's arguments follow them.
        return runProcess(
            QStringLiteral("pkcs11-tool"), QStringList { QStringLiteral("--module"), modulePath() } + args);
    }
    QString folder() const { return m_folder; }

private:
    QString m_folder;
};

} // namespace testsupport
