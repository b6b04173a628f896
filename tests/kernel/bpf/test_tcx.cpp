// Programs and links on a device's ingress and egress hooks through bpf():
// publication, enable keys, queries, link updates, and what unregistering
// the device or a classifier sharing the record leave behind.
#include "support/kbpf_attach.h"
#include "support/fake_netdev.h"
#include "support/klog.h"
#include <net/tcx.h>
#include <zelvo/errno.h>
#include <zelvo/rtnetlink.h>

using namespace kprog;

namespace {

// Each test gets its own device and compares the enable keys with their counts at the start,
// because the keys are global and not tied to one device. Helpers return raw results, so a test
// can expect a particular negative errno.
struct tcx : bpf_attach_test {
	struct fake_netdev *nd = nullptr;
	u32 ifindex = 0;
	int keys0[3];

	static void SetUpTestSuite()
	{
		bpf_prog_test::SetUpTestSuite();
		fake_netdev_boot();
	}
	void SetUp() override
	{
		bpf_attach_test::SetUp();
		// The 3 given here is the same one that every load() call below passes.
		make_loadable({3});
		nd = fake_netdev_create("tcx0");
		ASSERT_NE(nd, nullptr);
		ifindex = (u32)nd->dev->ifindex;
		// keys() subtracts these baselines, so they must be read before the test attaches
		// anything.
		keys0[0] = static_key_count(&tcx_needed_key);
		keys0[1] = static_key_count(&ingress_needed_key);
		keys0[2] = static_key_count(&egress_needed_key);
	}
	void TearDown() override
	{
		// The pointer is null if SetUp() stopped early, or if a test destroyed the device itself
		// and cleared nd.
		if (nd)
			fake_netdev_destroy(nd);
		bpf_attach_test::TearDown();
	}
	int newprog()
	{
		long fd = load(ret0(), 3);
		// EXPECT and not ASSERT, because gtest's ASSERT macros need a function returning void.
		// After a failed load the test goes on with a negative descriptor.
		EXPECT_GT(fd, 0);
		return (int)fd;
	}
	u32 id(int fd) { return prog_of(fd)->aux->id; }
	static long link_create(int fd, u32 ifx, u32 atype, u32 flags = 0, u32 rel = 0, u64 rev = 0)
	{
		union bpf_attr a = {};
		a.link_create.prog_fd = (u32)fd;
		a.link_create.target_ifindex = ifx;
		a.link_create.attach_type = atype;
		a.link_create.flags = flags;
		a.link_create.tcx.relative_fd = rel;
		a.link_create.tcx.expected_revision = rev;
		return bpf(BPF_LINK_CREATE, a);
	}
	// Keys above where the test started: tcx, ingress, egress.
	std::vector<int> keys()
	{
		return {static_key_count(&tcx_needed_key) - keys0[0], static_key_count(&ingress_needed_key) - keys0[1],
			static_key_count(&egress_needed_key) - keys0[2]};
	}
	// A count of 0 asks for no ids, only the header fields. A direction without any record answers
	// 1.
	u64 revision(u32 atype)
	{
		EXPECT_EQ(query(ifindex, atype, 0), 0);
		return read_back().query.revision;
	}
};

using V = std::vector<int>;
using U = std::vector<u32>;

TEST_F(tcx, missing_device_and_empty_direction)
{
	int p = newprog();
	const u32 nodev = 0x7fff;
	EXPECT_EQ(prog_attach(nodev, p, BPF_TCX_INGRESS), -ENODEV);
	EXPECT_EQ(prog_detach(nodev, p, BPF_TCX_INGRESS), -ENODEV);
	EXPECT_EQ(query(nodev, BPF_TCX_EGRESS, 0), -ENODEV);
	EXPECT_EQ(link_create(p, nodev, BPF_TCX_EGRESS), -ENODEV);
	// The device exists now, so the error changes from -ENODEV to -ENOENT.
	EXPECT_EQ(prog_detach(ifindex, p, BPF_TCX_INGRESS), -ENOENT) << "nothing ever attached";
	// Descriptor 0 asks for a detach by position, which finds nothing to remove either.
	EXPECT_EQ(prog_detach(ifindex, 0, BPF_TCX_EGRESS), -ENOENT);
	// Unlike a detach, a query of an empty direction succeeds, with revision 1 and no programs.
	EXPECT_EQ(query(ifindex, BPF_TCX_INGRESS, 4), 0);
	EXPECT_EQ((u64)read_back().query.revision, 1u);
	EXPECT_EQ((u32)read_back().query.prog_cnt, 0u);
	EXPECT_EQ(nd->dev->tc_ingress_entry, nullptr) << "a failed call creates nothing";
	EXPECT_EQ(keys(), (V{0, 0, 0}));
}

TEST_F(tcx, attach_publish_query_detach)
{
	int a = newprog(), b = newprog();
	ASSERT_EQ(prog_attach(ifindex, a, BPF_TCX_INGRESS), 0);
	struct bpf_mprog_entry *first = nd->dev->tc_ingress_entry;
	ASSERT_NE(first, nullptr);
	// A new record starts at revision 1 and the first attach made it 2. Expecting 3 is therefore
	// stale, while the same call expecting 2 goes through and moves the revision to 3.
	EXPECT_EQ(prog_attach(ifindex, b, BPF_TCX_INGRESS, BPF_F_BEFORE, (u32)a, 3), -ESTALE);
	ASSERT_EQ(prog_attach(ifindex, b, BPF_TCX_INGRESS, BPF_F_BEFORE, (u32)a, 2), 0);
	EXPECT_NE(nd->dev->tc_ingress_entry, first) << "an insert publishes the peer";
	EXPECT_EQ(nd->dev->tc_egress_entry, nullptr);
	// Each program counts once in the shared key and once in its direction's key, so two on
	// ingress give 2, 2 and 0.
	EXPECT_EQ(keys(), (V{2, 2, 0}));
	std::vector<u32> ids;
	EXPECT_EQ(query(ifindex, BPF_TCX_INGRESS, 8, &ids), 0);
	EXPECT_EQ(ids, (U{id(b), id(a)}));
	EXPECT_EQ((u64)read_back().query.revision, 3u);
	EXPECT_EQ(prog_attach(ifindex, a, BPF_TCX_INGRESS), -EEXIST);
	// Program a is already attached, so -EINVAL in place of -EEXIST also shows that the flags are
	// checked before duplicates.
	EXPECT_EQ(prog_attach(ifindex, a, BPF_TCX_INGRESS, 0x40), -EINVAL) << "a flag the hook does not take";

	// A replace by descriptor keeps the entry.
	int c = newprog();
	struct bpf_mprog_entry *now = nd->dev->tc_ingress_entry;
	// The last argument names the program to replace. c takes b's slot, so the order becomes c, a.
	ASSERT_EQ(prog_attach(ifindex, c, BPF_TCX_INGRESS, BPF_F_REPLACE, 0, 0, (u32)b), 0);
	EXPECT_EQ(nd->dev->tc_ingress_entry, now);
	EXPECT_EQ(keys(), (V{2, 2, 0})) << "a replace adds no program";
	EXPECT_EQ(query(ifindex, BPF_TCX_INGRESS, 8, &ids), 0);
	EXPECT_EQ(ids, (U{id(c), id(a)}));

	ASSERT_EQ(prog_detach(ifindex, c, BPF_TCX_INGRESS), 0);
	EXPECT_EQ(keys(), (V{1, 1, 0}));
	ASSERT_EQ(prog_detach(ifindex, 0, BPF_TCX_INGRESS), 0) << "by position: the last";
	EXPECT_EQ(nd->dev->tc_ingress_entry, nullptr) << "the record goes with the last program";
	EXPECT_EQ(keys(), (V{0, 0, 0}));
	// Attach, insert, replace and the first detach had moved the revision well past 1, so this
	// cannot be a count left over from the old record.
	EXPECT_EQ(revision(BPF_TCX_INGRESS), 1u) << "a new record starts again";

	ASSERT_EQ(prog_attach(ifindex, a, BPF_TCX_EGRESS), 0);
	EXPECT_EQ(keys(), (V{1, 0, 1}));
	ASSERT_EQ(prog_detach(ifindex, a, BPF_TCX_EGRESS), 0);
}

TEST_F(tcx, links_update_and_info)
{
	int a = newprog(), b = newprog();
	long l1 = link_create(a, ifindex, BPF_TCX_INGRESS);
	ASSERT_GT(l1, 0);
	// With BPF_F_LINK the relative descriptor is read as a link's, so l1 is passed and not a.
	long l2 = link_create(b, ifindex, BPF_TCX_INGRESS, BPF_F_BEFORE | BPF_F_LINK, (u32)l1);
	ASSERT_GT(l2, 0) << "anchored on the first link";
	std::vector<u32> ids;
	EXPECT_EQ(query(ifindex, BPF_TCX_INGRESS, 8, &ids), 0);
	EXPECT_EQ(ids, (U{id(b), id(a)}));
	// By position the pick is a, which is last and belongs to l1. The refusal leaves both links in
	// place for the steps below.
	EXPECT_EQ(prog_detach(ifindex, 0, BPF_TCX_INGRESS), -EBUSY) << "links go with their links";
	EXPECT_EQ(link_fdinfo_tail((int)l1), "ifindex:\t" + std::to_string(ifindex) + "\nattach_type:\t46 (ingress)\n");
	struct bpf_link_info info = link_info((int)l2);
	EXPECT_EQ((u32)info.type, (u32)BPF_LINK_TYPE_TCX);
	EXPECT_EQ((u32)info.tcx.ifindex, ifindex);
	EXPECT_EQ((u32)info.tcx.attach_type, 46u);

	// Its own program again: only the reference count moves, and back.
	struct bpf_prog *pa = prog_of(a);
	// Counted while l1 already holds a reference to a, so replacing a further down must bring the
	// count to held - 1.
	long held = refs(pa);
	u64 rev = revision(BPF_TCX_INGRESS);
	EXPECT_EQ(link_update((int)l1, a), 0);
	EXPECT_EQ(refs(pa), held);
	EXPECT_EQ(revision(BPF_TCX_INGRESS), rev);
	int c = newprog();
	// With BPF_F_REPLACE the update names the program it expects in the link. b is attached to the
	// same hook, but through l2, so it does not match.
	EXPECT_EQ(link_update((int)l1, c, BPF_F_REPLACE, b), -EPERM) << "not the link's program";
	EXPECT_EQ(link_update((int)l1, c, BPF_F_REPLACE, a), 0);
	// Only the successful replacement counts: the update to the same program and the refused one
	// left the revision alone.
	EXPECT_EQ(revision(BPF_TCX_INGRESS), rev + 1);
	EXPECT_EQ(query(ifindex, BPF_TCX_INGRESS, 8, &ids), 0);
	EXPECT_EQ(ids, (U{id(b), id(c)}));
	EXPECT_EQ(refs(pa), held - 1);

	// Detaching ends the attachment but not the link. Its descriptor stays usable for info, which
	// now shows ifindex 0, while updates fail with -ENOLINK.
	EXPECT_EQ(link_detach((int)l2), 0);
	EXPECT_EQ(keys(), (V{1, 1, 0}));
	EXPECT_EQ(link_fdinfo_tail((int)l2), "ifindex:\t0\nattach_type:\t46 (ingress)\n");
	EXPECT_EQ(link_update((int)l2, a), -ENOLINK);
	// l2 is already detached, so l1 holds the direction's last program and closing its descriptor
	// empties ingress.
	EXPECT_EQ(close_fd((int)l1), 0);
	settle();
	EXPECT_EQ(nd->dev->tc_ingress_entry, nullptr) << "the last link's release clears the direction";
	EXPECT_EQ(keys(), (V{0, 0, 0}));
	EXPECT_EQ(close_fd((int)l2), 0);
}

TEST_F(tcx, unregistration_detaches_links)
{
	int a = newprog(), b = newprog(), c = newprog();
	long l1 = link_create(a, ifindex, BPF_TCX_EGRESS);
	long l2 = link_create(b, ifindex, BPF_TCX_EGRESS);
	ASSERT_GT(l1, 0);
	ASSERT_GT(l2, 0);
	// A plain program sits beside the two links, so unregistration has to clear both kinds from
	// one direction.
	ASSERT_EQ(prog_attach(ifindex, c, BPF_TCX_EGRESS), 0);
	struct bpf_prog *pc = prog_of(c);
	long held = refs(pc);
	EXPECT_EQ(keys(), (V{3, 0, 3}));
	fake_netdev_destroy(nd);
	// Cleared so that TearDown() does not destroy the device a second time.
	nd = nullptr;
	EXPECT_EQ(keys(), (V{0, 0, 0}));
	// Only the hook's reference is gone. The descriptor c still holds the program, which keeps pc
	// valid here.
	EXPECT_EQ(refs(pc), held - 1) << "a plain program's reference went";
	for (long l : {l1, l2}) {
		EXPECT_EQ(link_fdinfo_tail((int)l), "ifindex:\t0\nattach_type:\t47 (egress)\n");
		EXPECT_EQ((u32)link_info((int)l).tcx.ifindex, 0u);
		EXPECT_EQ(link_update((int)l, c), -ENOLINK);
		EXPECT_EQ(close_fd((int)l), 0) << "a detached link's release does nothing";
	}
}

TEST_F(tcx, classifier_keeps_the_record)
{
	int a = newprog();
	ASSERT_EQ(prog_attach(ifindex, a, BPF_TCX_INGRESS), 0);
	struct tcx_entry *rec = tcx_entry(nd->dev->tc_ingress_entry);
	// Setting the flag by hand stands in for a classifier using the record, so no real one is
	// needed.
	rec->miniq_active = true;
	ASSERT_EQ(prog_detach(ifindex, a, BPF_TCX_INGRESS), 0);
	struct bpf_mprog_entry *e = nd->dev->tc_ingress_entry;
	ASSERT_NE(e, nullptr) << "still published for the classifier";
	// The record is compared, not the entry pointer, since a detach may publish the other entry of
	// the same record.
	EXPECT_EQ(tcx_entry(e), rec);
	// An empty entry has a null program in its first slot, where a walk over the programs stops.
	EXPECT_EQ(e->progs[0], nullptr);
	EXPECT_EQ(bpf_mprog_total(e), 0u);
	EXPECT_EQ(keys(), (V{0, 0, 0}));

	// Unregistration with the classifier on it empties but keeps the record too.
	ASSERT_EQ(prog_attach(ifindex, a, BPF_TCX_INGRESS), 0);
	// tcx_uninstall() expects the rtnl lock to be held; relock_assertion shows what is logged
	// without it.
	rtnl_lock();
	tcx_uninstall(nd->dev, true);
	rtnl_unlock();
	// Read again, because uninstalling may have changed which entry the device points at.
	e = nd->dev->tc_ingress_entry;
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->progs[0], nullptr);
	EXPECT_EQ(bpf_mprog_total(e), 0u);
	EXPECT_EQ(keys(), (V{0, 0, 0}));
	// Without the classifier the device's own unregistration frees it.
	rec->miniq_active = false;
}

