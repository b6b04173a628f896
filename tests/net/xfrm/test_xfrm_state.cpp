// The SA database: its four tables and their growth, walks, release,
// template resolution with larval SAs, lookups, SPI allocation and the
// changes key managers make.
#include "xfrm_fixture.h"
#include "support/klog.h"
#include "support/kboot.h"
#include "support/ksignal.h"
#include "support/kwarn.h"
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/slab.h>
#include <zelvo/netlink.h>
#include <zelvo/workqueue.h>

// Declared here so that a test can set the counter just below its wrap and need not draw four
// billion numbers.
extern atomic_t xfrm_acqseq_counter;

namespace {

// The default endpoints of the whole fixture: sa, tmpl and resolve use this pair, so an SA and a
// template made without arguments match each other.
const __be32 D = xt_ip4(10, 0, 0, 1), S = xt_ip4(10, 0, 0, 2);

union xfrm_address a4(__be32 v)
{
	// The union is 16 bytes and an IPv4 address fills just 4. Zeroing it first keeps the rest
	// defined for code that hashes or compares the full width.
	union xfrm_address a = {};
	a.a4 = v;
	return a;
}

// Goes by the address of the link, not of the SA, so the caller must pass the node that belongs to
// the table in question, such as bydst for a destination chain.
bool in_chain(struct hlist_head *h, struct hlist_node *n)
{
	for (struct hlist_node *p = h->first; p; p = p->next)
		if (p == n)
			return true;
	return false;
}

// The test transform type: counts destructor calls and what the owner's count was then.
struct module type_owner = {};
int destructor_calls;
int owner_refs_at_destructor;
// Reads the owner's count during the call itself, since afterwards it can no longer be told
// whether the module reference was dropped before or after the destructor ran.
void test_destructor(struct xfrm_state *)
{
	destructor_calls++;
	owner_refs_at_destructor = module_refcount(&type_owner);
}
const struct xfrm_type test_esp = {&type_owner, 50, 0, nullptr, test_destructor, nullptr, nullptr, nullptr};

// A key manager that may accept acquires and says whether it is alive.
struct sa_km {
	// All members are static because the manager's callbacks get no pointer to the fixture. They
	// are shared by the tests, and SetUp puts them back before the manager is registered.
	static int acquires;
	static int accept;
	static bool alive;
	static std::vector<std::pair<u32, u32>> expiries; // (hard, state at report)
	static void (*on_acquire)(struct xfrm_state *);
	static int acquire(struct xfrm_state *x, struct xfrm_tmpl *, struct xfrm_policy *)
	{
		// Counted before the hook and the answer, so a refused acquire counts as well. An accept
		// of 0 takes the request on and a negative value refuses it.
		acquires++;
		if (on_acquire)
			on_acquire(x);
		return accept;
	}
	static int notify(struct xfrm_state *x, const struct km_event *c)
	{
		if (c->event == XFRM_MSG_EXPIRE)
			expiries.push_back({c->data, x->km.state});
		return 0;
	}
	static bool is_alive(const struct km_event *) { return alive; }
	static struct xfrm_policy *compile(struct sock *, int, u8 *, int, int *dir)
	{
		*dir = -EINVAL;
		return nullptr;
	}
};
int sa_km::acquires, sa_km::accept;
bool sa_km::alive;
std::vector<std::pair<u32, u32>> sa_km::expiries;
void (*sa_km::on_acquire)(struct xfrm_state *);
struct xfrm_mgr test_km = {LIST_HEAD_INIT(test_km.list), sa_km::notify, sa_km::acquire, sa_km::compile, nullptr,
			   nullptr, nullptr, nullptr, sa_km::is_alive};

// Linked SAs are held by the database, so tests leave them alone. One that was not linked must be
// marked dead and put by its test, and a result from a lookup or resolution carries a reference to
// give back.
class sa_test : public xfrm_test {
protected:
	void SetUp() override
	{
		xfrm_test::SetUp();
		sa_km::acquires = 0;
		sa_km::accept = 0;
		sa_km::alive = true;
		sa_km::expiries.clear();
		sa_km::on_acquire = nullptr;
		xfrm_register_km(&test_km);
	}
	void TearDown() override
	{
		xfrm_unregister_km(&test_km);
		xfrm_test::TearDown();
	}
	// A valid SA, not linked; the caller's reference is the database's once linked.
	struct xfrm_state *sa(__be32 spi, u8 proto = 50, __be32 d = D, __be32 s = S, u32 reqid = 1, u8 mode = 1)
	{
		// The defaults for reqid and mode are 1, the same as in tmpl. A test that wants an SA
		// passed over by the default template changes one of them.
		struct xfrm_state *x = xfrm_state_alloc(net);
		EXPECT_NE(x, nullptr);
		x->id.daddr.a4 = d;
		x->id.spi = spi;
		x->id.proto = proto;
		x->props.saddr.a4 = s;
		x->props.family = 2;
		x->props.reqid = reqid;
		x->props.mode = mode;
		x->km.state = XFRM_STATE_VALID;
		return x;
	}
	struct xfrm_state *linked(__be32 spi, u8 proto = 50, __be32 d = D, __be32 s = S, u32 reqid = 1)
	{
		// The one reference goes to the database with the insertion, so the returned pointer is
		// borrowed: a test that wants to keep the SA past its deletion has to take its own.
		struct xfrm_state *x = sa(spi, proto, d, s, reqid);
		xfrm_state_insert(x);
		return x;
	}
	struct xfrm_tmpl tmpl(u8 proto = 50, u32 reqid = 1, u8 mode = 1)
	{
		struct xfrm_tmpl t = {};
		t.id.daddr.a4 = D;
		t.id.proto = proto;
		t.saddr.a4 = S;
		t.encap_family = 2;
		t.reqid = reqid;
		t.mode = mode;
		return t;
	}
	struct xfrm_state *resolve(struct xfrm_tmpl &t, int *err, const struct flowi &fl)
	{
		// The addresses and the family 2 are fixed, so a test with another family has to call
		// xfrm_state_resolve itself. The policy comes from pol, which pol_make must have set.
		union xfrm_address d = a4(D), s = a4(S);
		*err = 12345;
		return xfrm_state_resolve(&d, &s, &fl, &t, pol, err, 2, 0);
	}
	struct xfrm_policy *pol_make()
	{
		// The test holds the reference and gives it back at its end; the fixture's TearDown does
		// not.
		pol = xfrm_policy_alloc(net, GFP_KERNEL);
		return pol;
	}
	struct xfrm_policy *pol = nullptr;
};

} // namespace

TEST_F(sa_test, a_fresh_namespace_has_eight_buckets_and_no_sas)
{
	struct xfrm_sadinfo si;
	xfrm_sad_getinfo(net, &si);
	EXPECT_EQ(si.bucket_count, 8u);
	EXPECT_EQ(si.bucket_max, 1048576u);
	EXPECT_EQ(si.sa_count, 0u);
}

TEST_F(sa_test, bucket_arrays_up_to_a_page_come_from_the_general_allocator)
{
	for (unsigned int size : {4096u, 8192u}) {
		// The live object count tells the two sources apart: a table of 4096 bytes adds one slab
		// object, one of 8192 adds none because it comes as whole pages.
		unsigned long objects = ktest_slab_live_objects();
		struct hlist_head *t = xfrm_hash_table_alloc(size);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(ktest_slab_live_objects(), objects + (size == 4096 ? 1 : 0)) << size << ": whole pages beyond one";
		// The chains must start out empty, because the code that fills the table links in front of
		// whatever first holds.
		for (unsigned int i = 0; i < size / sizeof(*t); i++)
			ASSERT_EQ(t[i].first, nullptr) << size << " " << i;
		xfrm_hash_table_free(t, size);
		EXPECT_EQ(ktest_slab_live_objects(), objects) << size;
	}
}

