// Sockets.
#include <net/sock.h>

atomic_t memalloc_socks = ATOMIC_INIT(0);
