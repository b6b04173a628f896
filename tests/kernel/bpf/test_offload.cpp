// Device-bound programs and offloaded maps: the binding rules at load, the
// registry entries bound-only programs make, matching and moving between
// sibling devices, the verifier and translation hooks, the host warning,
// and maps held on a device.
#include "net/core/rx_env.h"
#include "support/klog.h"
#include "support/kcred.h"
#include "support/ktask.h"
#include "support/kfs.h"
#include "support/offload_drv.h"
#include "support/bpf_verifier_fixture.h"
#include "support/kbpf.h"
#include <zelvo/bpf.h>
#include <zelvo/bpf_offload.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/user_namespace.h>
#include <zelvo/proc_ns.h>
#include <zelvo/path.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/kdev_t.h>
#include <net/net_namespace.h>
#include <zelvo/err.h>
#include <uapi/bpf.h>

namespace {

// Exercises the kernel's registry of device-bound programs and offloaded maps by calling its
// functions directly, without going through a program load. Tests allocate programs with prog(),
// bind them to a device with bind(), and then drive the verifier, translation, map and information
// calls. Devices are either bindable() ones, which have the control operation but no registration,
// or the two sibling ports of card, which a driver registered. The global offload_drv both sets
// what the driver's callbacks return and counts their calls, so SetUp() clears it. Unplugging
// ports moves bindings to the sibling and finally destroys them.
class offload : public rx_test {
protected:
	static void SetUpTestSuite()
	{
		rx_test::SetUpTestSuite();
		// Credentials for the capability rules; the name-space files for the information records.
		ktest_process_boot();
		ktest_vfs_boot();
		static bool up;
		if (!up) {
			up = true;
			ASSERT_EQ(bpf_offload_init(), 0);
		}
	}
	offload_drv_card card;
	// Programs made by prog(), owned by the fixture. Tests may destroy a binding themselves but
	// must not free the program, since TearDown() does.
	std::vector<struct bpf_prog *> progs;
	void SetUp() override
	{
		rx_test::SetUp();
		// The record is global, so results and counters set by an earlier test would otherwise
		// leak into this one.
		offload_drv = {};
		offload_drv_map_deletes = 0;
	}
	void TearDown() override
	{
		// Two passes: bindings go first, while the devices still exist, and the program memory
		// goes last, after the card and the devices are torn down. Programs that never bound, or
		// were already unbound, pass through here too, so destroying must accept a program with no
		// binding.
		for (auto *p : progs)
			bpf_prog_dev_bound_destroy(p);
		card.destroy();
		rx_test::TearDown();
		for (auto *p : progs)
			__bpf_prog_free(p);
		progs.clear();
	}
	struct bpf_prog *prog(u32 type = BPF_PROG_TYPE_XDP)
	{
		auto *p = bpf_prog_alloc(bpf_prog_size(1), 0);
		p->type = type;
		// Set by hand, because no load runs here. It marks the program as meant for a device;
		// aux->offload stays null until bind() succeeds.
		p->aux->dev_bound = 1;
		progs.push_back(p);
		return p;
	}
	static union bpf_attr load_attr(u32 type, u32 flags, int ifindex)
	{
		union bpf_attr a = {};
		a.prog_type = type;
		a.prog_flags = flags;
		a.prog_ifindex = (u32)ifindex;
		return a;
	}
	int bind(struct bpf_prog *p, u32 flags, int ifindex, u32 type = BPF_PROG_TYPE_XDP)
	{
		union bpf_attr a = load_attr(type, flags, ifindex);
		return bpf_prog_dev_bound_init(p, &a);
	}
	// A network device with a BPF control operation and no offload registration.
	struct net_device *bindable() { return tst(true, &offload_drv_netdev_ops); }
	// Whether the registry has an entry for dev: a driver's registration then finds it taken.
	bool has_entry(struct net_device *dev)
	{
		struct bpf_offload_dev *probe = bpf_offload_dev_create(&offload_drv_ops, nullptr);
		KlogCapture log;
		int err = bpf_offload_dev_netdev_register(probe, dev);
		// Registering is the probe: -EEXIST means the device already has an entry. When it
		// succeeds the registration is undone at once, under the rtnl lock, so asking leaves the
		// registry as it was.
		if (!err) {
			rtnl_lock();
			bpf_offload_dev_netdev_unregister(probe, dev);
			rtnl_unlock();
		} else {
			EXPECT_TRUE(log.contains("failed to register for BPF offload"));
		}
		bpf_offload_dev_destroy(probe);
		// Any other error also returns false, so a false answer means only that no existing entry
		// was reported.
		return err == -EEXIST;
	}
};

} // namespace

