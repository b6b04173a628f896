/*
 * Netlink core. So far only the tracing hook of extended acknowledgements,
 * which has no tracer to feed in this system.
 */
#include <zelvo/netlink.h>

void do_trace_netlink_extack(const char *msg) { (void)msg; }
