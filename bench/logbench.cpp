// Log throughput: `logbench logger DIR` writes THREADS x LINES info lines through the installed
// FileLogger (the service's settings) into DIR/bench.log; `logbench write DIR` writes the same
// number of lines of the same shape with one write() call per line from a plain loop, as the
// reference. THREADS and LINES come from the environment (defaults 4 and 200000).
#include "logging/FileLogger.h"

#include <QCoreApplication>
#include <QSettings>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

int envInt(const char *name, int fallback)
{
    const char *value = getenv(name);
    return value && *value ? atoi(value) : fallback;
}

int runLogger(const QString &dir, int threads, int lines)
{
    QSettings settings(dir + QStringLiteral("/logbench.ini"), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("logger"));
    settings.setValue(QStringLiteral("fileName"), dir + QStringLiteral("/bench.log"));
    settings.setValue(QStringLiteral("maxSize"), 16000000);
    settings.setValue(QStringLiteral("maxBackups"), 7);
    settings.setValue(QStringLiteral("minLevel"), 1);
    settings.setValue(QStringLiteral("msgformat"), QStringLiteral("{timestamp} {type} '{thread}' {msg}"));
    settings.setValue(QStringLiteral("timestampFormat"), QStringLiteral("hh:mm:ss.zzz"));
    settings.setValue(QStringLiteral("bufferSize"), QStringLiteral("0"));

    webnest::FileLogger logger(&settings, 0, nullptr);
    logger.installMsgHandler();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, lines] {
            for (int i = 0; i < lines; ++i)
                qInfo("worker %d line %d of the benchmark", t, i);
        });
    }
    for (auto &worker : workers)
        worker.join();
    return 0;
}

int runWrite(const QString &dir, int threads, int lines)
{
    const QByteArray path = QFile::encodeName(dir + QStringLiteral("/reference.log"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return 1;
    char line[256];
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < lines; ++i) {
            const int n = snprintf(line, sizeof line,
                "12:00:00.000 [I] '0x7f0000000000' worker %d line %d of the benchmark\n", t, i);
            if (::write(fd, line, static_cast<size_t>(n)) != n)
                return 1;
        }
    }
    ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        fprintf(stderr, "usage: logbench logger|write DIR\n");
        return 2;
    }
    const int threads = envInt("THREADS", 4);
    const int lines = envInt("LINES", 200000);
    const QString dir = QString::fromLocal8Bit(argv[2]);
    if (qstrcmp(argv[1], "logger") == 0)
        return runLogger(dir, threads, lines);
    if (qstrcmp(argv[1], "write") == 0)
        return runWrite(dir, threads, lines);
    return 2;
}
