/*
 * Points a fuzz process's HOME, XDG, TMPDIR and platform variables at subfolders of a new private
 * folder, and removes that folder at normal exit. It also provides a message handler that drops
 * output and a helper that prints a fault and aborts.
 */
#include "FuzzSupport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace {

// The root lives in a function-local static so that removeRoot can find it. removeRoot is an
// atexit handler and takes no arguments.
std::string &rootFolder()
{
    static std::string root;
    return root;
}

void removeRoot()
{
    // The root stays empty when mkdtemp failed, so nothing is removed.
    if (!rootFolder().empty())
        QDir(QString::fromStdString(rootFolder())).removeRecursively();
}

} // namespace

QString makeHermeticEnvironment()
{
    const char *parent = std::getenv("TMPDIR");
    // With TMPDIR=/var/tmp the pattern is /var/tmp/ternvik-fuzz.XXXXXX. mkdtemp fills in the six
    // X's in place, which is why a writable string is passed. TMPDIR is read here, before the loop
    // below sets it to root/tmp.
    std::string pattern = std::string(parent && *parent ? parent : "/tmp") + "/ternvik-fuzz.XXXXXX";
    if (!mkdtemp(pattern.data()))
        return QString();
    rootFolder() = pattern;
    std::atexit(&removeRoot);

    const QString root = QString::fromStdString(pattern);
    const struct
    {
        const char *variable;
        const char *folder;
    } folders[] = { { "HOME", "home" }, { "XDG_CONFIG_HOME", "config" }, { "XDG_DATA_HOME", "data" },
        { "XDG_CACHE_HOME", "cache" }, { "XDG_RUNTIME_DIR", "runtime" }, { "TMPDIR", "tmp" },
        { "TERNVIK_PLATFORM_DIR", "platform" } };
    for (const auto &entry : folders) {
        const QString path = root + QLatin1Char('/') + QLatin1String(entry.folder);
        // A folder that cannot be made returns an empty QString. The variables already set stay
        // changed.
        if (!QDir().mkpath(path))
            return QString();
        qputenv(entry.variable, QFile::encodeName(path));
    }
    ::chmod(QFile::encodeName(root + QStringLiteral("/runtime")).constData(), 0700);
    // Qt's offscreen platform plugin is used, so no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return root;
}

// Only fatal messages are printed, and then the process aborts; every other message type is
// dropped without output.
void dropMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        std::abort();
    }
}

void abortWithFault(const QString &fault)
{
    std::fprintf(stderr, "%s\n", qPrintable(fault));
    std::abort();
}
