#pragma once

#include <QByteArray>
#include <QHostAddress>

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

} // namespace platform
