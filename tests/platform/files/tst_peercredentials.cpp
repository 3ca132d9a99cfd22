// The owner of a loopback peer's socket (kernel diagnostics and the /proc tables), of a local
// socket's peer, the holders of a listening port, owner-only file modes and the platform root.

#include "TestSupport.h"

#include "platform/files/OwnerOnlyFiles.h"
#include "platform/files/PeerCredentials.h"
#include "platform/files/PlatformRoot.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::TcpEndpoint;

namespace {

// Header line of the kernel's TCP table; each table given to the parser starts with it, as the
// real file does.
const QByteArray tableHead
    = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One row of a /proc/net/tcp(6) table.
QByteArray row(const char *local, const char *remote, int uid)
{
    // Every row has state 01 and inode 4242, so rows differ only in their addresses and uid, and
    // the matcher has only those to go on.
    return QByteArray("   0: ") + local + ' ' + remote + " 01 00000000:00000000 00:00000000 00000000 "
        + QByteArray::number(uid) + "        0 4242 1 0000000000000000 20 4 30 10 -1\n";
}

// A listening socket's row: no remote end, state LISTEN (0A).
QByteArray listenRow(const char *local, const char *state, int inode)
{
    // An IPv6 address field is 32 hex digits, so a colon at index 32 marks an IPv6 row, and the
    // all-zero remote address is given the same width.
    const bool v6 = QByteArray(local).indexOf(':') == 32;
    return QByteArray("   1: ") + local + ' ' + (v6 ? QByteArray(32, '0') : QByteArray(8, '0')) + ":0000 "
        + state + " 00000000:00000000 00:00000000 00000000  1000        0 " + QByteArray::number(inode)
        + " 1 0000000000000000 100 0 0 10 0\n";
}

TcpEndpoint endpoint(const char *address, quint16 port)
{
    return TcpEndpoint { QHostAddress(QString::fromLatin1(address)), port };
}

mode_t modeOf(const QString &path)
{
    struct stat info
    {
    };
    // lstat gives a symlink its own mode rather than its target's; only the permission bits 07777
    // are kept, and a missing path gives 0.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

} // namespace

class TestPeerCredentials : public QObject
{
    Q_OBJECT

private slots:
    // The client 127.0.0.1:54321 (D431) talks to the service at 127.0.0.1:45678 (B26E); the table
    // also lists the service's own end of the connection, with the ends swapped.
    void matcher_data()
    {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<QString>("peerAddress");
        // -1 in this column means the table holds no row for the peer.
        QTest::addColumn<int>("expectedUid"); // -1: no entry

        // The service's own end lists the service port as local and the client port as remote; the
        // matcher must skip it.
        const QByteArray service = row("0100007F:B26E", "0100007F:D431", 1000);
        // The peer's row has the client port as local and the service port as remote; the next row
        // lists it before the service's row, so the order of rows does not matter.
        QTest::newRow("own uid") << tableHead + service + row("0100007F:D431", "0100007F:B26E", 1000)
                                 << "127.0.0.1" << 1000;
        QTest::newRow("another uid") << tableHead + row("0100007F:D431", "0100007F:B26E", 65534) + service
                                     << "127.0.0.1" << 65534;
        // A peer in IPv4-mapped IPv6 form must match a plain IPv4 peer address.
        QTest::newRow("IPv4-mapped IPv6") << tableHead
                + row("0000000000000000FFFF00000100007F:D431", "0000000000000000FFFF00000100007F:B26E", 65534)
                                          << "127.0.0.1" << 65534;
        QTest::newRow("IPv6 loopback") << tableHead
                + row("00000000000000000000000001000000:D431", "00000000000000000000000001000000:B26E", 7)
                                       << "::1" << 7;
        // Only the service's own end: that is never taken for the peer's.
        QTest::newRow("no entry") << tableHead + service << "127.0.0.1" << -1;
        // The local port is one off the client's, so the row does not match.
        QTest::newRow("other port") << tableHead + row("0100007F:D432", "0100007F:B26E", 1000) << "127.0.0.1"
                                    << -1;
        // A row with a bad address and a blank line are skipped without a match or an error.
        QTest::newRow("broken rows") << tableHead + "   0: zz:1 0100007F:B26E 01\n\n"
                                     << "127.0.0.1" << -1;
    }

    void matcher()
    {
        QFETCH(QByteArray, table);
        QFETCH(QString, peerAddress);
        QFETCH(int, expectedUid);
        // Same ports as the table rows: 54321 for the peer and 45678 for the service.
        const TcpEndpoint peer = endpoint(peerAddress.toLatin1().constData(), 54321);
        const TcpEndpoint service = endpoint(peerAddress.toLatin1().constData(), 45678);
        const std::optional<uid_t> found = platform::findSocketOwner(table, peer, service);
        QCOMPARE(found ? int(*found) : -1, expectedUid);
    }