TEST_F(offload, binding_rules_at_load)
{
	struct net_device *plain = tst(), *dev = bindable();
	// The rows separate the causes: plain lacks the control operation and gives -EOPNOTSUPP,
	// 0x7777 names no device, and the others fail on flags, type or a missing registration
	// although dev itself could be bound.
	const struct {
		u32 type, flags;
		int ifindex;
		int want;
	} cases[] = {
		{BPF_PROG_TYPE_XDP, BPF_F_XDP_DEV_BOUND_ONLY, plain->ifindex, -EOPNOTSUPP},
		{BPF_PROG_TYPE_XDP, BPF_F_XDP_HAS_FRAGS, dev->ifindex, -EINVAL},
		{BPF_PROG_TYPE_XDP, BPF_F_XDP_HAS_FRAGS | BPF_F_XDP_DEV_BOUND_ONLY, dev->ifindex, -EINVAL},
		{3, BPF_F_XDP_DEV_BOUND_ONLY, dev->ifindex, -EINVAL},
		{1, 0, dev->ifindex, -EINVAL},
		{BPF_PROG_TYPE_XDP, BPF_F_XDP_DEV_BOUND_ONLY, 0x7777, -EINVAL},
		// Offload asked of a device no driver registered.
		{BPF_PROG_TYPE_XDP, 0, dev->ifindex, -EINVAL},
		{3, 0, dev->ifindex, -EINVAL},
	};
	for (auto &c : cases) {
		// A fresh program for each row, so a null offload afterwards shows that this refusal left
		// nothing half bound.
		struct bpf_prog *p = prog(c.type);
		EXPECT_EQ(bind(p, c.flags, c.ifindex, c.type), c.want) << c.type << " " << c.flags;
		EXPECT_EQ(p->aux->offload, nullptr);
	}
	// The failed attempts must not leave a registry entry behind either.
	EXPECT_FALSE(has_entry(dev));
}

TEST_F(offload, bound_only_programs_make_and_drop_an_entry)
{
	struct net_device *dev = bindable(), *other = bindable();
	struct bpf_prog *a = prog(), *b = prog();
	// The first bound-only program creates the entry for dev and the second joins it. It does not
	// count as offload, so offload_requested stays false.
	ASSERT_EQ(bind(a, BPF_F_XDP_DEV_BOUND_ONLY, dev->ifindex), 0);
	EXPECT_FALSE(a->aux->offload_requested);
	ASSERT_EQ(bind(b, BPF_F_XDP_DEV_BOUND_ONLY, dev->ifindex), 0);
	EXPECT_TRUE(has_entry(dev));
	EXPECT_TRUE(bpf_offload_dev_match(a, dev));
	// Another bound-only entry is no sibling.
	struct bpf_prog *c = prog();
	ASSERT_EQ(bind(c, BPF_F_XDP_DEV_BOUND_ONLY, other->ifindex), 0);
	EXPECT_FALSE(bpf_offload_dev_match(a, other));
	// Programs match when they are bound to the same device: a and b are both on dev, while c is
	// on other.
	EXPECT_TRUE(bpf_prog_dev_bound_match(a, b));
	EXPECT_FALSE(bpf_prog_dev_bound_match(a, c));

	// The entry stays while a program is bound, and goes with the last.
	bpf_prog_dev_bound_destroy(a);
	EXPECT_EQ(a->aux->offload, nullptr);
	EXPECT_TRUE(has_entry(dev));
	bpf_prog_dev_bound_destroy(b);
	EXPECT_FALSE(has_entry(dev));

	// An extension of a bound-only program is bound to the same device.
	struct bpf_prog *ext = prog(28);
	// prog() sets the flag, so it is cleared here to show that inheriting sets it again.
	ext->aux->dev_bound = 0;
	EXPECT_EQ(bpf_prog_dev_bound_inherit(ext, c), 0);
	EXPECT_TRUE(ext->aux->dev_bound);
	EXPECT_TRUE(bpf_prog_dev_bound_match(ext, c));
	// Unregistering the device drops the entry and its bindings.
	devs.erase(std::find(devs.begin(), devs.end(), other));
	unregister_netdev(other);
	EXPECT_EQ(c->aux->offload, nullptr);
	EXPECT_EQ(ext->aux->offload, nullptr);
	free_netdev(other);
}

