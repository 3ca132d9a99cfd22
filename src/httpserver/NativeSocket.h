#pragma once

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace webnest {

// Closes a descriptor that accept() produced but no socket object could take over, so that a
// failed hand-over does not leak it.
inline void closeNativeDescriptor(const qintptr descriptor)
{
#ifdef Q_OS_WIN
    ::closesocket(SOCKET(descriptor));
#else
    ::close(int(descriptor));
#endif
}

// Ends the sending direction only: the peer reads everything sent so far and then the end, while
// what it still sends can be read and dropped (a close with unread input would reset the
// connection and could destroy the answer before the peer reads it).
inline void shutdownNativeSending(const qintptr descriptor)
{
#ifdef Q_OS_WIN
    ::shutdown(SOCKET(descriptor), SD_SEND);
#else
    ::shutdown(int(descriptor), SHUT_WR);
#endif
}

} // namespace webnest