    // A live connection: the kernel's answer, the /proc tables and the descriptor look-up agree.
    void liveConnection()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(client.waitForConnected(5000));
        QVERIFY(server.waitForNewConnection(5000));
        QTcpSocket *accepted = server.nextPendingConnection();
        QVERIFY(accepted);

        // Seen from the service, the peer is the client's local end and ours is the accepted
        // socket's local end.
        const TcpEndpoint peer { client.localAddress(), client.localPort() };
        const TcpEndpoint ours { accepted->localAddress(), accepted->localPort() };
        // Both ends belong to this process, so each of the three look-ups must find its effective
        // uid.
        const std::optional<uid_t> viaKernel = platform::querySocketOwner(peer, ours);
        QVERIFY(viaKernel);
        QCOMPARE(*viaKernel, ::geteuid());
        QFile table(QStringLiteral("/proc/net/tcp"));
        QVERIFY(table.open(QIODevice::ReadOnly));
        const std::optional<uid_t> viaProc = platform::findSocketOwner(table.readAll(), peer, ours);
        QVERIFY(viaProc);
        QCOMPARE(*viaProc, ::geteuid());
        const std::optional<uid_t> viaDescriptor = platform::peerSocketOwner(accepted->socketDescriptor());
        QVERIFY(viaDescriptor);
        QCOMPARE(*viaDescriptor, ::geteuid());

        // Once the client is gone there is no owner to find.
        const TcpEndpoint gone { QHostAddress::LocalHost, quint16(client.localPort() ^ 1) };
        QVERIFY(!platform::querySocketOwner(gone, ours));
    }

    // Which listening sockets keep 127.0.0.1:45678 (B26E) from being bound.
    void listeningInodes_data()
    {
        QTest::addColumn<QByteArray>("row");
        QTest::addColumn<bool>("blocks");

        QTest::newRow("IPv4 loopback") << listenRow("0100007F:B26E", "0A", 77) << true;
        QTest::newRow("IPv4 any") << listenRow("00000000:B26E", "0A", 77) << true;
        QTest::newRow("IPv6 any") << listenRow("00000000000000000000000000000000:B26E", "0A", 77) << true;
        QTest::newRow("IPv4-mapped loopback")
            << listenRow("0000000000000000FFFF00000100007F:B26E", "0A", 77) << true;
        // An IPv6 loopback listener or another IPv4 loopback address on the same port does not
        // block it.
        QTest::newRow("IPv6 loopback")
            << listenRow("00000000000000000000000001000000:B26E", "0A", 77) << false;
        QTest::newRow("other loopback address") << listenRow("0200007F:B26E", "0A", 77) << false;
        QTest::newRow("other port") << listenRow("0100007F:B26F", "0A", 77) << false;
        // State 01 is a connection; only the listening state 0A counts.
        QTest::newRow("connection, not listening") << listenRow("0100007F:B26E", "01", 77) << false;
        // A row cut short after the state has no inode column and yields nothing.
        QTest::newRow("broken row") << QByteArray("   1: 0100007F:B26E 00000000:0000 0A\n") << false;
    }

    void listeningInodes()
    {
        QFETCH(QByteArray, row);
        QFETCH(bool, blocks);
        const QList<quint64> inodes
            = platform::listeningSocketInodes(tableHead + row, endpoint("127.0.0.1", 45678));
        // A blocking row gives back the inode written into it, 77.
        QCOMPARE(inodes, blocks ? QList<quint64>({ 77 }) : QList<quint64>());
    }

    // A port this process listens on is held by this process, under its own name; once closed, by nobody.
    void holderOfALivePort()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        // Listening on port 0 lets the system pick a free port; serverPort gives the one it chose.
        const TcpEndpoint taken = endpoint("127.0.0.1", server.serverPort());
        const platform::PortListeners listeners = platform::portListeners(taken);
        QVERIFY(listeners.listening);
        QCOMPARE(listeners.holders.size(), 1);
        // The one holder must be this process, with the same name the kernel keeps in
        // /proc/self/comm.
        QCOMPARE(listeners.holders.at(0).pid, QCoreApplication::applicationPid());
        QFile comm(QStringLiteral("/proc/self/comm"));
        QVERIFY(comm.open(QIODevice::ReadOnly));
        QCOMPARE(listeners.holders.at(0).name, QString::fromLocal8Bit(comm.readAll().trimmed()));

