// The offloading test driver (tests/support/offload_drv.h).
#include "support/offload_drv.h"

#include <zelvo/etherdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <net/xdp.h>

// Stands in for an offloading network driver. The callbacks count their calls in the shared
// offload_drv state and answer with results a test puts there first. A card's create hands an
// operations table to the offload device and registers two network devices with it; their control
// operation then takes map commands and gives each new map its element operations. Destroy undoes
// this in reverse.
offload_drv_state offload_drv;
int offload_drv_map_deletes;

// The comma expression counts the call and then yields 0, so the count never leaks out as a
// result.
static int drv_insn_hook(struct bpf_verifier_env *, int, int) { return offload_drv.insn_hooks++, 0; }
static int drv_finalize(struct bpf_verifier_env *) { return 0; }
static int drv_replace(struct bpf_verifier_env *, u32, struct bpf_insn *)
{
	// Counted before the preset result is returned, so refused calls count too.
	offload_drv.replaces++;
	return offload_drv.replace_result;
}
static int drv_remove(struct bpf_verifier_env *, u32, u32) { return offload_drv.removes++, 0; }
static int drv_prepare(struct bpf_prog *)
{
	offload_drv.prepares++;
	return offload_drv.prepare_result;
}
static int drv_translate(struct bpf_prog *)
{
	offload_drv.translates++;
	return offload_drv.translate_result;
}
static void drv_destroy(struct bpf_prog *) { offload_drv.destroys++; }

const struct bpf_prog_offload_ops offload_drv_ops = {drv_insn_hook, drv_finalize, drv_replace, drv_remove,
						      drv_prepare,   drv_translate, drv_destroy};
const struct bpf_prog_offload_ops offload_drv_ops_plain = {drv_insn_hook, nullptr,	 nullptr,    nullptr,
							    drv_prepare,   drv_translate, drv_destroy};

static int drv_map_delete(struct bpf_offloaded_map *, void *) { return offload_drv_map_deletes++, 0; }
// Gives key 7 with success whatever key it is passed, so a walk over the map gets no end from
// here.
static int drv_map_next(struct bpf_offloaded_map *, void *, void *next)
{
	*(u32 *)next = 7;
	return 0;
}
static int drv_map_refuse_lookup(struct bpf_offloaded_map *, void *, void *) { return -EOPNOTSUPP; }
static int drv_map_refuse_update(struct bpf_offloaded_map *, void *, void *, u64) { return -EOPNOTSUPP; }
const struct bpf_map_dev_ops offload_drv_map_ops = {drv_map_next, drv_map_refuse_lookup, drv_map_refuse_update,
						     drv_map_delete};

static int drv_bpf(struct net_device *, struct xdp_command *cmd)
{
	switch (cmd->command) {
	case BPF_OFFLOAD_MAP_ALLOC:
		offload_drv.map_commands.push_back(cmd->command);
		// The command is already recorded, so a refused allocation still shows in map_commands;
		// dev_ops stays untouched.
		if (offload_drv.map_alloc_result)
			return offload_drv.map_alloc_result;
		cmd->offmap->dev_ops = &offload_drv_map_ops;
		return 0;
	case BPF_OFFLOAD_MAP_FREE:
		offload_drv.map_commands.push_back(cmd->command);
		return 0;
	default:
		return -EINVAL;
	}
}
static netdev_tx_t drv_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops offload_drv_netdev_ops = {.ndo_start_xmit = drv_xmit, .ndo_bpf = drv_bpf};

void offload_drv_card::create(const struct bpf_prog_offload_ops *ops)
{
	offdev = bpf_offload_dev_create(ops, this);
	for (auto &p : port) {
		p = alloc_netdev_mqs(0, "ofl%d", NAME_ENUM, ether_setup, 1, 1);
		p->device_ops = &offload_drv_netdev_ops;
		register_netdev(p);
		bpf_offload_dev_netdev_register(offdev, p);
	}
}

void offload_drv_card::unplug(int i)
{
	rtnl_lock();
	// Leaves the offload device while still a registered network device. RTNL is dropped before
	// unregister_netdev, which takes it itself.
	bpf_offload_dev_netdev_unregister(offdev, port[i]);
	rtnl_unlock();
	unregister_netdev(port[i]);
	free_netdev(port[i]);
	// Marks the port as gone, so destroy skips one a test has already unplugged.
	port[i] = nullptr;
}

void offload_drv_card::destroy()
{
	for (int i = 0; i < 2; i++)
		if (port[i])
			unplug(i);
	if (offdev)
		bpf_offload_dev_destroy(offdev);
	offdev = nullptr;
}
