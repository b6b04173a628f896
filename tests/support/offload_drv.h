/*
 * A driver that offloads, for the device-binding tests: its offload
 * operations count their calls and give the results a test sets, its BPF
 * control operation takes map commands, and it registers two network
 * devices ("ofl0", "ofl1" style) with one offload device.
 */
#pragma once
#include <vector>

#include <zelvo/bpf_offload.h>
#include <zelvo/netdevice.h>

struct offload_drv_state {
	int prepare_result = 0, translate_result = 0, replace_result = 0, map_alloc_result = 0;
	int prepares = 0, translates = 0, destroys = 0, insn_hooks = 0, replaces = 0, removes = 0;
	std::vector<int> map_commands;
	bool with_rewrites = true;
};
extern offload_drv_state offload_drv;
extern const struct bpf_prog_offload_ops offload_drv_ops;
extern const struct bpf_prog_offload_ops offload_drv_ops_plain;
/* The device operations: a BPF control operation that takes map commands. */
extern const struct net_device_ops offload_drv_netdev_ops;
/* An offloaded map's element operations: delete and next key count, the rest refuse. */
extern const struct bpf_map_dev_ops offload_drv_map_ops;
extern int offload_drv_map_deletes;

/* The offload device and its network devices, registered both ways. */
struct offload_drv_card {
	struct bpf_offload_dev *offdev = nullptr;
	struct net_device *port[2] = {};
	/* Makes and registers the devices (RTNL not held). */
	void create(const struct bpf_prog_offload_ops *ops = &offload_drv_ops);
	/* Unregisters port i from the offload device, under RTNL. */
	void unplug(int i);
	/* Unregisters what is left and frees everything. */
	void destroy();
};
