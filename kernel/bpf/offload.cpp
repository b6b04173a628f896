// Programs bound to one device.
#include <zelvo/bpf.h>

bool bpf_offload_dev_match(struct bpf_prog *prog, struct net_device *dev)
{
	return prog->aux->dev_bound && prog->aux->offload_dev == dev;
}

// No device here compiles programs.
int bpf_prog_offload_compile(struct bpf_prog *prog)
{
	(void)prog;
	return -EOPNOTSUPP;
}

// No device here holds maps: the record lacks the memory-usage operation,
// so creating a device-bound map is refused as invalid.
const struct bpf_map_ops bpf_map_offload_ops = {};
