/*
 * Translates errno values and getaddrinfo results into Winsock numbers through two switches that
 * keep no state of their own. The resolver function passes EAI_SYSTEM on to the errno function, so
 * both kinds of failure end in the same set of numbers. Several inputs can share one answer, so a
 * number cannot be turned back into its errno.
 */
#include "os/socket_errors.h"

#include <cerrno>
#include <netdb.h>

namespace tabulon::os {

int WinsockErrorOf(int e) {
  switch (e) {
    case 0: return 0;
    case EINTR: return wsa::Interrupted;
    case EBADF: return wsa::BadHandle;
    case EACCES:
    case EPERM: return wsa::AccessDenied;
    case EFAULT: return wsa::Fault;
    case EINVAL: return wsa::InvalidArgument;
    case EMFILE:
    case ENFILE: return wsa::TooManyFiles;
    // POSIX lets EAGAIN and EWOULDBLOCK be equal, as on Linux; a second case label with the same
    // value would not compile, hence the condition.
    case EAGAIN: return wsa::WouldBlock;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return wsa::WouldBlock;
#endif
    case EINPROGRESS: return wsa::InProgress;
    case EALREADY: return wsa::Already;
    case ENOTSOCK: return wsa::NotSocket;
    // A bare number in this switch is a Winsock code that wsa has no constant for.
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return wsa::MessageSize;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return wsa::ProtocolNotSupported;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return wsa::OperationNotSupported;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return wsa::FamilyNotSupported;
    case EADDRINUSE: return wsa::AddressInUse;
    case EADDRNOTAVAIL: return wsa::AddressNotAvailable;
    case ENETDOWN: return wsa::NetworkDown;
    case ENETUNREACH: return wsa::NetworkUnreachable;
    case ENETRESET: return 10052;
    case ECONNABORTED: return wsa::ConnectionAborted;
    case ECONNRESET: return wsa::ConnectionReset;
    case ENOBUFS:
    case ENOMEM: return wsa::NoBuffers;
    case EISCONN: return 10056;
    case ENOTCONN: return wsa::NotConnected;
    case EPIPE:
    case ESHUTDOWN: return wsa::Shutdown;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return wsa::TimedOut;
    case ECONNREFUSED:
    case ENOENT: return wsa::ConnectionRefused;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return wsa::NameTooLong;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return wsa::HostUnreachable;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return wsa::Fault;
  }
}

int WinsockErrorOfResolver(int e) {
  switch (e) {
    case 0: return 0;
    case EAI_NONAME: return wsa::HostNotFound;
    case EAI_AGAIN: return wsa::TryAgain;
    case EAI_FAIL: return wsa::NoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA: return wsa::NoData;
#endif
    case EAI_FAMILY: return wsa::FamilyNotSupported;
    case EAI_MEMORY: return wsa::NoBuffers;
    // The real cause is in errno, so call this right after getaddrinfo, before another call can
    // overwrite errno.
    case EAI_SYSTEM: return WinsockErrorOf(errno);
    // Codes not listed count as permanent failures; EAI_SERVICE, for example, gives 11003.
    default: return wsa::NoRecovery;
  }
}

}  // namespace tabulon::os