        // Once closed, the port has no listener and no holders.
        server.close();
        const platform::PortListeners after = platform::portListeners(taken);
        QVERIFY(!after.listening);
        QVERIFY(after.holders.isEmpty());
    }

    void localPeer()
    {
        QLocalServer server;
        // The socket file is placed under the test root, so each run gets a fresh path.
        QVERIFY(server.listen(QDir(testsupport::testRoot()).filePath(QStringLiteral("peer.socket"))));
        QLocalSocket client;
        client.connectToServer(server.fullServerName());
        QVERIFY(client.waitForConnected(5000));
        QVERIFY(server.waitForNewConnection(5000));
        QLocalSocket *accepted = server.nextPendingConnection();
        QVERIFY(accepted);
        const std::optional<uid_t> owner = platform::localPeerOwner(accepted->socketDescriptor());
        QVERIFY(owner);
        QCOMPARE(*owner, ::geteuid());

        QFile file(QDir(testsupport::testRoot()).filePath(QStringLiteral("not-a-socket")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A plain file's descriptor is not a socket, so no peer owner is found.
        QVERIFY(!platform::localPeerOwner(file.handle()));
    }

    void ownerOnlyModes_data()
    {
        QTest::addColumn<bool>("withFiles");
        QTest::newRow("folder alone") << false;
        QTest::newRow("folder and files") << true;
    }

    void ownerOnlyModes()
    {
        QFETCH(bool, withFiles);
        // The folder name carries the row's flag, so the two rows work in separate folders.
        const QString folder
            = QDir(testsupport::testRoot()).filePath(QStringLiteral("modes-%1").arg(withFiles));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub")));
        const QString file = folder + QStringLiteral("/a.log");
        const QString outside
            = QDir(testsupport::testRoot()).filePath(QStringLiteral("outside-%1").arg(withFiles));
        for (const QString &path : { file, outside }) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // A symlink inside the folder points at a file outside it, to check that the target's mode
        // is not changed.
        QVERIFY(QFile::link(outside, folder + QStringLiteral("/link")));
        // Group- and world-readable modes to start from, so every change made by makeOwnerOnly
        // shows.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
        QVERIFY(::chmod(QFile::encodeName(outside).constData(), 0644) == 0);

        QVERIFY(platform::makeOwnerOnly(folder, withFiles));
        QCOMPARE(modeOf(folder), mode_t(0700));
        // When withFiles is false, only the folder is changed and the file inside keeps 0644.
        QCOMPARE(modeOf(file), withFiles ? mode_t(0600) : mode_t(0644));
        // A link's target is not the folder's to change, nor is a sub-folder's content.
        QCOMPARE(modeOf(outside), mode_t(0644));
        QVERIFY(platform::makeOwnerOnly(file));
        QCOMPARE(modeOf(file), mode_t(0600));
        // A path that does not exist still counts as success.
        QVERIFY(platform::makeOwnerOnly(folder + QStringLiteral("/missing")));
    }

    void coreDumpsOff()
    {
        // Both the soft and the hard core size limits must be 0, and the process must be marked
        // not dumpable.
        platform::disableCoreDumps();
        rlimit core {};
        QCOMPARE(::getrlimit(RLIMIT_CORE, &core), 0);
        QCOMPARE(core.rlim_cur, rlim_t(0));
        QCOMPARE(core.rlim_max, rlim_t(0));
        QCOMPARE(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    }

    void newFilesAreOwnerOnly()
    {
        // A permissive umask first, so the final modes come from restrictNewFileModes; the old
        // umask is put back before the checks so later tests keep it.
        const mode_t previous = ::umask(022);
        platform::restrictNewFileModes();
        const QString folder = QDir(testsupport::testRoot()).filePath(QStringLiteral("new"));
        QVERIFY(QDir().mkpath(folder));
        QFile file(folder + QStringLiteral("/f"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        ::umask(previous);
        // A new folder gets 0700 and a new file 0600, so group and other bits are cleared for
        // both.
        QCOMPARE(modeOf(folder), mode_t(0700));
        QCOMPARE(modeOf(file.fileName()), mode_t(0600));
    }

    // The platform root is the folder the environment names, and what is made in it is private.
    void rootFolderIsPrivate()
    {
        const QString root = platform::platformRoot();
        // cleanPath on the environment value makes a trailing slash or a doubled slash in it still
        // compare equal.
        QCOMPARE(root, QDir::cleanPath(qEnvironmentVariable("TERNVIK_PLATFORM_DIR")));
        // Called for its side effect only: asking for a path under containers creates that folder,
        // and the returned path is ignored.
        platform::platformPath("containers/x.pem");
        struct stat info = {};
        QCOMPARE(stat(QFile::encodeName(root + "/containers").constData(), &info), 0);
        // Only the permission bits are compared; the folder must be owner-only.
        QCOMPARE(int(info.st_mode & 0777), 0700);
    }
};

QTEST_GUILESS_MAIN(TestPeerCredentials)
#include "tst_peercredentials.moc"
