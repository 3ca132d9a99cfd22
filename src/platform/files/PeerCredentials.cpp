/*
 * Finds which local user owns the far end of a TCP or Unix-domain connection, and which processes
 * hold the listening sockets that occupy a port. For TCP, peerSocketOwner reads both ends of the
 * descriptor and swaps them to describe the peer's socket. It then asks the kernel through
 * sock_diag netlink for that exact four-tuple, first as IPv4 and then as IPv6, and falls back to
 * scanning /proc/net/tcp and /proc/net/tcp6. Every address comparison goes through the 16-byte
 * IPv6 form, so an IPv4 end matches its IPv4-mapped counterpart. portListeners maps
 * listening-socket inodes from the tables to processes by reading their /proc/<pid>/fd links.
 */
#include "platform/files/PeerCredentials.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QSet>

#include <array>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

// A socket descriptor closed when it goes out of scope.
class OwnedDescriptor
{
public:
    explicit OwnedDescriptor(int descriptor)
        : descriptor(descriptor)
    {
    }
    ~OwnedDescriptor()
    {
        // A failed ::socket() leaves -1, which is never passed to close.
        if (descriptor >= 0)
            ::close(descriptor);
    }
    OwnedDescriptor(const OwnedDescriptor &) = delete;
    OwnedDescriptor &operator=(const OwnedDescriptor &) = delete;
    int get() const { return descriptor; }

private:
    int descriptor;
};

// The 16 address bytes of an endpoint in IPv6 form (IPv4 as IPv4-mapped).
std::array<quint8, 16> ipv6Bytes(const QHostAddress &address)
{
    // An IPv4 address is laid out as ::ffff:a.b.c.d with the first octet in byte 12. Everything
    // else takes its bytes from toIPv6Address, so an IPv4 address and its IPv4-mapped IPv6 form
    // end up with the same 16 bytes.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    Q_IPV6ADDR v6 {};
    if (isV4) {
        v6[10] = 0xff;
        v6[11] = 0xff;
        v6[12] = quint8(v4 >> 24);
        v6[13] = quint8(v4 >> 16);
        v6[14] = quint8(v4 >> 8);
        v6[15] = quint8(v4);
    } else {
        v6 = address.toIPv6Address();
    }
    std::array<quint8, 16> bytes {};
    std::memcpy(bytes.data(), v6.c, 16);
    return bytes;
}

// "0100007F:B26E" (IPv4) or "0000000000000000FFFF00000100007F:B26E" (IPv6): the address as the
// kernel prints it, in 32-bit words of host byte order.
std::optional<TcpEndpoint> parseProcEndpoint(const QByteArray &field)
{
    const int colon = field.indexOf(':');
    if (colon < 0)
        return std::nullopt;
    const QByteArray hex = field.left(colon);
    bool ok = false;
    const uint port = field.mid(colon + 1).toUInt(&ok, 16);
    // Rejects a field with no colon. The address must be 8 hex digits (one IPv4 word) or 32 (four
    // IPv6 words), and the hex port must fit in 16 bits.
    if (!ok || port > 0xFFFF || (hex.size() != 8 && hex.size() != 32))
        return std::nullopt;
    std::array<quint8, 16> bytes {};
    const int words = hex.size() / 8;
    // An IPv4 word lands in bytes 12..15, mirroring the IPv4-mapped layout of ipv6Bytes; IPv6
    // words fill the array in order.
    for (int w = 0; w < words; ++w) {
        const quint32 word = hex.mid(w * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return std::nullopt;
        // The kernel printed the word as a native integer; its memory bytes are the address bytes.
        std::memcpy(bytes.data() + (words == 1 ? 12 : w * 4), &word, 4);
    }
    TcpEndpoint endpoint;
    endpoint.port = quint16(port);
    if (words == 1) {
        quint32 v4 = 0;
        std::memcpy(&v4, bytes.data() + 12, 4);
        endpoint.address = QHostAddress(ntohl(v4));
    } else {
        endpoint.address = QHostAddress(bytes.data());
    }
    return endpoint;
}

bool sameEndpoint(const TcpEndpoint &a, const TcpEndpoint &b)
{
    // Both addresses are compared in their 16-byte form, so an IPv4 row matches an IPv4-mapped
    // IPv6 endpoint; the port must match exactly.
    return a.port == b.port && ipv6Bytes(a.address) == ipv6Bytes(b.address);
}

// The kernel's number for the state LISTEN in the tables' "st" column.
constexpr int tcpListen = 0x0A;

// One row of a /proc/net/tcp or /proc/net/tcp6 table.
struct ProcSocket
{
    TcpEndpoint local;
    TcpEndpoint remote;
    int state = 0;
    uid_t uid = 0;
    quint64 inode = 0;
};

QList<ProcSocket> procSockets(const QByteArray &table)
{
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
    QList<ProcSocket> sockets;
    const QList<QByteArray> lines = table.split('\n');
    // Starting at 1 skips the heading line. simplified() drops the leading padding and collapses
    // runs of spaces, so the columns split on single spaces.
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        // Columns up to index 9 (inode) are read, so shorter rows are skipped, such as the empty
        // one after the final newline. A row with any field that fails to parse is then dropped
        // whole.
        if (fields.size() < 10)
            continue;
        const std::optional<TcpEndpoint> local = parseProcEndpoint(fields.at(1));
        const std::optional<TcpEndpoint> remote = parseProcEndpoint(fields.at(2));
        bool stateOk = false;
        bool uidOk = false;
        bool inodeOk = false;
        ProcSocket socket;
        socket.state = fields.at(3).toInt(&stateOk, 16);
        socket.uid = uid_t(fields.at(7).toUInt(&uidOk));
        socket.inode = fields.at(9).toULongLong(&inodeOk);
        if (!local || !remote || !stateOk || !uidOk || !inodeOk)
            continue;
        socket.local = *local;
        socket.remote = *remote;
        sockets << socket;
    }
    return sockets;
}

