#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>
#include <sys/types.h>

namespace platform {

// One end of a TCP connection.
struct TcpEndpoint
{
    QHostAddress address;
    quint16 port = 0;
};

// The uid that owns the socket at the other end of the accepted loopback connection `descriptor`:
// the kernel's socket diagnostics first, /proc/net/tcp and /proc/net/tcp6 when those are not
// available. Nothing when no such socket is found (it already went away, or is not on this host).
std::optional<uid_t> peerSocketOwner(qintptr descriptor);

// The uid in a /proc/net/tcp or /proc/net/tcp6 table of the socket whose local end is `socketLocal`
// and whose remote end is `socketRemote`. IPv4 ends also match their IPv4-mapped IPv6 form.
std::optional<uid_t> findSocketOwner(
    const QByteArray &table, const TcpEndpoint &socketLocal, const TcpEndpoint &socketRemote);

// The same look-up through NETLINK_SOCK_DIAG; nothing when the kernel has no answer.
std::optional<uid_t> querySocketOwner(const TcpEndpoint &socketLocal, const TcpEndpoint &socketRemote);

// The uid of the process at the other end of a connected local (Unix domain) socket.
std::optional<uid_t> localPeerOwner(qintptr descriptor);

// A process with a descriptor of a listening socket.
struct PortHolder
{
    qint64 pid = 0;
    QString name;
};

// The listening TCP sockets that keep `endpoint` from being bound: those on its port whose address
// is the endpoint's own or the any-address.
struct PortListeners
{
    // Whether the kernel's tables list such a socket at all.
    bool listening = false;
    // The processes that hold one, as far as this user may look into them.
    QList<PortHolder> holders;
};
PortListeners portListeners(const TcpEndpoint &endpoint);

// The inodes of the listening sockets in a /proc/net/tcp or /proc/net/tcp6 table that keep
// `endpoint` from being bound.
QList<quint64> listeningSocketInodes(const QByteArray &table, const TcpEndpoint &endpoint);

} // namespace platform