TEST_F(offload, siblings_match_and_inherit_the_program)
{
	card.create();
	struct bpf_prog *p = prog();
	// No bound-only flag, so this asks for real offload, which works because the driver registered
	// the port.
	ASSERT_EQ(bind(p, 0, card.port[0]->ifindex), 0);
	EXPECT_TRUE(p->aux->offload_requested);
	EXPECT_TRUE(bpf_offload_dev_match(p, card.port[0]));
	// The program was bound to port 0 only; port 1 matches because both belong to the same offload
	// device.
	EXPECT_TRUE(bpf_offload_dev_match(p, card.port[1]));
	struct net_device *elsewhere = bindable();
	EXPECT_FALSE(bpf_offload_dev_match(p, elsewhere));
	// An offloaded program is not extended.
	struct bpf_prog *ext = prog(28);
	EXPECT_EQ(bpf_prog_dev_bound_inherit(ext, p), -EINVAL);

	// Kept before any port goes, since the pointer is needed for comparison after both unplugs.
	struct net_device *second = card.port[1];
	card.unplug(0);
	ASSERT_NE(p->aux->offload, nullptr);
	// The binding itself survives the loss of its port and is pointed at the sibling.
	EXPECT_EQ(p->aux->offload->netdev, second);
	EXPECT_TRUE(bpf_offload_dev_match(p, second));

	// The last device goes: the binding is destroyed, by the driver too once it prepared it.
	ASSERT_EQ(bpf_prog_offload_verifier_prep(p), 0);
	card.unplug(1);
	EXPECT_EQ(p->aux->offload, nullptr);
	EXPECT_EQ(offload_drv.destroys, 1);
	EXPECT_FALSE(bpf_offload_dev_match(p, second));
}

TEST_F(offload, verifier_hooks_and_translation)
{
	card.create();
	struct bpf_prog *p = prog();
	struct bpf_prog *unbound = prog();
	ASSERT_EQ(bind(p, 0, card.port[0]->ifindex), 0);
	struct bpf_verifier_env env = {};
	env.prog = unbound;
	// unbound carries the dev_bound flag but has no binding, the same state a program is in after
	// its device has gone. Each hook must report -ENODEV instead of following the null pointer.
	EXPECT_EQ(bpf_prog_offload_verifier_prep(unbound), -ENODEV);
	EXPECT_EQ(bpf_prog_offload_verify_insn(&env, 0, 0), -ENODEV);
	EXPECT_EQ(bpf_prog_offload_finalize(&env), -ENODEV);
	EXPECT_EQ(bpf_prog_offload_compile(unbound), -ENODEV);

	offload_drv.prepare_result = -EIO;
	EXPECT_EQ(bpf_prog_offload_verifier_prep(p), -EIO);
	// A failed prepare must not mark driver state as present, or teardown would ask the driver to
	// destroy something it never made.
	EXPECT_FALSE(p->aux->offload->dev_state);
	offload_drv.prepare_result = 0;
	EXPECT_EQ(bpf_prog_offload_verifier_prep(p), 0);
	EXPECT_TRUE(p->aux->offload->dev_state);
	env.prog = p;
	EXPECT_EQ(bpf_prog_offload_verify_insn(&env, 3, 2), 0);
	// Only the call for p reached the driver; the earlier one for unbound stopped before it.
	EXPECT_EQ(offload_drv.insn_hooks, 1);
	EXPECT_EQ(bpf_prog_offload_finalize(&env), 0);

	// One failed rewrite and the device is not asked again.
	struct bpf_insn insn = {};
	bpf_prog_offload_replace_insn(&env, 1, &insn);
	EXPECT_FALSE(p->aux->offload->opt_failed);
	// Of four rewrite calls the driver sees two: one that succeeds and one that fails and sets
	// opt_failed. The later replace and remove are skipped although the driver would accept them
	// again, because its copy of the program no longer follows the host's.
	offload_drv.replace_result = -EINVAL;
	bpf_prog_offload_replace_insn(&env, 1, &insn);
	EXPECT_TRUE(p->aux->offload->opt_failed);
	offload_drv.replace_result = 0;
	bpf_prog_offload_replace_insn(&env, 1, &insn);
	bpf_prog_offload_remove_insns(&env, 1, 1);
	EXPECT_EQ(offload_drv.replaces, 2);
	EXPECT_EQ(offload_drv.removes, 0);
	EXPECT_TRUE(p->aux->offload->opt_failed);

	// The driver's result, and a host entry that only warns.
	offload_drv.translate_result = -E2BIG;
	EXPECT_EQ(bpf_prog_offload_compile(p), -E2BIG);
	offload_drv.translate_result = 0;
	EXPECT_EQ(bpf_prog_offload_compile(p), 0);
	for (int i = 0; i < 2; i++) {
		KlogCapture log;
		// Read anew on each pass, so both runs must add exactly one warning; a warning given only
		// once would fail the second pass.
		unsigned int warnings = ktest_warning_count();
		EXPECT_EQ(p->entry(nullptr, p->insns), 0u);
		EXPECT_TRUE(log.contains("attempt to execute device eBPF program on the host!"));
		EXPECT_EQ(ktest_warning_count(), warnings + 1) << "every run, not only the first";
	}
}

