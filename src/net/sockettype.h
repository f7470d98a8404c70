// The socket handle type and its invalid value, the one platform difference
// that callers of the network module can see.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#else
typedef int SOCKET;
#define INVALID_SOCKET (-1)
#endif
