#pragma once

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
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

} // namespace webnest