TEST_F(sa_test, eight_sas_in_one_bucket_grow_the_tables_and_stay_found)
{
	std::vector<struct xfrm_state *> v;
	// The same addresses and reqid put all of them on one destination chain, so from the second on
	// there is a collision. The count is then what holds growth back.
	for (u32 i = 1; i <= 7; i++) {
		struct xfrm_state *x = linked(cpu_to_be32(0x1000 + i));
		x->km.seq = 0;
		v.push_back(x);
	}
	EXPECT_FALSE(work_pending(&net->xfrm.sa_resize_work)) << "count 7 is not above mask 7";
	struct xfrm_state *x8 = sa(cpu_to_be32(0x1008));
	x8->km.seq = 77;
	xfrm_state_insert(x8);
	v.push_back(x8);
	EXPECT_TRUE(work_pending(&net->xfrm.sa_resize_work));
	// The insertion just queues the work. Running it doubles the tables, which takes the mask from
	// 7 to 15 and moves the SAs to new chains.
	ktest_run_work();
	struct xfrm_sadinfo si;
	xfrm_sad_getinfo(net, &si);
	EXPECT_EQ(si.bucket_count, 16u);
	EXPECT_EQ(si.sa_count, 8u);
	for (auto *x : v) {
		union xfrm_address d = a4(D), s = a4(S);
		// The bucket is worked out anew with the doubled mask, so an SA left on its old chain
		// would be missed here even if it could still be reached some other way.
		EXPECT_TRUE(in_chain(net->xfrm.sa_bydst + xfrm_dst_bucket(net, &d, &s, 1, 2), &x->bydst));
		EXPECT_TRUE(in_chain(net->xfrm.sa_bysrc + xfrm_src_bucket(net, &d, &s, 2), &x->bysrc));
		struct xfrm_state *y = xfrm_state_lookup(net, 0, &d, x->id.spi, 50, 2);
		EXPECT_EQ(y, x);
		if (y)
			xfrm_state_ref_put(y);
	}
	EXPECT_TRUE(in_chain(net->xfrm.sa_byseq + xfrm_seq_bucket(net, 77), &x8->byseq));
	// The seven SAs with sequence 0 must not turn up in the sequence table after the move; 0 means
	// that there is no number.
	for (auto *x : v)
		EXPECT_EQ(in_chain(net->xfrm.sa_byseq + xfrm_seq_bucket(net, 77), &x->byseq), x == x8);
}

TEST_F(sa_test, growth_stops_at_a_million_buckets)
{
	// The sizes below are invented and no tables of that size exist. The queued work must be
	// cancelled before it can run, and the true values go back before teardown uses them.
	unsigned int hmask = net->xfrm.sa_hmask, count = net->xfrm.sa_count;
	net->xfrm.sa_count = 2000000;
	net->xfrm.sa_hmask = 524287;
	xfrm_state_grow_check(net, true);
	EXPECT_TRUE(work_pending(&net->xfrm.sa_resize_work)) << "524288 buckets may double";
	cancel_work_sync(&net->xfrm.sa_resize_work);
	// 1048575 is the mask of 2^20 buckets, the limit that xfrm_sad_getinfo reports, so doubling
	// stops here however high the count is.
	net->xfrm.sa_hmask = 1048575;
	xfrm_state_grow_check(net, true);
	EXPECT_FALSE(work_pending(&net->xfrm.sa_resize_work));
	net->xfrm.sa_hmask = 524287;
	xfrm_state_grow_check(net, false);
	EXPECT_FALSE(work_pending(&net->xfrm.sa_resize_work)) << "only a collision grows";
	// The count has to be above the mask: 524287 against a mask of 524287 does not grow, as 7
	// against 7 does not in a fresh table.
	net->xfrm.sa_count = 524287;
	xfrm_state_grow_check(net, true);
	EXPECT_FALSE(work_pending(&net->xfrm.sa_resize_work)) << "count not above the mask";
	net->xfrm.sa_hmask = hmask;
	net->xfrm.sa_count = count;
}

TEST_F(sa_test, an_sa_without_spi_and_sequence_sits_in_two_tables)
{
	struct xfrm_state *x = linked(0, 108);
	EXPECT_TRUE(hlist_unhashed(&x->byspi));
	EXPECT_TRUE(hlist_unhashed(&x->byseq));
	EXPECT_FALSE(hlist_unhashed(&x->bydst));
	EXPECT_FALSE(hlist_unhashed(&x->bysrc));
	union xfrm_address d = a4(D), s = a4(S);
	// Without an SPI the SA cannot be in the SPI table, so the lookup by addresses is the way to
	// reach it.
	struct xfrm_state *y = xfrm_state_lookup_byaddr(net, 0, &d, &s, 108, 2);
	EXPECT_EQ(y, x);
	xfrm_state_ref_put(y);
	EXPECT_EQ(xfrm_state_delete(x), 0);
	EXPECT_EQ(net->xfrm.sa_count, 0u);
	// The database's reference is gone by now, but the memory is freed by the collector, which
	// runs with ktest_run_work, so x can still be read here.
	EXPECT_EQ(xfrm_state_delete(x), -ESRCH) << "deleting twice";
}

namespace {
struct sa_walk_log {
	std::vector<struct xfrm_state *> seen;
	int refuse_at = -1;
	int calls = 0;
};
// The refusal comes before the SA is logged, and the call is counted all the same. The resumed
// walk offers the same SA again under the next call number and it is taken.
int sa_walk_cb(struct xfrm_state *x, int, void *data)
{
	auto *w = (sa_walk_log *)data;
	if (w->calls++ == w->refuse_at)
		return -EMSGSIZE;
	w->seen.push_back(x);
	return 0;
}
} // namespace

TEST_F(sa_test, walks_resume_at_the_refused_sa_and_filter_by_protocol_and_address)
{
	struct xfrm_state_walk walk;
	sa_walk_log log;
	xfrm_state_walk_init(&walk, 0, nullptr);
	EXPECT_EQ(xfrm_state_walk(net, &walk, sa_walk_cb, &log), -ENOENT);

	struct xfrm_state *e = linked(cpu_to_be32(1), 50);
	struct xfrm_state *a = linked(cpu_to_be32(2), 51);
	struct xfrm_state *c = linked(cpu_to_be32(3), 108);
	struct xfrm_state *ip = linked(0, 4);
	xfrm_state_walk_init(&walk, 0, nullptr);
	// The third call is refused. Walks meet the newest SA first, so that is the AH one: ip and c
	// are logged, and the next walk starts with a.
	log.refuse_at = 2;
	EXPECT_EQ(xfrm_state_walk(net, &walk, sa_walk_cb, &log), -EMSGSIZE);
	EXPECT_EQ(log.seen, (std::vector<struct xfrm_state *>{ip, c}));
	EXPECT_EQ(xfrm_state_walk(net, &walk, sa_walk_cb, &log), 0);
	EXPECT_EQ(log.seen, (std::vector<struct xfrm_state *>{ip, c, a, e}));
	EXPECT_EQ(xfrm_state_walk(net, &walk, sa_walk_cb, &log), 0) << "finished";
	EXPECT_EQ(log.seen.size(), 4u);
	xfrm_state_walk_done(&walk, net);

	sa_walk_log any;
	xfrm_state_walk_init(&walk, IPSEC_PROTO_ANY, nullptr);
	EXPECT_EQ(xfrm_state_walk(net, &walk, sa_walk_cb, &any), 0);
	// The wildcard covers AH, ESP and IPComp. Protocol 4 is left out, while a walk with protocol 0
	// takes it in.
	EXPECT_EQ(any.seen, (std::vector<struct xfrm_state *>{c, a, e}));
	xfrm_state_walk_done(&walk, net);
	sa_walk_log only_ah;
	xfrm_state_walk_init(&walk, 51, nullptr);
	EXPECT_EQ(xfrm_state_walk(net, &walk, sa_walk_cb, &only_ah), 0);
	EXPECT_EQ(only_ah.seen, (std::vector<struct xfrm_state *>{a}));
	xfrm_state_walk_done(&walk, net);

	// IPv4 filter on the destination's /24 and a family.
	auto *f = (struct xfrm_address_filter *)kzalloc(sizeof(struct xfrm_address_filter), GFP_KERNEL);
	f->family = 2;
	f->daddr.a4 = xt_ip4(10, 0, 0, 99);
	f->dplen = 24;
	struct xfrm_state *far = linked(cpu_to_be32(9), 50, xt_ip4(10, 0, 1, 1));
	sa_walk_log flt;
	// The walk takes the filter over, so the test does not free it and xfrm_state_walk_done ends
	// its life.
	xfrm_state_walk_init(&walk, 50, f);
	EXPECT_EQ(xfrm_state_walk(net, &walk, sa_walk_cb, &flt), 0);
	EXPECT_EQ(flt.seen, (std::vector<struct xfrm_state *>{e}));
	xfrm_state_walk_done(&walk, net);
	(void)far;
}

