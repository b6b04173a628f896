// Logical I/O-port hosts. No board of this system has a bus host with
// indirect I/O, so none is ever registered and every lookup misses.
#include <zelvo/logic_pio.h>

struct logic_pio_hwaddr *logic_pio_find_host_range(const struct fwnode_handle *fwnode)
{
	return nullptr;
}

unsigned long logic_pio_host_port(const struct fwnode_handle *fwnode, u64 addr, u64 size)
{
	return ~0UL;
}
