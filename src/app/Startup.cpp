#include "app/Startup.h"

#include "app/PrivateFiles.h"

#include "api/CommandResult.h"
#include "api/ServiceContext.h"
#include "api/WebServer.h"
#include "app/InstanceChannel.h"
#include "app/TrayIcon.h"
#include "app/TrustedSites.h"
#include "keygen/KeyGeneration.h"
#include "localca/LocalCa.h"
#include "logging/FileLogger.h"
#include "logging/LogLine.h"
#include "platform/desktop/TerminationSignals.h"
#include "platform/files/PeerCredentials.h"
#include "platform/files/PlatformRoot.h"
#include "platform/stores/CertStore.h"
#include "platform/stores/CryptoProvider.h"
#include "platform/stores/Gost.h"
#include "platform/stores/NssTrust.h"
#include "platform/tokens/TokenProvider.h"
#include "registry/SignSettings.h"
#include "ui/SignPromptDialogs.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QLibraryInfo>
#include <QLocale>
#include <QLockFile>
#include <QNetworkProxyFactory>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <optional>
#include <unistd.h>

namespace Startup {

namespace {

struct InstalledLogger
{
    std::shared_ptr<webnest::FileLogger> logger;
    std::shared_ptr<QSettings> settings;
};

InstalledLogger &installedLogger()
{
    static InstalledLogger pair;
    return pair;
}

QString localDateTime()
{
    return QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat);
}

struct ServerPair
{
    QSslCertificate certificate;
    QSslKey key;
};

// The first start makes two RSA-4096 pairs, which takes seconds: they are made on a thread of their
// own while the event loop keeps the icon drawn and the menu's quit working. Nothing when the user
// quit meanwhile (after the pair is done, so that the settings store is written whole).
std::optional<ServerPair> obtainServerPair()
{
    ServerPair pair;
    QEventLoop loop;
    const std::unique_ptr<QThread> worker(
        QThread::create([&pair] { ::obtainServerPair(pair.certificate, pair.key); }));
    QObject::connect(worker.get(), &QThread::finished, &loop, [&loop] { loop.exit(1); });
    worker->start();
    const bool done = loop.exec() == 1;
    worker->wait();
    if (!done)
        return std::nullopt;
    return pair;
}

quint16 listenerPort()
{
    return quint16(QSettings().value(QStringLiteral("listener/port")).toUInt());
}

// Where the service serves, for whoever started it from a terminal.
void announceServing()
{
    std::printf("Serving https://localhost:%u/ (log: %s)\n", unsigned(listenerPort()),
        qPrintable(QDir::toNativeSeparators(logFilePath(false))));
    std::fflush(stdout);
}

// A listener that did not start most often finds its port taken by another program: name it.
void reportPortHolder()
{
    const platform::TcpEndpoint endpoint {
        QHostAddress(QSettings().value(QStringLiteral("listener/host")).toString()), listenerPort()
    };
    const platform::PortListeners listeners = platform::portListeners(endpoint);
    if (!listeners.listening)
        return;
    const QString place = QStringLiteral("%1:%2").arg(endpoint.address.toString()).arg(endpoint.port);
    if (listeners.holders.isEmpty()) {
        std::fprintf(stderr,
            "TernvikSignService: %s is held by another program, whose process this user cannot see\n",
            qPrintable(place));
        LogLine(QtWarningMsg) << "The port" << place << "is held by a process this user cannot see";
    }
    for (const platform::PortHolder &holder : listeners.holders) {
        std::fprintf(stderr, "TernvikSignService: %s is held by another program: process %lld (%s)\n",
            qPrintable(place), holder.pid, qPrintable(holder.name));
        LogLine(QtWarningMsg) << "The port" << place << "is held by process" << holder.pid
                              << LogLine::printable(holder.name);
    }
    std::fflush(stderr);
}

// The second start: the running server opens its configuration, which is how the user reaches it
// without a tray icon.
void askForConfiguration()
{
    QString error;
    if (!requestConfiguration(error))
        LogLine(QtWarningMsg) << "Cannot ask the running service for its configuration:" << error;
}

// While Qt loads the system authorities on demand it reads and parses the whole system store again at
// every certificate verification (some 150 ms), which every listing and signing command does; the
// server loads them once instead.
void loadSystemAuthorities()
{
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QSslSocket::setDefaultCaCertificates(QSslConfiguration::systemCaCertificates());
    QT_WARNING_POP
}

// The authorities of "ROOT" reach browsers installed and profiles made since they were added. The
// checks run in child processes beside the server, only for databases that changed since they were
// last found complete; the object ends those still running when it goes.
std::unique_ptr<platform::nss::TrustCheck> checkBrowserTrust()
{
    QList<platform::CertContext> roots;
    if (const std::unique_ptr<platform::CertStore> store
        = platform::CertStore::openSystemStore(QStringLiteral("ROOT")))
        roots = store->certificates();
    auto check = std::make_unique<platform::nss::TrustCheck>(
        roots, platform::platformPath(QStringLiteral("nss-checked")));
    QObject::connect(check.get(), &platform::nss::TrustCheck::added,
        [](const QString &database, const QStringList &nicknames) {
            LogLine(QtInfoMsg) << "CA certificate added to the NSS database"
                               << LogLine::printable(database) + ":"
                               << LogLine::printable(nicknames.join(QStringLiteral(", ")));
        });
    QObject::connect(
        check.get(), &platform::nss::TrustCheck::failed, [](const QString &database, const QString &error) {
            LogLine(QtWarningMsg) << "Check of the NSS database" << LogLine::printable(database)
                                  << "failed:" << LogLine::printable(error);
        });
    check->start();
    return check;
}

// Held for the server's whole life. `otherRuns` is set when another server of this user holds it:
// that is logged, and this process shows nothing and ends quietly. A lock left by a crashed server
// is taken over; a runtime folder without a usable lock leaves the server unguarded.
std::unique_ptr<QLockFile> lockInstance(bool &otherRuns)
{
    auto lock = std::make_unique<QLockFile>(instanceLockPath());
    // Without this a lock older than 30 seconds would count as stale while its server still runs.
    lock->setStaleLockTime(0);
    otherRuns = false;
    if (lock->tryLock(0))
        return lock;
    if (lock->error() == QLockFile::LockFailedError) {
        qint64 pid = 0;
        QString hostName;
        QString application;
        lock->getLockInfo(&pid, &hostName, &application);
        LogLine(QtWarningMsg) << "The service already runs: process" << qlonglong(pid) << "holds"
                              << instanceLockPath();
        otherRuns = true;
    } else {
        LogLine(QtCriticalMsg) << "Cannot create the lock file" << instanceLockPath();
    }
    return nullptr;
}

// The service's parts. In server mode the trusted-site list is the zone map that the router asks and
// the record of the sites the user lets use the service, and only the user's own processes are served;
// a command-line run serves this computer alone and asks about no site.
ServiceContext::Parts serviceParts(const std::shared_ptr<IE::TrustedSites> &sites)
{
    ServiceContext::Parts parts;
    parts.prompt = std::make_shared<SignPromptDialogs>();
    parts.keyGenerator = std::make_shared<KeyGeneration>();
    if (sites) {
        parts.siteApproval = sites;
        parts.trustedZone = sites;
        parts.acceptFilter = ownUserConnections();
    }
    return parts;
}

// A stop by signal ends the event loop, so that the whole shut-down runs as after the tray's quit.
void quitOnSignal(int signalNumber)
{
    LogLine(QtInfoMsg) << "Quit on signal" << signalNumber;
    QCoreApplication::quit();
}

} // namespace

void setApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QLatin1String(organizationName));
    QCoreApplication::setApplicationName(QLatin1String(applicationName));
    QCoreApplication::setApplicationVersion(QLatin1String(applicationVersion));
}

QString logFilePath(bool worker)
{
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    const QString name
        = QStringLiteral("%1%2.log")
              .arg(QLatin1String("TernvikClient"), worker ? QLatin1String("_gui") : QLatin1String(""));
    return QDir(dataDir).absoluteFilePath(name);
}

void configureLogger(bool worker)
{
    QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));

    auto settings = std::make_shared<QSettings>();
    settings->beginGroup(QStringLiteral("logger"));
    settings->setValue(QStringLiteral("fileName"), logFilePath(worker));
    settings->setValue(QStringLiteral("maxSize"), 16000000);
    settings->setValue(QStringLiteral("maxBackups"), 7);
    settings->setValue(QStringLiteral("minLevel"), 1);
    settings->setValue(QStringLiteral("msgformat"), QStringLiteral("{timestamp} {type} '{thread}' {msg}"));
    settings->setValue(QStringLiteral("readTimeout"), 60000);
    settings->setValue(QStringLiteral("timestampFormat"), QStringLiteral("hh:mm:ss.zzz"));
    settings->setValue(QStringLiteral("bufferSize"), QStringLiteral("0"));

    auto logger = std::make_shared<webnest::FileLogger>(settings.get(), 0, nullptr);
    tearDownLogger();
    installedLogger() = { logger, settings };
    logger->installMsgHandler();
}

void tearDownLogger()
{
    InstalledLogger &pair = installedLogger();
    pair.logger.reset();
    pair.settings.reset();
}

void logStartLines(const QString &programPath)
{
    const QString stars(120, QLatin1Char('*'));
    LogLine(QtInfoMsg) << stars;
    LogLine(QtInfoMsg) << "Start from: " << programPath;
    LogLine(QtInfoMsg) << "Start time: " << localDateTime();
    LogLine(QtInfoMsg) << stars;
}