TEST_F(sa_test, an_ipv6_filter_of_64_bits_compares_two_words)
{
	struct xfrm_state *x = sa(cpu_to_be32(5));
	x->props.family = 10;
	const u32 w[4] = {0x20010db8, 0x00010002, 0xaaaaaaaa, 0xbbbbbbbb};
	for (int i = 0; i < 4; i++)
		x->id.daddr.a6[i] = cpu_to_be32(w[i]);
	xfrm_state_insert(x);
	struct {
		u32 w1, w3;
		bool seen;
	} cases[] = {{0x00010002, 0, true}, {0x00010003, 0xbbbbbbbb, false}};
	// The first filter agrees in words 0 and 1 and differs in word 3, which lies past 64 bits, so
	// it matches. The second agrees in word 3 but is one off in word 1, so it does not.
	for (auto &k : cases) {
		auto *f = (struct xfrm_address_filter *)kzalloc(sizeof(struct xfrm_address_filter), GFP_KERNEL);
		f->family = 10;
		f->dplen = 64;
		f->daddr.a6[0] = cpu_to_be32(w[0]);
		f->daddr.a6[1] = cpu_to_be32(k.w1);
		f->daddr.a6[3] = cpu_to_be32(k.w3);
		struct xfrm_state_walk walk;
		sa_walk_log log;
		xfrm_state_walk_init(&walk, 0, f);
		EXPECT_EQ(xfrm_state_walk(net, &walk, sa_walk_cb, &log), k.seen ? 0 : -ENOENT);
		xfrm_state_walk_done(&walk, net);
	}
	// Another family in the filter skips it; a filter family of 0 does not.
	auto *f = (struct xfrm_address_filter *)kzalloc(sizeof(struct xfrm_address_filter), GFP_KERNEL);
	f->family = 2;
	struct xfrm_state_walk walk;
	sa_walk_log log;
	xfrm_state_walk_init(&walk, 0, f);
	EXPECT_EQ(xfrm_state_walk(net, &walk, sa_walk_cb, &log), -ENOENT);
	// The walk keeps the pointer and not a copy, so the change takes effect. It can run again
	// because it has met no SA yet; a finished walk would return 0 without calling back.
	f->family = 0;
	EXPECT_EQ(xfrm_state_walk(net, &walk, sa_walk_cb, &log), 0);
	xfrm_state_walk_done(&walk, net);
}

TEST_F(sa_test, release_frees_owned_buffers_and_runs_the_destructor_before_the_module_drop)
{
	destructor_calls = 0;
	type_owner.state = MODULE_STATE_LIVE;
	// A live state and a count of 1 let try_module_get succeed on a module that was not loaded by
	// the module loader.
	atomic_set(&type_owner.refcnt, 1);
	// Taken before the SA is allocated, so the last comparison covers the SA together with its
	// eight buffers.
	unsigned long live = ktest_slab_live_objects();
	struct xfrm_state *x = sa(cpu_to_be32(7));
	x->aead = (struct xfrm_algo_desc *)kmalloc(40, GFP_KERNEL);
	x->aalg = (struct xfrm_algo_desc *)kmalloc(40, GFP_KERNEL);
	x->ealg = (struct xfrm_algo_desc *)kmalloc(40, GFP_KERNEL);
	x->calg = (struct xfrm_algo_desc *)kmalloc(40, GFP_KERNEL);
	x->encap = (struct xfrm_encap_tmpl *)kzalloc(sizeof(struct xfrm_encap_tmpl), GFP_KERNEL);
	x->coaddr = (union xfrm_address *)kzalloc(16, GFP_KERNEL);
	x->replay_esn = (struct xfrm_replay_state_esn *)kmalloc(32, GFP_KERNEL);
	x->preplay_esn = (struct xfrm_replay_state_esn *)kmalloc(32, GFP_KERNEL);
	// This is the reference an SA holds on its type's module. Release has to give it back, hence
	// refs - 1 at the end.
	ASSERT_TRUE(try_module_get(&type_owner));
	int refs = module_refcount(&type_owner);
	x->type = &test_esp;
	xfrm_state_insert(x);
	// Deleting unlinks the SA and drops the database's reference, the last one. The destructor has
	// to wait for the work because readers may still be on the chains.
	EXPECT_EQ(xfrm_state_delete(x), 0);
	EXPECT_EQ(destructor_calls, 0) << "after a grace period, through the collector";
	ktest_run_work();
	EXPECT_EQ(destructor_calls, 1);
	// The count is unchanged inside the destructor: its code lives in the module, which must not
	// be able to unload while the destructor runs.
	EXPECT_EQ(owner_refs_at_destructor, refs);
	EXPECT_EQ(module_refcount(&type_owner), refs - 1);
	EXPECT_EQ(ktest_slab_live_objects(), live);
}