// Converts the network-order address and port into host values. Any family other than IPv4 or
// IPv6, such as a Unix-domain address, yields nothing.
std::optional<TcpEndpoint> endpointOf(const sockaddr_storage &storage)
{
    TcpEndpoint endpoint;
    if (storage.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&storage);
        endpoint.address = QHostAddress(ntohl(in->sin_addr.s_addr));
        endpoint.port = ntohs(in->sin_port);
        return endpoint;
    }
    if (storage.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&storage);
        endpoint.address = QHostAddress(in6->sin6_addr.s6_addr);
        endpoint.port = ntohs(in6->sin6_port);
        return endpoint;
    }
    return std::nullopt;
}

// An exact look-up of one socket of `family` by its four-tuple.
std::optional<uid_t> queryFamily(int family, const TcpEndpoint &local, const TcpEndpoint &remote)
{
    const OwnedDescriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0)
        return std::nullopt;
    timeval timeout { 1, 0 };
    ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP this is a single exact look-up: the kernel answers with the one socket
    // matching the four-tuple, or with an error message.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = quint8(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set, so the socket matches whatever its TCP state. Both cookie words are
    // INET_DIAG_NOCOOKIE so the cookie is not compared.
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(local.port);
    message.request.id.idiag_dport = htons(remote.port);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const std::array<quint8, 16> localBytes = ipv6Bytes(local.address);
    const std::array<quint8, 16> remoteBytes = ipv6Bytes(remote.address);
    // An IPv4 request takes only the last four bytes of the IPv4-mapped form, which are the IPv4
    // address in network order; an IPv6 request takes all sixteen.
    if (family == AF_INET) {
        std::memcpy(message.request.id.idiag_src, localBytes.data() + 12, 4);
        std::memcpy(message.request.id.idiag_dst, remoteBytes.data() + 12, 4);
    } else {
        std::memcpy(message.request.id.idiag_src, localBytes.data(), 16);
        std::memcpy(message.request.id.idiag_dst, remoteBytes.data(), 16);
    }

    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr *>(&kernel),
            sizeof(kernel))
        != ssize_t(sizeof(message)))
        return std::nullopt;

    alignas(nlmsghdr) char buffer[8192];
    const ssize_t received = ::recv(netlink.get(), buffer, sizeof(buffer), 0);
    if (received <= 0)
        return std::nullopt;
    int remaining = int(received);
    for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        // Error replies, such as when no socket matches, and too-short messages are skipped,
        // leaving the result empty. The first well-formed answer gives its uid.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY
            || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto *answer = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
        return uid_t(answer->idiag_uid);
    }
    return std::nullopt;
}

} // namespace

// Returns the uid of the first row, in table order, whose two ends both match.
std::optional<uid_t> findSocketOwner(
    const QByteArray &table, const TcpEndpoint &socketLocal, const TcpEndpoint &socketRemote)
{
    for (const ProcSocket &socket : procSockets(table)) {
        if (sameEndpoint(socket.local, socketLocal) && sameEndpoint(socket.remote, socketRemote))
            return socket.uid;
    }
    return std::nullopt;
}