TEST_F(offload, a_driver_without_rewrites_fails_them)
{
	// These driver operations have no rewrite callbacks. Finalizing still succeeds, but the first
	// removal marks optimisation as failed, since the device cannot follow the change.
	card.create(&offload_drv_ops_plain);
	struct bpf_prog *p = prog();
	ASSERT_EQ(bind(p, 0, card.port[0]->ifindex), 0);
	struct bpf_verifier_env env = {};
	env.prog = p;
	EXPECT_EQ(bpf_prog_offload_finalize(&env), 0);
	bpf_prog_offload_remove_insns(&env, 0, 1);
	EXPECT_TRUE(p->aux->offload->opt_failed);
}

TEST_F(offload, maps_held_on_a_device)
{
	card.create();
	struct net_device *plain = tst(), *bindless = bindable();
	auto attr = [](u32 type, int ifindex) {
		union bpf_attr a = {};
		a.map_type = type;
		a.key_size = 4;
		a.value_size = 4;
		a.max_entries = 8;
		a.map_ifindex = (u32)ifindex;
		return a;
	};
	// Type 5 is refused even on a registered port. bindless has the control operation but no
	// registration, so it gives -EINVAL, where plain gives -EOPNOTSUPP.
	const struct {
		u32 type;
		int ifindex;
		long want;
	} cases[] = {{5, card.port[0]->ifindex, -EINVAL},
		     {BPF_MAP_TYPE_ARRAY, 0x7777, -EINVAL},
		     {BPF_MAP_TYPE_ARRAY, plain->ifindex, -EOPNOTSUPP},
		     {BPF_MAP_TYPE_HASH, bindless->ifindex, -EINVAL}};
	for (auto &c : cases) {
		union bpf_attr a = attr(c.type, c.ifindex);
		EXPECT_EQ(PTR_ERR(bpf_map_offload_ops.map_alloc(&a)), c.want) << c.type;
	}
	{
		// User id 0 with CAP_NET_ADMIN alone is not enough to put a map on a device. The block
		// limits how long these credentials apply.
		as_user u(make_kuid(&init_user_ns, 0), make_kgid(&init_user_ns, 0), cap(CAP_NET_ADMIN));
		union bpf_attr a = attr(BPF_MAP_TYPE_ARRAY, card.port[0]->ifindex);
		EXPECT_EQ(PTR_ERR(bpf_map_offload_ops.map_alloc(&a)), -EPERM);
	}
	offload_drv.map_alloc_result = -ENOSPC;
	union bpf_attr a = attr(BPF_MAP_TYPE_ARRAY, card.port[0]->ifindex);
	EXPECT_EQ(PTR_ERR(bpf_map_offload_ops.map_alloc(&a)), -ENOSPC);
	offload_drv.map_alloc_result = 0;
	// One command so far: the refused rows and the -EPERM case never reached the driver, and its
	// own failed allocation is not followed by a free.
	EXPECT_TRUE(offload_drv.map_commands == std::vector<int>{BPF_OFFLOAD_MAP_ALLOC});

	struct bpf_map *m = bpf_map_offload_ops.map_alloc(&a);
	ASSERT_FALSE(IS_ERR(m));
	// map_alloc() was called directly, so the operations have to be filled in here before anything
	// goes through m->ops.
	m->ops = &bpf_map_offload_ops;
	EXPECT_TRUE(bpf_map_is_offloaded(m));
	EXPECT_EQ(m->ops->map_mem_usage(m), sizeof(struct bpf_offloaded_map));
	u32 key = 1, next = 0;
	EXPECT_EQ(bpf_map_offload_delete_elem(m, &key), 0);
	EXPECT_EQ(offload_drv_map_deletes, 1);
	EXPECT_EQ(bpf_map_offload_get_next_key(m, &key, &next), 0);
	EXPECT_EQ(next, 7u);
	// Element commands reach the device's operations.
	u32 value = 0;
	EXPECT_EQ(bpf_map_copy_value(m, &key, &value, 0), -EOPNOTSUPP);
	EXPECT_EQ(bpf_map_update_value(m, nullptr, &key, &value, BPF_F_LOCK), -EINVAL);
	EXPECT_EQ(m->ops->map_delete_elem(m, &key), 0);
	EXPECT_EQ(offload_drv_map_deletes, 2);
	struct bpf_prog *p = prog();
	// Program and map now sit on the same port, which the match below requires.
	ASSERT_EQ(bind(p, 0, card.port[0]->ifindex), 0);
	EXPECT_TRUE(bpf_offload_prog_map_match(p, m));

	// The map follows the program to the sibling, then loses its device with the last.
	card.unplug(0);
	EXPECT_TRUE(bpf_offload_prog_map_match(p, m));
	EXPECT_EQ(bpf_map_offload_delete_elem(m, &key), 0);
	card.unplug(1);
	// Two allocations, the -ENOSPC one and the one that worked, then a single free when the last
	// port went. Moving to the sibling at the first unplug sent no command.
	EXPECT_TRUE((offload_drv.map_commands ==
		     std::vector<int>{BPF_OFFLOAD_MAP_ALLOC, BPF_OFFLOAD_MAP_ALLOC, BPF_OFFLOAD_MAP_FREE}));
	EXPECT_EQ(bpf_map_offload_delete_elem(m, &key), -ENODEV);
	EXPECT_EQ(bpf_map_offload_get_next_key(m, &key, &next), -ENODEV);
	EXPECT_EQ(bpf_map_copy_value(m, &key, &value, 0), -ENODEV);
	EXPECT_EQ(bpf_map_update_value(m, nullptr, &key, &value, 0), -ENODEV);
	EXPECT_FALSE(bpf_offload_prog_map_match(p, m));
	// The host's map object outlives the device and still has to be freed by its owner.
	m->ops->map_free(m);
	// A map that is not on a device: only perf-event arrays go with device programs.
	struct bpf_map plain_map = {};
	// Only the type is filled in. This map is not offloaded, so the match is decided by the type
	// alone.
	plain_map.map_type = BPF_MAP_TYPE_PERF_EVENT_ARRAY;
	EXPECT_TRUE(bpf_offload_prog_map_match(p, &plain_map));
	plain_map.map_type = BPF_MAP_TYPE_ARRAY;
	EXPECT_FALSE(bpf_offload_prog_map_match(p, &plain_map));
}