Translators installTranslators()
{
    Translators translators;
    translators.application = std::make_unique<QTranslator>();
    if (translators.application->load(
            QStringLiteral("ternvik_webclient_ru"), QStringLiteral(":/res/translations")))
        QCoreApplication::installTranslator(translators.application.get());
    else
        LogLine(QtCriticalMsg) << "Error install app translator.";

    translators.qt = std::make_unique<QTranslator>();
    const QString qtDir
        = QCoreApplication::applicationDirPath() + QDir::separator() + QStringLiteral("translations");
    if (translators.qt->load(QStringLiteral("qt_ru"), qtDir)
        || translators.qt->load(
            QStringLiteral("qt_ru"), QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translators.qt.get());
    return translators;
}

bool isCommandLineMode(const QStringList &arguments)
{
    return arguments.size() > 2;
}

QString instanceLockPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
        .absoluteFilePath(QStringLiteral("TernvikSignService.lock"));
}

bool wantsSettings(const QStringList &arguments)
{
    return arguments.size() == 2 && arguments.at(1) == QLatin1String(settingsOption);
}

int runServerMode(QApplication &app, WebServer &controller)
{
    const std::shared_ptr<ISiteApproval> approval = controller.context().siteApproval;
    bool otherRuns = false;
    const std::unique_ptr<QLockFile> instanceLock = lockInstance(otherRuns);
    if (otherRuns) {
        askForConfiguration();
        return 0;
    }
    QGuiApplication::setQuitOnLastWindowClosed(false);
    platform::TerminationSignals termination;
    QObject::connect(&termination, &platform::TerminationSignals::received, &app, &quitOnSignal);

    // Requests for the configuration wait until the service serves.
    bool serving = false;
    bool configurationWanted = wantsSettings(QCoreApplication::arguments());
    InstanceChannel channel;
    const auto openConfiguration = [approval] { Tray::openConfiguration(approval.get()); };
    QObject::connect(&channel, &InstanceChannel::configurationRequested, &app,
        [&serving, &configurationWanted, openConfiguration] {
            if (serving)
                QTimer::singleShot(0, qApp, openConfiguration);
            else
                configurationWanted = true;
        });
    channel.listen();

    if (Tray::createTrayIconIfAvailable(approval))
        Tray::setPreparing(true);
    else
        Tray::notifyNoTray();
    const std::optional<ServerPair> pair = obtainServerPair();
    if (!pair)
        return 0;
    if (pair->certificate.isNull() || pair->key.isNull())
        return -1;
    if (!controller.restartServer(pair->certificate, pair->key)) {
        reportPortHolder();
        return -1;
    }
    Tray::setPreparing(false);
    announceServing();
    const std::unique_ptr<platform::nss::TrustCheck> trustCheck = checkBrowserTrust();
    loadSystemAuthorities();
    serving = true;
    if (configurationWanted)
        QTimer::singleShot(0, qApp, openConfiguration);
    return app.exec();
}

int runCommandLineMode(WebServer &controller)
{
    tearDownLogger();
    configureLogger(true);

    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    const int result = controller.execCommand(arguments);
    LogLine(QtInfoMsg) << "ExecCommand result =" << result;
    return result;
}

void terminateProcess(int result)
{
    tearDownLogger();
    fflush(stdout);
    fflush(stderr);
    _exit(result);
}

int run(int argc, char **argv)
{
    setApplicationIdentity();
    QNetworkProxyFactory::setUseSystemConfiguration(false);

    const QString programPath = QString::fromLocal8Bit(argv[0]);
    int result = -1;
    bool commandLine = false;
    {
        QApplication app(argc, argv);
        protectUserFiles();
        if (!isCommandLineMode(QCoreApplication::arguments()))
            protectServer();
        SignSettings::instance();
        configureLogger(false);
        logStartLines(programPath);
        platform::gost::load();
        Translators translators = installTranslators();
        // Certificates on smart cards and tokens join the personal store.
        platform::providers::registerProvider(std::make_shared<platform::TokenProvider>());

        commandLine = isCommandLineMode(QCoreApplication::arguments());
        // The trusted-site question: the router reports a calling site outside the trusted zone through
        // the controller, and the zone map asks the user.
        const std::shared_ptr<IE::TrustedSites> sites
            = commandLine ? nullptr : std::make_shared<IE::TrustedSites>();
        auto context = std::make_unique<ServiceContext>(serviceParts(sites));
        auto controller = std::make_unique<WebServer>(*context);
        if (sites)
            QObject::connect(controller.get(), &WebServer::notTrustedIP, sites.get(),
                &IE::TrustedSites::askAddTrustedHost);

        result = commandLine ? runCommandLineMode(*controller) : runServerMode(app, *controller);

        Tray::destroyTrayIcon();
        controller.reset();
        context.reset();
        platform::providers::unregisterProvider(QLatin1String(platform::TokenProvider::ProviderName));
        translators.qt.reset();
        translators.application.reset();
    }

    if (commandLine && result != 0)
        terminateProcess(result);

    LogLine(QtInfoMsg) << "Stop time: " << localDateTime();
    tearDownLogger();
    return result;
}

} // namespace Startup