TEST_F(sa_test, a_security_paths_last_reference_frees_the_sa_after_a_grace_period)
{
	struct xfrm_state *x = linked(cpu_to_be32(8));
	struct sk_buff *skb = alloc_skb(10, GFP_KERNEL);
	auto *sp = (struct sec_path *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
	sp->len = 1;
	sp->olen = 0;
	// The path in the packet owns a reference of its own, so deleting the SA leaves the count at
	// 1, and freeing the packet takes the last one.
	xfrm_state_ref_get(x);
	sp->xvec[0] = x;
	EXPECT_EQ(xfrm_state_delete(x), 0);
	kfree_skb(skb);
	EXPECT_EQ(refcount_read(&x->refcnt), 0u) << "the SA waits for the collector";
	// Read after the packet is gone, so the difference of one object is the SA alone.
	unsigned long live = ktest_slab_live_objects();
	ktest_run_work();
	EXPECT_EQ(ktest_slab_live_objects(), live - 1);
}

TEST_F(sa_test, destroying_a_live_sa_warns_and_still_frees)
{
	ktest_expect_warning("net/xfrm/xfrm_state.cpp:");
	struct xfrm_state *x = sa(cpu_to_be32(9));
	unsigned int warnings = ktest_warning_count();
	unsigned long live = ktest_slab_live_objects();
	// The SA is still marked valid, which raises the warning. The synchronous put frees at once,
	// so no work has to run before the object count drops.
	xfrm_state_ref_put_sync(x);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(ktest_slab_live_objects(), live - 1);
}

/* ---- Resolution ---- */

TEST_F(sa_test, without_a_live_manager_resolution_fails_and_creates_nothing)
{
	pol_make();
	struct xfrm_tmpl t = tmpl();
	struct flowi fl = xt_flow4(S, D, 17, 1, 2);
	int err;
	// The check for a live manager comes before anything is created, which is why neither the SA
	// count nor the number of acquires moves.
	sa_km::alive = false;
	EXPECT_EQ(resolve(t, &err, fl), nullptr);
	EXPECT_EQ(err, -ESRCH);
	EXPECT_EQ(net->xfrm.sa_count, 0u);
	EXPECT_EQ(sa_km::acquires, 0);
	// Alive but refusing: the larval SA goes again.
	sa_km::alive = true;
	sa_km::accept = -EINVAL;
	unsigned long live = ktest_slab_live_objects();
	EXPECT_EQ(resolve(t, &err, fl), nullptr);
	EXPECT_EQ(err, -ESRCH);
	EXPECT_EQ(sa_km::acquires, 1);
	// The refused larval SA leaves the database at once, but its memory is returned by the
	// collector, so the object count is compared after the work has run.
	EXPECT_EQ(net->xfrm.sa_count, 0u);
	ktest_run_work();
	EXPECT_EQ(ktest_slab_live_objects(), live);
	// A policy must be marked dead before its last reference goes, and this one was not removed
	// through the database, which would do so. The other tests that call pol_make end in the same
	// way.
	pol->walk.dead = 1;
	xfrm_pol_put(pol);
}

TEST_F(sa_test, an_accepted_acquire_leaves_a_larval_sa_then_resolution_waits)
{
	pol_make();
	pol->mark = {0x5, 0xf};
	struct xfrm_tmpl t = tmpl();
	// Zero addresses in the template leave the endpoints open, so the larval SA has to take them
	// from the flow.
	t.id.daddr.a4 = 0;
	t.saddr.a4 = 0;
	struct flowi fl = xt_flow4(S, D, 17, cpu_to_be16(1000), cpu_to_be16(53));
	fl.u.ip4.flowi4_oif = 3;
	int err;
	struct xfrm_state *x = resolve(t, &err, fl);
	ASSERT_NE(x, nullptr);
	EXPECT_EQ(err, 12345) << "untouched on success";
	EXPECT_EQ(x->km.state, XFRM_STATE_ACQ);
	// One reference is the database's and one the caller's. The put at the end gives back the
	// second, and the larval SA stays linked.
	EXPECT_EQ(refcount_read(&x->refcnt), 2u);
	EXPECT_EQ(x->id.daddr.a4, D) << "any destination takes the flow's";
	EXPECT_EQ(x->props.saddr.a4, S);
	EXPECT_EQ(x->sel.dport, cpu_to_be16(53));
	EXPECT_EQ(x->sel.sport, cpu_to_be16(1000));
	EXPECT_EQ(x->sel.dport_mask, 0xffff);
	EXPECT_EQ(x->sel.prefixlen_d, 32);
	EXPECT_EQ(x->sel.proto, 17);
	EXPECT_EQ(x->sel.ifindex, 3);
	EXPECT_EQ(x->mark.v, 0x5u);
	EXPECT_EQ(x->lft.hard_add_expires_seconds, 30u);
	EXPECT_EQ(net->xfrm.sa_count, 1u);
	// The larval SA is now found for the same template. Its negotiation is under way, so the
	// answer is to try again and the manager is not asked a second time.
	EXPECT_EQ(resolve(t, &err, fl), nullptr);
	EXPECT_EQ(err, -EAGAIN);
	EXPECT_EQ(sa_km::acquires, 1) << "not asked again";
	xfrm_state_ref_put(x);
	pol->walk.dead = 1;
	xfrm_pol_put(pol);
}

TEST_F(sa_test, an_ipv6_flow_gives_the_larval_sa_a_full_length_ipv6_selector)
{
	pol_make();
	struct xfrm_tmpl t = tmpl();
	t.encap_family = 10;
	t.id.daddr = {};
	t.saddr = {};
	union xfrm_address d = {}, s = {};
	d.a6[0] = s.a6[0] = cpu_to_be32(0x20010db8);
	// The two addresses differ just in their last word, so a selector filled from the first words
	// alone, or with the two swapped, fails the 16-byte comparisons.
	d.a6[3] = cpu_to_be32(2);
	s.a6[3] = cpu_to_be32(1);
	struct flowi fl = {};
	fl.u.ip6.daddr = d.in6;
	fl.u.ip6.saddr = s.in6;
	fl.u.ip6.common.proto = 17;
	fl.u.ip6.sport = cpu_to_be16(1000);
	fl.u.ip6.dport = cpu_to_be16(53);
	int err = 0;
	// Called directly because the helper resolve passes IPv4 endpoints and family 2.
	struct xfrm_state *x = xfrm_state_resolve(&d, &s, &fl, &t, pol, &err, 10, 0);
	ASSERT_NE(x, nullptr);
	EXPECT_EQ(x->sel.family, 10);
	EXPECT_EQ(x->sel.prefixlen_d, 128);
	EXPECT_EQ(x->sel.prefixlen_s, 128);
	EXPECT_EQ(memcmp(&x->sel.daddr, &d, 16), 0);
	EXPECT_EQ(memcmp(&x->sel.saddr, &s, 16), 0);
	EXPECT_EQ(x->sel.dport, cpu_to_be16(53));
	EXPECT_EQ(x->sel.sport, cpu_to_be16(1000));
	EXPECT_EQ(x->sel.proto, 17);
	EXPECT_EQ(memcmp(&x->id.daddr, &d, 16), 0) << "any destination takes the flow's";
	xfrm_state_ref_put(x);
	pol->walk.dead = 1;
	xfrm_pol_put(pol);
}

TEST_F(sa_test, resolution_picks_by_selector_state_and_age)
{
	pol_make();
	struct xfrm_tmpl t = tmpl();
	struct flowi fl = xt_flow4(S, D, 6, 1, 2);
	int err;

	// Selector family 0 serves any flow.
	struct xfrm_state *any = sa(cpu_to_be32(0x10));
	// The add times are set by hand, so the order by age does not hang on how fast the test runs.
	any->curlft.add_time = 100;
	xfrm_state_insert(any);
	struct xfrm_state *x = resolve(t, &err, fl);
	EXPECT_EQ(x, any);
	xfrm_state_ref_put(x);

	// Strictly newer wins; an equal add time keeps the first found (newest linked first).
	struct xfrm_state *older = sa(cpu_to_be32(0x11));
	older->curlft.add_time = 50;
	xfrm_state_insert(older);
	x = resolve(t, &err, fl);
	EXPECT_EQ(x, any);
	xfrm_state_ref_put(x);
	struct xfrm_state *same = sa(cpu_to_be32(0x12));
	same->curlft.add_time = 100;
	xfrm_state_insert(same);
	x = resolve(t, &err, fl);
	EXPECT_EQ(x, same) << "found first, equal age";
	xfrm_state_ref_put(x);
	struct xfrm_state *newer = sa(cpu_to_be32(0x13));
	newer->curlft.add_time = 200;
	// At 200 this is the newest so far, yet a dying SA loses to a fresh one of 100: the state is
	// weighed before the age.
	newer->km.dying = 1;
	xfrm_state_insert(newer);
	x = resolve(t, &err, fl);
	EXPECT_EQ(x, same) << "fresh beats dying";
	xfrm_state_ref_put(x);
	newer->km.dying = 0;
	x = resolve(t, &err, fl);
	EXPECT_EQ(x, newer);
	xfrm_state_ref_put(x);

	// A selector that does not match, and the wildcard-receive flag, keep an SA out.
	struct xfrm_state *best = sa(cpu_to_be32(0x14));
	// 300 would win by age, but the selector wants protocol 17 and the flow has 6. Once the
	// protocol is changed in place below, the same SA is chosen.
	best->curlft.add_time = 300;
	best->sel.family = 2;
	best->sel.proto = 17;
	xfrm_state_insert(best);
	struct xfrm_state *wild = sa(cpu_to_be32(0x15));
	wild->curlft.add_time = 400;
	// The newest of all at 400, so it would win each later choice if the flag did not rule it out.
	wild->props.flags = XFRM_STATE_WILDRECV;
	xfrm_state_insert(wild);
	x = resolve(t, &err, fl);
	EXPECT_EQ(x, newer);
	xfrm_state_ref_put(x);
	best->sel.proto = 6;
	x = resolve(t, &err, fl);
	EXPECT_EQ(x, best);
	xfrm_state_ref_put(x);
	// A template SPI narrows the choice; another reqid, mode or protocol finds none of them.
	t.id.spi = cpu_to_be32(0x11);
	x = resolve(t, &err, fl);
	EXPECT_EQ(x, older);
	xfrm_state_ref_put(x);
	t.id.spi = 0;
	t.mode = 0;
	// With no live manager, finding no match ends in -ESRCH; otherwise a larval SA would be
	// created and hide that none of the SAs fits.
	sa_km::alive = false;
	EXPECT_EQ(resolve(t, &err, fl), nullptr);
	EXPECT_EQ(err, -ESRCH);
	pol->walk.dead = 1;
	xfrm_pol_put(pol);
}

TEST_F(sa_test, the_second_pass_finds_an_sa_with_an_all_zero_source)
{
	pol_make();
	struct xfrm_tmpl t = tmpl();
	struct flowi fl = xt_flow4(S, D, 6, 1, 2);
	// The first pass looks under the flow's source and cannot find this SA; the second looks under
	// the zero address.
	struct xfrm_state *z = linked(cpu_to_be32(0x20), 50, D, 0);
	int err;
	struct xfrm_state *x = resolve(t, &err, fl);
	EXPECT_EQ(x, z);
	if (x)
		xfrm_state_ref_put(x);
	// An expired matching SA reports -ESRCH rather than asking again.
	z->km.state = XFRM_STATE_EXPIRED;
	EXPECT_EQ(resolve(t, &err, fl), nullptr);
	EXPECT_EQ(err, -ESRCH);
	EXPECT_EQ(sa_km::acquires, 0);
	// One whose selector of the flow's family does not take the flow says nothing of it.
	z->sel.family = 2;
	// With the selector's family set to the flow's, the protocols are compared: 17 does not take a
	// flow of 6. The expired SA then no longer decides the error, and a larval SA is made.
	z->sel.proto = 17;
	struct xfrm_state *larval = resolve(t, &err, fl);
	EXPECT_NE(err, -ESRCH);
	EXPECT_EQ(sa_km::acquires, 1) << "the key manager is asked instead";
	if (larval)
		xfrm_state_ref_put(larval);
	z->sel.family = 0;
	z->sel.proto = 0;
	z->km.state = XFRM_STATE_VALID;
	pol->walk.dead = 1;
	xfrm_pol_put(pol);
}

TEST_F(sa_test, a_template_spi_in_use_elsewhere_is_refused)
{
	pol_make();
	struct xfrm_tmpl t = tmpl();
	t.id.spi = cpu_to_be32(0x30);
	// Reqid 9 keeps this SA from matching the template, but it has the same destination, SPI and
	// protocol. A larval SA with that SPI would make the three ambiguous, so resolution refuses.
	struct xfrm_state *other = sa(cpu_to_be32(0x30), 50, D, S, 9);
	xfrm_state_insert(other);
	struct flowi fl = xt_flow4(S, D);
	int err;
	EXPECT_EQ(resolve(t, &err, fl), nullptr);
	EXPECT_EQ(err, -EEXIST);
	// The lookup that finds the holder takes a reference, and the refusal has to give it back.
	EXPECT_EQ(refcount_read(&other->refcnt), 1u);
	pol->walk.dead = 1;
	xfrm_pol_put(pol);
}

TEST_F(sa_test, a_resize_during_resolution_says_try_again)
{
	pol_make();
	struct xfrm_tmpl t = tmpl();
	struct flowi fl = xt_flow4(S, D);
	sa_km::on_acquire = [](struct xfrm_state *x) {
		// Raises the count just as a table resize does, from inside the resolution. Resolution
		// compares the count with the one it began with, and on a change it gives up its result.
		write_seqcount_begin(&x->net->xfrm.sa_hash_generation);
		write_seqcount_end(&x->net->xfrm.sa_hash_generation);
	};
	int err;
	EXPECT_EQ(resolve(t, &err, fl), nullptr);
	EXPECT_EQ(err, -EAGAIN);
	EXPECT_EQ(net->xfrm.sa_count, 1u) << "the larval SA stays for the retry";
	pol->walk.dead = 1;
	xfrm_pol_put(pol);
}

TEST_F(sa_test, acquire_sequence_numbers_skip_zero)
{
	// The counter goes to 0xffffffff and then to 0, which is passed over because 0 stands for
	// having no sequence number; so 1 follows.
	atomic_set(&xfrm_acqseq_counter, (int)0xfffffffe);
	EXPECT_EQ(xfrm_get_acqseq(), 0xffffffffu);
	EXPECT_EQ(xfrm_get_acqseq(), 1u);
	EXPECT_EQ(xfrm_get_acqseq(), 2u);
}

TEST_F(sa_test, larval_sas_by_endpoints_and_by_sequence)
{
	struct xfrm_mark m = {0x3, 0xff};
	union xfrm_address d = a4(D), s = a4(S);
	EXPECT_EQ(xfrm_find_acq(net, &m, 1, 7, 0, 50, &d, &s, 0, 2), nullptr);
	// The last but one argument asks for creation. The new SA comes back with the caller's
	// reference on top of the database's, and a later call with the same key finds it and adds
	// another.
	struct xfrm_state *x = xfrm_find_acq(net, &m, 1, 7, 0, 50, &d, &s, 1, 2);
	ASSERT_NE(x, nullptr);
	EXPECT_EQ(x->km.state, XFRM_STATE_ACQ);
	EXPECT_EQ(x->sel.family, 0);
	EXPECT_EQ(x->sel.prefixlen_d, 32);
	EXPECT_EQ(refcount_read(&x->refcnt), 2u);
	struct xfrm_state *y = xfrm_find_acq(net, &m, 1, 7, 0, 50, &d, &s, 1, 2);
	EXPECT_EQ(y, x);
	xfrm_state_ref_put(y);
	EXPECT_EQ(net->xfrm.sa_count, 1u);

	// By sequence: only when the number is in the sequence table.
	spin_lock_bh(&net->xfrm.state_lock);
	// A larval SA made from endpoints has no number yet, so the test gives it one and links it by
	// hand, under the lock that guards the chains.
	x->km.seq = 42;
	hlist_add_head_rcu(&x->byseq, net->xfrm.sa_byseq + xfrm_seq_bucket(net, 42));
	spin_unlock_bh(&net->xfrm.state_lock);
	y = xfrm_find_acq_byseq(net, 0x3, 42);
	EXPECT_EQ(y, x);
	if (y)
		xfrm_state_ref_put(y);
	EXPECT_EQ(xfrm_find_acq_byseq(net, 0x4, 42), nullptr) << "mark";
	EXPECT_EQ(xfrm_find_acq_byseq(net, 0x3, 43), nullptr);
	xfrm_state_ref_put(x);
}

TEST_F(sa_test, stateonly_find_returns_only_valid_sas)
{
	union xfrm_address d = a4(D), s = a4(S);
	struct xfrm_state *x = linked(cpu_to_be32(0x40));
	struct xfrm_state *y = xfrm_stateonly_find(net, 0, 0, &d, &s, 2, 1, 50, 1);
	EXPECT_EQ(y, x);
	xfrm_state_ref_put(y);
	// The SA still matches by address, reqid, mode and protocol, so the flag, and after it the
	// state, is the sole reason for finding nothing.
	x->props.flags = XFRM_STATE_WILDRECV;
	EXPECT_EQ(xfrm_stateonly_find(net, 0, 0, &d, &s, 2, 1, 50, 1), nullptr);
	x->props.flags = 0;
	x->km.state = XFRM_STATE_ACQ;
	EXPECT_EQ(xfrm_stateonly_find(net, 0, 0, &d, &s, 2, 1, 50, 1), nullptr);
	x->km.state = XFRM_STATE_VALID;
	EXPECT_EQ(xfrm_stateonly_find(net, 0, 0, &d, &s, 2, 0, 50, 1), nullptr) << "mode";
	struct xfrm_state *z = xfrm_state_lookup_byspi(net, cpu_to_be32(0x40), 2);
	EXPECT_EQ(z, x);
	xfrm_state_ref_put(z);
	// The SPI is the same; the family 10 is what rules the SA out.
	EXPECT_EQ(xfrm_state_lookup_byspi(net, cpu_to_be32(0x40), 10), nullptr);
}

/* ---- SPI allocation and changes ---- */

TEST_F(sa_test, spi_ranges_are_checked_with_their_messages)
{
	struct netlink_ext_ack ack = {};
	struct {
		u8 proto;
		u32 min, max;
		int err;
		const char *msg;
	} cases[] = {
		{108, 10, 70000, -EINVAL, "IPCOMP SPI must be <= 65535"},
		{108, 10, 65535, 0, nullptr},
		{108, 10, 65536, -EINVAL, "IPCOMP SPI must be <= 65535"},
		{50, 5, 4, -EINVAL, "Invalid SPI range: min > max"},
		{51, 4, 4, 0, nullptr},
		{17, 1, 2, -EINVAL, "Invalid protocol, must be one of AH, ESP, IPCOMP"},
	};
	for (auto &k : cases) {
		// Cleared for each case, since a success writes no message and the one of the case before
		// would still be there.
		ack._msg = nullptr;
		EXPECT_EQ(verify_spi_info(k.proto, k.min, k.max, &ack), k.err) << (int)k.proto;
		EXPECT_STREQ(ack._msg, k.msg);
	}
	EXPECT_EQ(verify_spi_info(17, 1, 2, nullptr), -EINVAL);
}

TEST_F(sa_test, spi_allocation_takes_a_free_value_of_the_range)
{
	struct netlink_ext_ack ack = {};
	struct xfrm_mark m = {0, 0};
	union xfrm_address d = a4(D), s = a4(S);
	struct xfrm_state *x = xfrm_find_acq(net, &m, 1, 1, 0, 50, &d, &s, 1, 2);
	ASSERT_NE(x, nullptr);
	// The range holds just 0, which is the value for no SPI, so nothing can be handed out.
	EXPECT_EQ(xfrm_alloc_spi(x, 0, 0, &ack), -ENOENT);
	EXPECT_STREQ(ack._msg, "No SPI available in the requested range");
	EXPECT_EQ(x->id.spi, 0u);
	// 0x100 held by an SA of another destination: the range of one is exhausted.
	struct xfrm_state *holder = linked(cpu_to_be32(0x100), 50, xt_ip4(192, 0, 2, 1));
	// The holder has another destination and still blocks the value: an SPI has to be free for the
	// protocol across all destinations.
	EXPECT_EQ(xfrm_alloc_spi(x, 0x100, 0x100, &ack), -ENOENT);
	EXPECT_EQ(xfrm_state_delete(holder), 0);
	EXPECT_EQ(xfrm_alloc_spi(x, 0x100, 0x100, &ack), 0);
	EXPECT_EQ(x->id.spi, cpu_to_be32(0x100));
	struct xfrm_state *y = xfrm_state_lookup(net, 0, &d, cpu_to_be32(0x100), 50, 2);
	EXPECT_EQ(y, x) << "now in the SPI table";
	xfrm_state_ref_put(y);
	// An SA that has an SPI gets success without a search, even though 0x100 lies outside the
	// range asked for.
	EXPECT_EQ(xfrm_alloc_spi(x, 5, 6, &ack), 0) << "an SPI is kept";
	EXPECT_EQ(x->id.spi, cpu_to_be32(0x100));
	EXPECT_EQ(x->km.state, XFRM_STATE_ACQ);

	struct xfrm_state *full = xfrm_find_acq(net, &m, 1, 2, 0, 50, &d, &s, 1, 2);
	// The range includes 0, which must not be drawn, and its upper end is the largest value, where
	// a size counted as max - min + 1 would wrap to 0 in 32 bits.
	EXPECT_EQ(xfrm_alloc_spi(full, 0, 0xffffffff, &ack), 0);
	EXPECT_NE(full->id.spi, 0u);

	struct xfrm_state *sig = xfrm_find_acq(net, &m, 1, 3, 0, 50, &d, &s, 1, 2);
	ktest_signal_at::raise_now();
	// The only candidate is taken: the attempt fails, then the signal stops the search.
	EXPECT_EQ(xfrm_alloc_spi(sig, 0x100, 0x100, &ack), -ERESTARTSYS);
	ktest_signal_at::clear();
	EXPECT_EQ(sig->id.spi, 0u);

	EXPECT_EQ(xfrm_state_delete(sig), 0);
	ack._msg = nullptr;
	// The caller's reference keeps the deleted SA readable, so the allocation can see its dead
	// state and refuse before trying a value.
	EXPECT_EQ(xfrm_alloc_spi(sig, 1, 2, &ack), -ENOENT);
	EXPECT_STREQ(ack._msg, "Target ACQUIRE is in DEAD state");
	for (auto *p : {x, full, sig})
		xfrm_state_ref_put(p);
}

TEST_F(sa_test, adding_refuses_a_duplicate_and_replaces_the_larval_sa)
{
	struct xfrm_state *x = linked(cpu_to_be32(0x50));
	struct xfrm_state *dup = sa(cpu_to_be32(0x50));
	// Destination, SPI and protocol are the same as those of the linked SA. A refused SA remains
	// the test's, which therefore marks it dead and puts it.
	EXPECT_EQ(xfrm_state_add(dup), -EEXIST);
	EXPECT_EQ(net->xfrm.sa_count, 1u);
	dup->km.state = XFRM_STATE_DEAD;
	xfrm_state_ref_put(dup);
	(void)x;

	// The real SA carrying the larval SA's sequence number deletes it.
	struct xfrm_mark m = {0, 0};
	union xfrm_address d = a4(D), s = a4(S);
	struct xfrm_state *larval = xfrm_find_acq(net, &m, 1, 5, 0, 50, &d, &s, 1, 2);
	spin_lock_bh(&net->xfrm.state_lock);
	larval->km.seq = 9;
	hlist_add_head_rcu(&larval->byseq, net->xfrm.sa_byseq + xfrm_seq_bucket(net, 9));
	spin_unlock_bh(&net->xfrm.state_lock);
	// Reqid 99 differs from the larval SA's 5, so the endpoints would not lead to it and the
	// sequence number is the one link between them.
	struct xfrm_state *real = sa(cpu_to_be32(0x51), 50, D, S, 99);
	real->km.seq = 9;
	EXPECT_EQ(xfrm_state_add(real), 0);
	EXPECT_EQ(larval->km.state, XFRM_STATE_DEAD);
	// The first SA and the real one are left; the larval one has gone from the count although the
	// test still holds a reference.
	EXPECT_EQ(net->xfrm.sa_count, 2u);
	xfrm_state_ref_put(larval);

	// Without a sequence number the endpoints find it.
	struct xfrm_state *l2 = xfrm_find_acq(net, &m, 1, 6, 0, 50, &d, &s, 1, 2);
	struct xfrm_state *r2 = sa(cpu_to_be32(0x52), 50, D, S, 6);
	EXPECT_EQ(xfrm_state_add(r2), 0);
	EXPECT_EQ(l2->km.state, XFRM_STATE_DEAD);
	xfrm_state_ref_put(l2);
}

TEST_F(sa_test, adding_bumps_the_generation_of_peers)
{
	struct xfrm_state *old = linked(cpu_to_be32(0x60));
	struct xfrm_state *other = linked(cpu_to_be32(0x61), 50, D, S, 2);
	u32 g = old->genid, go = other->genid;
	struct xfrm_state *x = sa(cpu_to_be32(0x62));
	EXPECT_EQ(xfrm_state_add(x), 0);
	// Peers share addresses and reqid with the new SA. Raising their generation lets whoever
	// remembered an older choice notice that a newer SA may now be preferred.
	EXPECT_EQ(old->genid, g + 1);
	EXPECT_EQ(other->genid, go) << "another reqid";
}

TEST_F(sa_test, updating_keeps_the_old_record)
{
	struct xfrm_state *x1 = linked(cpu_to_be32(0x70));
	x1->km.dying = 1;
	struct xfrm_state *x = sa(cpu_to_be32(0x70));
	x->lft.soft_add_expires_seconds = 77;
	x->if_id = 4;
	// The caller holds the reference the database would have taken, and its own.
	xfrm_state_ref_get(x);
	EXPECT_EQ(xfrm_state_update(x), 0);
	// The existing record stays linked and takes over the new values, so references to it remain
	// good. The record passed in is marked dead once its values are copied.
	EXPECT_EQ(x1->lft.soft_add_expires_seconds, 77u);
	EXPECT_EQ(x1->km.dying, 0);
	EXPECT_EQ(x1->if_id, 4u);
	EXPECT_EQ(x->km.state, XFRM_STATE_DEAD);
	EXPECT_EQ(refcount_read(&x->refcnt), 1u) << "the caller's own";
	xfrm_state_ref_put(x);

	// A care-of address is copied only where both records have one.
	const __be32 C = xt_ip4(10, 0, 0, 3);
	auto coaddr = [](__be32 a) {
		auto *c = (union xfrm_address *)kzalloc(sizeof(union xfrm_address), GFP_KERNEL);
		c->a4 = a;
		return c;
	};
	for (int step = 0; step < 3; step++) {
		struct xfrm_state *c = sa(cpu_to_be32(0x70));
		// An update copies the lifetimes too, so the value is repeated to keep 77 in place for the
		// checks further down.
		c->lft.soft_add_expires_seconds = 77;
		// Step 0 offers S to a record that has no address, step 1 offers none to a record holding
		// C, and step 2 offers D to the same record. Just the last one changes anything.
		if (step != 1)
			c->coaddr = coaddr(step ? D : S);
		xfrm_state_ref_get(c);
		EXPECT_EQ(xfrm_state_update(c), 0) << step;
		xfrm_state_ref_put(c);
		if (!step) {
			EXPECT_EQ(x1->coaddr, nullptr) << "none to copy into";
			x1->coaddr = coaddr(C);
		} else {
			EXPECT_EQ(x1->coaddr->a4, step == 1 ? C : D) << step;
		}
	}

	// An encapsulation on one side only: -EINVAL, nothing changed.
	struct xfrm_state *e = sa(cpu_to_be32(0x70));
	e->encap = (struct xfrm_encap_tmpl *)kzalloc(sizeof(struct xfrm_encap_tmpl), GFP_KERNEL);
	e->encap->encap_type = 2;
	e->lft.soft_add_expires_seconds = 5;
	// A refused update leaves the passed record valid and with its reference, so the same e is
	// used again below once both sides agree.
	EXPECT_EQ(xfrm_state_update(e), -EINVAL);
	EXPECT_EQ(x1->lft.soft_add_expires_seconds, 77u);
	EXPECT_EQ(x1->encap, nullptr);
	// With the same type on both the template is copied.
	x1->encap = (struct xfrm_encap_tmpl *)kzalloc(sizeof(struct xfrm_encap_tmpl), GFP_KERNEL);
	x1->encap->encap_type = 2;
	e->encap->encap_sport = cpu_to_be16(4500);
	xfrm_state_ref_get(e);
	EXPECT_EQ(xfrm_state_update(e), 0);
	EXPECT_EQ(x1->encap->encap_sport, cpu_to_be16(4500));
	xfrm_state_ref_put(e);

	// A tunnel in use refuses; an SA not valid refuses; none at all is -ESRCH.
	atomic_set(&x1->tunnel_users, 1);
	struct xfrm_state *t = sa(cpu_to_be32(0x70));
	EXPECT_EQ(xfrm_state_update(t), -EEXIST);
	atomic_set(&x1->tunnel_users, 0);
	x1->km.state = XFRM_STATE_EXPIRED;
	EXPECT_EQ(xfrm_state_update(t), -EINVAL);
	x1->km.state = XFRM_STATE_VALID;
	t->id.spi = cpu_to_be32(0x71);
	EXPECT_EQ(xfrm_state_update(t), -ESRCH);
	// None of the three calls took the record over, so the test still owns it and has to retire
	// it.
	t->km.state = XFRM_STATE_DEAD;
	xfrm_state_ref_put(t);
}

TEST_F(sa_test, updating_a_larval_sa_links_the_new_record)
{
	struct xfrm_mark m = {0, 0};
	union xfrm_address d = a4(D), s = a4(S);
	struct xfrm_state *l = xfrm_find_acq(net, &m, 1, 1, 0, 50, &d, &s, 1, 2);
	struct netlink_ext_ack ack = {};
	// The SPI is allocated first so that the update can find the larval SA by destination, SPI and
	// protocol.
	ASSERT_EQ(xfrm_alloc_spi(l, 0x80, 0x80, &ack), 0);
	struct xfrm_state *x = sa(cpu_to_be32(0x80));
	// A larval SA is not updated in place: the new record is linked and the larval one deleted.
	// The reference of x passes to the database, so none is taken beforehand, unlike in the update
	// of a valid SA.
	EXPECT_EQ(xfrm_state_update(x), 0);
	EXPECT_EQ(l->km.state, XFRM_STATE_DEAD);
	struct xfrm_state *y = xfrm_state_lookup(net, 0, &d, cpu_to_be32(0x80), 50, 2);
	EXPECT_EQ(y, x);
	xfrm_state_ref_put(y);
	xfrm_state_ref_put(l);
}

TEST_F(sa_test, flushing_any_ipsec_protocol_keeps_others_and_tunnels)
{
	EXPECT_EQ(xfrm_state_flush(net, 0, true, false), -ESRCH);
	linked(cpu_to_be32(1), 50);
	linked(cpu_to_be32(2), 51);
	linked(cpu_to_be32(3), 108);
	struct xfrm_state *ipip = linked(0, 4);
	struct xfrm_state *tun = linked(cpu_to_be32(4), 50, xt_ip4(10, 9, 9, 9));
	atomic_set(&tun->tunnel_users, 1);
	EXPECT_EQ(xfrm_state_flush(net, IPSEC_PROTO_ANY, true, false), 0);
	// The IPIP SA is not an IPsec protocol, and the ESP one has a tunnel user. Both are skipped,
	// and since nothing else is left the next flush reports -ESRCH.
	EXPECT_EQ(net->xfrm.sa_count, 2u);
	EXPECT_EQ(ipip->km.state, XFRM_STATE_VALID);
	EXPECT_EQ(tun->km.state, XFRM_STATE_VALID);
	EXPECT_EQ(xfrm_state_flush(net, IPSEC_PROTO_ANY, true, false), -ESRCH);
	EXPECT_EQ(xfrm_state_flush(net, 4, true, true), 0);
	// With no user left the tunnel can be flushed again; it is the one SA still counted after the
	// device flushes.
	atomic_set(&tun->tunnel_users, 0);

	// Device flushes take the SAs offloaded to the device.
	struct net_device *dev = (struct net_device *)0x1000;
	struct xfrm_state *o = sa(cpu_to_be32(5));
	// The address belongs to no real device. The flush picks SAs by comparing the pointer, and the
	// SA linked here is the one that carries it.
	o->offload.dev = dev;
	xfrm_state_insert(o);
	EXPECT_EQ(xfrm_dev_state_flush(net, dev, true), 0);
	EXPECT_EQ(xfrm_dev_state_flush(net, dev, true), -ESRCH);
	EXPECT_EQ(net->xfrm.sa_count, 1u);
}

TEST_F(sa_test, releasing_a_tunnel_deletes_it_with_its_last_user)
{
	struct xfrm_state *t = linked(0, 4);
	atomic_set(&t->tunnel_users, 2);
	struct xfrm_state *a = linked(cpu_to_be32(1));
	struct xfrm_state *b = linked(cpu_to_be32(2));
	xfrm_state_ref_get(t);
	a->tunnel = t;
	xfrm_state_ref_get(t);
	b->tunnel = t;
	// Three users: the tunnel itself and the two SAs that point to it. The first release takes it
	// to 2, and the second finds the last outside user and deletes the tunnel.
	atomic_set(&t->tunnel_users, 3);
	xfrm_state_delete_tunnel(a);
	EXPECT_EQ(a->tunnel, nullptr);
	EXPECT_EQ(t->km.state, XFRM_STATE_VALID);
	EXPECT_EQ(atomic_read(&t->tunnel_users), 2);
	xfrm_state_delete_tunnel(b);
	EXPECT_EQ(net->xfrm.sa_count, 2u) << "the tunnel went with its last user";
	// The pointer was cleared by the call before, so this one has nothing to release and must not
	// drop a second reference.
	xfrm_state_delete_tunnel(b);
}

TEST_F(sa_test, a_larval_sa_of_another_protocol_is_not_taken_by_sequence)
{
	struct xfrm_mark m = {0, 0};
	union xfrm_address d = a4(D), s = a4(S);
	struct xfrm_state *larval = xfrm_find_acq(net, &m, 1, 5, 0, 51, &d, &s, 1, 2);
	spin_lock_bh(&net->xfrm.state_lock);
	larval->km.seq = 11;
	hlist_add_head_rcu(&larval->byseq, net->xfrm.sa_byseq + xfrm_seq_bucket(net, 11));
	spin_unlock_bh(&net->xfrm.state_lock);
	// The reqid 99 rules out a match by endpoints. The search by sequence does find the larval SA,
	// and the protocol, 51 against 50, is what must reject it.
	struct xfrm_state *real = sa(cpu_to_be32(0x91), 50, D, S, 99);
	real->km.seq = 11;
	EXPECT_EQ(xfrm_state_add(real), 0);
	EXPECT_EQ(larval->km.state, XFRM_STATE_ACQ) << "an AH larval SA stays for an ESP one";
	EXPECT_EQ(refcount_read(&larval->refcnt), 2u) << "its reference was given back";
	xfrm_state_ref_put(larval);
}

TEST_F(sa_test, larval_sas_made_by_endpoints_grow_the_tables_too)
{
	struct xfrm_mark m = {0, 0};
	union xfrm_address d = a4(D), s = a4(S);
	const u8 protos[] = {50, 51, 108};
	std::vector<struct xfrm_state *> v;
	for (int i = 0; i < 8; i++) {
		// Mode and protocol make eight different keys: modes 0 to 4 with ESP, then 0 to 2 with AH.
		// Neither goes into the destination bucket, so all share one chain, and the eighth takes
		// the count above the mask of 7.
		v.push_back(xfrm_find_acq(net, &m, (u8)(i % 5), 1, 0, protos[i / 5], &d, &s, 1, 2));
		EXPECT_EQ(work_pending(&net->xfrm.sa_resize_work), i == 7) << i;
	}
	ktest_run_work();
	EXPECT_EQ(net->xfrm.sa_hmask, 15u);
	for (auto *x : v)
		xfrm_state_ref_put(x);
}

TEST_F(sa_test, flushing_reaches_every_bucket)
{
	unsigned int have = 0;
	// One bit for each of the eight buckets. Addresses are tried until all bits are set, and an
	// address whose bucket is taken is skipped, so eight SAs are linked. The bound ends the search
	// if a bucket cannot be hit.
	for (unsigned int i = 1; have != 0xff && i < 4096; i++) {
		union xfrm_address d = a4(xt_ip4(10, 1, i >> 8, i & 255)), s = a4(S);
		unsigned int h = xfrm_dst_bucket(net, &d, &s, 1, 2);
		if (have & (1u << h))
			continue;
		have |= 1u << h;
		linked(cpu_to_be32(0x2000 + i), 50, d.a4);
	}
	ASSERT_EQ(have, 0xffu);
	EXPECT_EQ(xfrm_state_flush(net, 50, true, false), 0);
	EXPECT_EQ(net->xfrm.sa_count, 0u);
}

TEST_F(sa_test, updating_an_sa_found_by_spi_keeps_its_selector)
{
	struct xfrm_state *x1 = linked(cpu_to_be32(0xa0));
	struct xfrm_state *x = sa(cpu_to_be32(0xa0));
	x->sel.family = 2;
	x->sel.proto = 17;
	xfrm_state_ref_get(x);
	EXPECT_EQ(xfrm_state_update(x), 0);
	// The SA was found by its SPI, so the update must leave the selector alone although the new
	// record carries protocol 17.
	EXPECT_EQ(x1->sel.proto, 0) << "the SPI names the SA; its selector stays";
	xfrm_state_ref_put(x);
	// Found by addresses, a different selector is copied.
	struct xfrm_state *y1 = linked(0, 4, xt_ip4(10, 7, 7, 7));
	struct xfrm_state *y = sa(0, 4, xt_ip4(10, 7, 7, 7));
	// There is no SPI here, so destination, source and protocol lead to the record, and the
	// selector is among the things an update may change.
	y->sel.proto = 6;
	xfrm_state_ref_get(y);
	EXPECT_EQ(xfrm_state_update(y), 0);
	EXPECT_EQ(y1->sel.proto, 6);
	xfrm_state_ref_put(y);
}

TEST_F(sa_test, the_second_pass_runs_only_when_the_first_found_nothing)
{
	pol_make();
	struct xfrm_tmpl t = tmpl();
	struct flowi fl = xt_flow4(S, D, 6, 1, 2);
	struct xfrm_state *first = sa(cpu_to_be32(0x21));
	first->curlft.add_time = 10;
	xfrm_state_insert(first);
	struct xfrm_state *zero = sa(cpu_to_be32(0x22), 50, D, 0);
	// At 20 against 10 this SA would win if both passes fed one choice. That the older one is
	// returned shows that the second pass did not run.
	zero->curlft.add_time = 20;
	xfrm_state_insert(zero);
	int err;
	struct xfrm_state *x = resolve(t, &err, fl);
	EXPECT_EQ(x, first) << "the newer all-zero-source SA is not looked at";
	if (x)
		xfrm_state_ref_put(x);
	pol->walk.dead = 1;
	xfrm_pol_put(pol);
}

TEST_F(sa_test, larval_sas_of_other_families_keep_their_selector_empty)
{
	struct xfrm_mark m = {0, 0};
	union xfrm_address d = a4(D), s = a4(S);
	// Family 7 is neither IPv4 (2) nor IPv6 (10), so it is not known how to read the addresses.
	// The larval SA is still created, but with no addresses and no prefix lengths.
	struct xfrm_state *x = xfrm_find_acq(net, &m, 1, 1, 0, 50, &d, &s, 1, 7);
	ASSERT_NE(x, nullptr);
	EXPECT_EQ(x->sel.prefixlen_d, 0);
	EXPECT_EQ(x->id.daddr.a4, 0u);
	xfrm_state_ref_put(x);
}