TEST_F(offload, information_names_the_device_and_its_image)
{
	card.create();
	struct bpf_prog *p = prog(), *unbound = prog();
	ASSERT_EQ(bind(p, 0, card.port[0]->ifindex), 0);
	static u8 image[6] = {1, 2, 3, 4, 5, 6};
	// No translation runs in this test, so the image is put in place by hand. The static array
	// must not be owned by the binding.
	p->aux->offload->jited_image = image;
	p->aux->offload->jited_len = sizeof(image);

	struct bpf_prog_info info = {};
	EXPECT_EQ(bpf_prog_offload_info_fill(&info, unbound), -ENODEV);
	memset(&info, 0, sizeof(info));
	int err = bpf_prog_offload_info_fill(&info, p);
	ASSERT_EQ(err, 0);
	EXPECT_EQ((u32)info.ifindex, (u32)card.port[0]->ifindex);
	EXPECT_EQ((u32)info.jited_prog_len, 6u);
	EXPECT_EQ((u64)info.netns_ino, (u64)dev_net(card.port[0])->ns.inum);
	// The device number in the user encoding: minor 0-7, major 8-19, the minor's rest from 20.
	u64 dev = info.netns_dev;
	struct path ns_path;
	ASSERT_EQ(ns_get_path(&ns_path, current, dev_net(card.port[0])->ns.ops), 0);
	// The expected device number comes from the superblock behind the namespace file, and is read
	// before path_put() lets go of the dentry.
	dev_t sdev = d_inode(ns_path.dentry)->i_super->s_dev;
	path_put(&ns_path);
	// For example, major 5 and minor 0x123 give 0x23 | 0x500 | 0x100000 = 0x100523.
	EXPECT_EQ(dev, (u64)((MINOR(sdev) & 0xff) | (MAJOR(sdev) << 8) | ((MINOR(sdev) & ~0xffu) << 12)));

	// A map's record the same way; once its device is gone, none.
	union bpf_attr a = {};
	a.map_type = BPF_MAP_TYPE_ARRAY;
	a.key_size = a.value_size = 4;
	a.max_entries = 1;
	// The map is on the other port, yet its namespace number must equal the program's, since both
	// ports live in the same namespace.
	a.map_ifindex = (u32)card.port[1]->ifindex;
	struct bpf_map *m = bpf_map_offload_ops.map_alloc(&a);
	ASSERT_FALSE(IS_ERR(m));
	m->ops = &bpf_map_offload_ops;
	struct bpf_map_info minfo = {};
	ASSERT_EQ(bpf_map_offload_info_fill(&minfo, m), 0);
	EXPECT_EQ((u32)minfo.ifindex, (u32)card.port[1]->ifindex);
	EXPECT_EQ((u64)minfo.netns_ino, (u64)info.netns_ino);
	// The fixture destroys the card again in TearDown(), so destroy() has to stand a second call.
	card.destroy();
	memset(&minfo, 0, sizeof(minfo));
	EXPECT_EQ(bpf_map_offload_info_fill(&minfo, m), -ENODEV);
	EXPECT_EQ((u32)minfo.ifindex, 0u);
	m->ops->map_free(m);
}

