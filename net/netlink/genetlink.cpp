/*
 * Generic netlink. So far only the count of protocol-16 sockets in the
 * middle of their release, with the queue on which unregistration waits
 * for it to reach zero.
 */
#include <net/genetlink.h>

atomic_t genl_closing_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(genl_closing_wait);