QList<quint64> listeningSocketInodes(const QByteArray &table, const TcpEndpoint &endpoint)
{
    const QHostAddress any(QHostAddress::AnyIPv6);
    QList<quint64> inodes;
    for (const ProcSocket &socket : procSockets(table)) {
        if (socket.state != tcpListen || socket.local.port != endpoint.port)
            continue;
        // The IPv6 any-address and the IPv4 one have different 16-byte forms (the IPv4 one is
        // IPv4-mapped), so each is tested on its own.
        if (sameEndpoint(socket.local, endpoint) || ipv6Bytes(socket.local.address) == ipv6Bytes(any)
            || socket.local.address == QHostAddress(QHostAddress::AnyIPv4))
            inodes << socket.inode;
    }
    return inodes;
}

PortListeners portListeners(const TcpEndpoint &endpoint)
{
    QSet<quint64> inodes;
    // Inodes from both tables go into a set, so a socket listed twice counts once; an unreadable
    // table is skipped.
    for (const char *path : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly)) {
            for (quint64 inode : listeningSocketInodes(file.readAll(), endpoint))
                inodes.insert(inode);
        }
    }
    PortListeners listeners;
    listeners.listening = !inodes.isEmpty();
    if (inodes.isEmpty())
        return listeners;
    // A socket's descriptors read as links "socket:[inode]"; the folders of other users' processes
    // stay closed to us, so their sockets remain without a holder.
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        const QDir descriptors(proc.filePath(entry + QStringLiteral("/fd")));
        // Socket links name no real file, so QDir lists them only under the System filter.
        for (const QString &descriptor : descriptors.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            const QByteArray link = QFile::encodeName(descriptors.filePath(descriptor));
            char target[64] = {};
            // readlink adds no terminating zero, so only the returned length is used.
            const ssize_t length = ::readlink(link.constData(), target, sizeof(target) - 1);
            if (length <= 0)
                continue;
            const QByteArray text(target, int(length));
            if (!text.startsWith("socket:[") || !text.endsWith(']'))
                continue;
            // For "socket:[12345]" (14 characters), mid(8, 5) yields "12345", dropping the
            // 8-character prefix and the closing bracket.
            if (!inodes.contains(text.mid(8, text.size() - 9).toULongLong()))
                continue;
            QFile comm(proc.filePath(entry + QStringLiteral("/comm")));
            PortHolder holder;
            holder.pid = pid;
            if (comm.open(QIODevice::ReadOnly))
                holder.name = QString::fromLocal8Bit(comm.readAll().trimmed());
            listeners.holders << holder;
            // A process is recorded once, at its first matching descriptor, even if it holds
            // several.
            break;
        }
    }
    return listeners;
}

std::optional<uid_t> localPeerOwner(qintptr descriptor)
{
    ucred credentials {};
    socklen_t length = sizeof(credentials);
    // A failed call, or a reply of an unexpected size, gives nothing.
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof(credentials))
        return std::nullopt;
    return credentials.uid;
}

std::optional<uid_t> querySocketOwner(const TcpEndpoint &socketLocal, const TcpEndpoint &socketRemote)
{
    // An IPv6 socket connected to an IPv4 address sits in the IPv4 tables too.
    if (const auto uid = queryFamily(AF_INET, socketLocal, socketRemote))
        return uid;
    return queryFamily(AF_INET6, socketLocal, socketRemote);
}

std::optional<uid_t> peerSocketOwner(qintptr descriptor)
{
    sockaddr_storage ours {};
    sockaddr_storage theirs {};
    socklen_t oursLength = sizeof(ours);
    socklen_t theirsLength = sizeof(theirs);
    if (::getsockname(int(descriptor), reinterpret_cast<sockaddr *>(&ours), &oursLength) != 0
        || ::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&theirs), &theirsLength) != 0)
        return std::nullopt;
    const std::optional<TcpEndpoint> local = endpointOf(ours);
    const std::optional<TcpEndpoint> peer = endpointOf(theirs);
    if (!local || !peer)
        return std::nullopt;

    // The peer's socket has our ends swapped.
    if (const auto uid = querySocketOwner(*peer, *local))
        return uid;
    // Fallback when sock_diag gave no answer: each table is searched with the ends swapped, IPv4
    // table first, and an unreadable table is skipped.
    for (const char *path : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        if (const auto uid = findSocketOwner(file.readAll(), *peer, *local))
            return uid;
    }
    return std::nullopt;
}

} // namespace platform