// The verifier's rewrites reach the driver of an offloaded program.
TEST_F(offload, dead_code_rewrites_are_told_to_the_device)
{
	card.create();
	using namespace kbpf;
	// Instruction 0 jumps over one instruction to number 2 when r0 is 0, and otherwise falls
	// through to number 1. Leaving number 2 unseen makes the jump dead, so it is rewritten once
	// and number 2 can then be removed.
	kbpf_verifier::env_guard g({raw(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1, 0), mov64_imm(0, 1), mov64_imm(0, 2),
				    exit_insn()},
				   BPF_PROG_TYPE_XDP);
	struct bpf_prog *p = g.env->prog;
	// This program belongs to the guard and not to the fixture's list, so it is marked here and
	// its binding is destroyed at the end of the test, before the guard goes out of scope.
	p->aux->dev_bound = 1;
	ASSERT_EQ(bind(p, 0, card.port[0]->ifindex), 0);
	// The jump's target was never reached: the branch becomes a plain fall-through.
	for (int i : {0, 1, 3})
		g.env->insn_aux_data[i].seen = 1;
	g.env->insn_aux_data[2].seen = 0;
	opt_hard_wire_dead_code_branches(g.env);
	EXPECT_EQ(offload_drv.replaces, 1);
	ASSERT_EQ(verifier_remove_insns(g.env, 2, 1), 0);
	EXPECT_EQ(offload_drv.removes, 1);
	EXPECT_FALSE(p->aux->offload->opt_failed);
	EXPECT_EQ(bpf_prog_offload_finalize(g.env), 0);
	bpf_prog_dev_bound_destroy(p);
}