TEST_F(tcx, egress_programs_run_in_order)
{
	ASSERT_EQ(fake_netdev_open(nd), 0);
	// Passes on (-1), then drops (2): the second decides.
	int next = (int)load({kbpf::mov64_imm(0, -1), kbpf::exit_insn()}, 3);
	int shot = (int)load({kbpf::mov64_imm(0, 2), kbpf::exit_insn()}, 3);
	ASSERT_EQ(prog_attach(ifindex, shot, BPF_TCX_EGRESS), 0);
	// BPF_F_BEFORE without a relative program means the front of the list. next is attached second
	// but runs first, giving the order next, shot.
	ASSERT_EQ(prog_attach(ifindex, next, BPF_TCX_EGRESS, BPF_F_BEFORE), 0);
	dev_queue_xmit(fake_skb(nd, 1));
	EXPECT_TRUE(nd->sent.empty()) << "dropped by the second program";
	ASSERT_EQ(prog_detach(ifindex, shot, BPF_TCX_EGRESS), 0);
	// With shot gone, the -1 from next is the final result and the packet leaves the device. Its
	// id of 2 proves that packet 1 was not merely delayed.
	dev_queue_xmit(fake_skb(nd, 2));
	ASSERT_EQ(nd->sent.size(), 1u) << "the first alone passes it on";
	EXPECT_EQ(nd->sent[0].id, 2u);
	ASSERT_EQ(prog_detach(ifindex, next, BPF_TCX_EGRESS), 0);
	fake_netdev_close(nd);
}

TEST_F(tcx, relock_assertion)
{
	int a = newprog();
	ASSERT_EQ(prog_attach(ifindex, a, BPF_TCX_INGRESS), 0);
	// The capture must exist before the call to catch its message. The assertion only logs, so the
	// call returns and the test can read the log.
	KlogCapture log;
	tcx_uninstall(nd->dev, false);
	EXPECT_TRUE(log.contains("RTNL: assertion failed at")) << log.joined();
}

} // namespace
