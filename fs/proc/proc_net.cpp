// /proc/net: the root's "net" link into the reader's own process
// directory. The per-namespace trees behind it come with the network
// namespaces' /proc side.
#include "internal.h"
#include <zelvo/errno.h>

int netproc_start(void)
{
	if (!proc_symlink("net", nullptr, "self/net"))
		return -ENOMEM;
	return 0;
}
