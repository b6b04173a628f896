// Socket-local storage: the descriptor-keyed commands, the helpers and
// their socket rules, strict charging against option memory, copies for a
// cloned socket, freeing with the socket, the diagnostic request and dump,
// and the iterator's attach checks and resumable walk.
#include <set>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfiles.h"
#include "support/ksockfamily.h"
#include "support/ksockproto.h"
#include "support/ktask.h"
#include <net/bpf_sk_storage.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <uapi/bpf.h>
#include <uapi/sock_diag.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/irqflags.h>
#include <zelvo/net.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>

namespace {

// The helpers take each argument as a u64, so a pointer is first made an integer of its own width
// and then widened.
u64 P(const void *p) { return (u64)(unsigned long)p; }

// Fixture for sockets and maps that are reached in two ways: by descriptor, as the map operations
// want them, and by pointer, as the helpers want them. The makers therefore hand out both.
// Descriptors opened through keep_fd() or map_fd() are collected in fds, so that TearDown() closes
// them even when a test stopped half way.
struct sk_storage : files_test {
	ktest_proto proto{"KSKSTG"};
	// Descriptors TearDown() still has to close. A test that closes one itself must take it out
	// first, or the same number would be closed twice.
	std::vector<int> fds;
	// Set only by drop_caps(): the credentials to put back.
	const struct cred *saved_cred = nullptr;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_sched_boot();
		ktest_process_boot();
		ksockfs_boot();
		local_irq_enable();
		rcu_scheduler_start();
		rcu_tasks_trace_start_up();
		ktest_task_create("rcu_tasks_trace_kthread", [] { rcu_tasks_trace_kthread(nullptr); });
		ktest_run_tasks();
	}
	void SetUp() override
	{
		files_test::SetUp();
		// Descriptor 0 means "none" to the iterator: keep it taken.
		ASSERT_EQ(open_fd(make("fd0"), O_RDONLY), 0);
	}
	// The order matters: the old credentials come back before anything is closed, the closes come
	// before the drain that lets their deferred frees run, and the second drain handles what the
	// base class puts off in its own tear-down.
	void TearDown() override
	{
		if (saved_cred)
			revert_creds(saved_cred);
		for (int fd : fds)
			close_fd((unsigned int)fd);
		drain();
		files_test::TearDown();
		drain();
	}
	// Freeing goes through several stages here: tasks, queued work and RCU callbacks can each set
	// off another of them. Twenty rounds let such a chain unwind; it is a fixed number, and
	// nothing checks that all is idle afterwards. The delayed file puts are flushed last, so
	// whatever they queue waits for the next call.
	static void drain()
	{
		for (int i = 0; i < 20; i++) {
			ktest_run_tasks();
			ktest_run_work();
			rcu_test_end_grace_period();
			ktest_tick(1);
		}
		flush_delayed_fput();
	}
	// Installs f under a new descriptor and notes the number for TearDown(). The file reference
	// passes to the descriptor table, so the caller must not put the file itself.
	int keep_fd(struct file *f)
	{
		EXPECT_FALSE(IS_ERR(f));
		int fd = get_unused_fd_flags(0);
		fd_install((unsigned int)fd, f);
		fds.push_back(fd);
		return fd;
	}
	// Runs when the socket's file is closed. It detaches the sock and drops the socket's reference
	// on it; if that was the last one, the sock goes and its storage with it, which
	// closing_the_socket_frees_its_elements relies on.
	static int release(struct socket *sock)
	{
		struct sock *sk = sock->sk;
		sock->sk = nullptr;
		if (sk)
			sock_put(sk);
		return 0;
	}
	// A socket descriptor and its sock.
	int sock_fd(struct sock **out)
	{
		// Static because sock->ops keeps pointing here after the call returns, up to the release
		// of the socket.
		static const struct proto_ops ops = {.family = AF_INET, .release = release};
		struct socket *sock = sock_alloc();
		sock->type = SOCK_STREAM;
		sock->ops = &ops;
		struct sock *sk = ksock_new(&proto, 0, sock);
		*out = sk;
		// From here the file owns the socket, and closing the descriptor leads to release(). The
		// pointer in *out is only borrowed: it is good while the descriptor stays open, unless the
		// test takes a reference of its own.
		return keep_fd(sock_alloc_file(sock, 0, nullptr));
	}
	// A map as bpf() makes one, with a descriptor; the map itself in *out.
	int map_fd(const struct bpf_map_ops *ops, union bpf_attr a, struct bpf_map **out)
	{
		// A map type without an allocation check counts as having passed it.
		EXPECT_EQ(ops->map_alloc_check ? ops->map_alloc_check(&a) : 0, 0);
		struct bpf_map *m = ops->map_alloc(&a);
		EXPECT_FALSE(IS_ERR(m));
		m->ops = ops;
		m->map_type = a.map_type;
		// Both counts start at 1 for the descriptor made below. The tests compare against this
		// base: a refcnt or usercnt of 2 means that someone else holds the map too.
		atomic64_set(&m->refcnt, 1);
		atomic64_set(&m->usercnt, 1);
		mutex_init(&m->freeze_mutex);
		spin_lock_init(&m->owner_lock);
		// The id makes the map visible to lookups by id, so it comes after the counts and locks
		// are set up.
		EXPECT_EQ(bpf_map_alloc_id(m), 0);
		int fd = bpf_map_new_fd(m, O_RDWR);
		EXPECT_GE(fd, 0);
		fds.push_back(fd);
		*out = m;
		return fd;
	}
	// Fills in what socket storage demands of a map: a 4-byte key, because the key is a socket
	// descriptor, no preallocation, and non-zero type ids for key and value. The caller's flags
	// are added to BPF_F_NO_PREALLOC.
	int storage_fd(struct bpf_map **out, u32 flags = 0, u32 value_size = 8)
	{
		union bpf_attr a = {};
		a.map_type = BPF_MAP_TYPE_SK_STORAGE;
		a.key_size = 4;
		a.value_size = value_size;
		a.map_flags = BPF_F_NO_PREALLOC | flags;
		a.btf_key_type_id = 1;
		a.btf_value_type_id = 2;
		return map_fd(&sk_storage_map_ops, a, out);
	}
	struct bpf_map *storage(u32 flags = 0, u32 value_size = 8)
	{
		struct bpf_map *m;
		storage_fd(&m, flags, value_size);
		return m;
	}
	// The key is the descriptor itself, passed by address. The value is a u64, so this fits maps
	// with 8-byte values; diag_dump_sizes calls the operation directly for its 13-byte one.
	static long update(struct bpf_map *m, int fd, u64 v, u64 flags = 0)
	{
		return m->ops->map_update_elem(m, &fd, &v, flags);
	}
	// Reads through the helper with flags 0, so looking does not create an element. The answer -1
	// stands for "none", so a test using this must not store a value with all bits set.
	static s64 value(struct bpf_map *m, struct sock *sk)
	{
		u64 *p = (u64 *)(unsigned long)bpf_sk_storage_get(P(m), P(sk), 0, 0, GFP_ATOMIC);
		return p ? (s64)*p : -1;
	}
	// Counts by walking each hash bucket directly; a bucket_log of 2, for example, means 4
	// buckets. It takes neither a lock nor the RCU read side, so nothing may change the map
	// meanwhile.
	static size_t elems_in(struct bpf_map *m)
	{
		auto *smap = container_of(m, struct bpf_local_storage_map, map);
		size_t n = 0;
		for (u32 i = 0; i < (1U << smap->bucket_log); i++)
			for (struct hlist_node *p = smap->buckets[i].list.first; p; p = p->next)
				n++;
		return n;
	}
	// A buffer with exactly n bytes of room left; *filler bytes are already used.
	static struct sk_buff *room(unsigned int n, unsigned int *filler)
	{
		// alloc_skb() may round the size up, leaving more tailroom than asked for. The surplus is
		// used up as filler: if a request for 60 gave 64, filler would be 4 and exactly 60 would
		// remain. Callers subtract filler from skb->len to get what was really written.
		struct sk_buff *skb = alloc_skb(n, GFP_KERNEL);
		*filler = skb_tailroom(skb) - n;
		EXPECT_EQ(*filler % 4, 0u) << "attributes stay aligned";
		skb_put(skb, *filler);
		return skb;
	}
	// Leaves the rest of the test without effective capabilities. Call it once per test at most: a
	// second call would overwrite the saved credentials that TearDown() restores.
	void drop_caps()
	{
		struct cred *c = prepare_creds();
		c->cap_effective = CAP_EMPTY_SET;
		saved_cred = override_creds(c);
	}
};

TEST_F(sk_storage, descriptor_keyed_commands)
{
	struct bpf_map *m;
	int mfd = storage_fd(&m);
	struct sock *sk;
	int fd = sock_fd(&sk);

	EXPECT_EQ(m->ops->map_lookup_elem(m, &fd), nullptr) << "nothing yet";
	EXPECT_EQ(update(m, fd, 7), 0);
	u64 *v = (u64 *)m->ops->map_lookup_elem(m, &fd);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(*v, 7u);
	// BPF_NOEXIST is refused because the 7 is there, while BPF_EXIST needs it there and replaces
	// it, so the stored value goes from 7 straight to 9.
	EXPECT_EQ(update(m, fd, 8, BPF_NOEXIST), -EEXIST);
	EXPECT_EQ(update(m, fd, 9, BPF_EXIST), 0);
	// Written by descriptor and read by sock pointer: both ways lead to the same element.
	EXPECT_EQ(value(m, sk), 9);
	EXPECT_EQ(m->ops->map_delete_elem(m, &fd), 0);
	EXPECT_EQ(m->ops->map_delete_elem(m, &fd), -ENOENT);
	EXPECT_EQ(m->ops->map_lookup_elem(m, &fd), nullptr);

	// Lookup fails in two ways: null for a socket that has no element, an error pointer for a
	// descriptor that is not a socket. A caller checking only for null would follow the second.
	EXPECT_EQ(PTR_ERR(m->ops->map_lookup_elem(m, &mfd)), -ENOTSOCK) << "a map is no socket";
	EXPECT_EQ(update(m, mfd, 1), -ENOTSOCK);
	EXPECT_EQ(m->ops->map_delete_elem(m, &mfd), -ENOTSOCK);
	int bad = 999;
	EXPECT_EQ(update(m, bad, 1), -EBADF);
	// Here bad merely lends its storage as the buffer for the next key; its value no longer
	// matters.
	EXPECT_EQ(m->ops->map_get_next_key(m, &fd, &bad), -ENOTSUPP);
}

TEST_F(sk_storage, helpers)
{
	struct bpf_map *m = storage(), *other = storage();
	struct sock *sk;
	sock_fd(&sk);
	u64 init = 42;

	EXPECT_EQ(bpf_sk_storage_get(P(m), 0, P(&init), 1, GFP_ATOMIC), 0u) << "no socket";
	EXPECT_EQ(bpf_sk_storage_get(P(m), P(sk), P(&init), 0, GFP_ATOMIC), 0u) << "absent, not created";
	// Flag 1 creates the missing element and init supplies its first value. The same call with
	// flag 0 just above left the socket without one.
	u64 *v = (u64 *)(unsigned long)bpf_sk_storage_get(P(m), P(sk), P(&init), 1, GFP_ATOMIC);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(*v, 42u);
	EXPECT_EQ(bpf_sk_storage_get(P(m), P(sk), 0, 0, GFP_ATOMIC), P(v)) << "found";
	EXPECT_EQ(bpf_sk_storage_get(P(m), P(sk), 0, 1, GFP_ATOMIC), P(v)) << "found, not created again";
	// An unknown flag is refused even though a plain lookup would have found the element.
	EXPECT_EQ(bpf_sk_storage_get(P(m), P(sk), 0, 2, GFP_ATOMIC), 0u) << "flags 2 with an element";
	EXPECT_EQ(bpf_sk_storage_get_cg_sock(P(m), P(sk), 0, 0, 0), P(v));
	EXPECT_EQ(value(other, sk), -1) << "per map";

	// A socket being freed gets nothing new.
	u32 refs = refcount_read(&sk->skc_refcnt);
	// A count of 0 is how a socket looks while it is being freed. No reference can be taken from
	// 0, so nothing is created in other, and the delete answers -ENOENT although m still has its
	// element. The saved count must return before the real owner drops its reference.
	refcount_set(&sk->skc_refcnt, 0);
	EXPECT_EQ(bpf_sk_storage_get(P(other), P(sk), P(&init), 1, GFP_ATOMIC), 0u);
	EXPECT_EQ((s64)bpf_sk_storage_delete(P(m), P(sk), 0, 0, 0), -ENOENT);
	refcount_set(&sk->skc_refcnt, refs);

	EXPECT_EQ((s64)bpf_sk_storage_delete(P(m), 0, 0, 0, 0), -EINVAL);
	static struct sock tw = {};
	// A time-wait socket is a smaller object than a full sock and has no storage pointer, so the
	// helpers must judge by the state before they touch any storage field.
	tw.skc_state = SK_ST_TIME_WAIT;
	EXPECT_EQ((s64)bpf_sk_storage_delete(P(m), P(&tw), 0, 0, 0), -EINVAL);
	EXPECT_EQ(bpf_sk_storage_get(P(m), P(&tw), P(&init), 1, GFP_ATOMIC), 0u);
	EXPECT_EQ((s64)bpf_sk_storage_delete(P(m), P(sk), 0, 0, 0), 0);
	EXPECT_EQ((s64)bpf_sk_storage_delete(P(m), P(sk), 0, 0, 0), -ENOENT);
	// refs was read while only the descriptor's side held the sock, so an equal count shows that
	// no helper call since then kept a reference.
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs) << "references given back";
}

TEST_F(sk_storage, charges_are_strict)
{
	struct bpf_map *m = storage();
	auto *smap = container_of(m, struct bpf_local_storage_map, map);
	struct sock *sk;
	int fd = sock_fd(&sk);
	int max = sysctl_optmem_max;
	auto charge = m->ops->map_local_storage_charge;

	// max - 101 plus 100 is max - 1, still below the limit. From max - 100 the same charge would
	// land exactly on max, which is refused, and the counter stays as it was.
	atomic_set(&sk->sk_omem_alloc, max - 101);
	EXPECT_EQ(charge(smap, sk, 100), 0) << "one byte below the limit";
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), max - 1);
	atomic_set(&sk->sk_omem_alloc, max - 100);
	EXPECT_EQ(charge(smap, sk, 100), -ENOMEM) << "reaching the limit";
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), max - 100);
	atomic_set(&sk->sk_omem_alloc, 0);
	// With nothing used yet the size alone decides: max and max + 1 are refused, and max - 1 is
	// the largest charge that fits.
	EXPECT_EQ(charge(smap, sk, (u32)max), -ENOMEM);
	EXPECT_EQ(charge(smap, sk, (u32)max + 1), -ENOMEM);
	EXPECT_EQ(charge(smap, sk, (u32)max - 1), 0);
	m->ops->map_local_storage_uncharge(smap, sk, (u32)max - 1);
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);

	// An element and its storage are paid for, and given back with the last element.
	EXPECT_EQ(update(m, fd, 1), 0);
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), (int)(smap->elem_size + sizeof(struct bpf_local_storage)));
	EXPECT_EQ(m->ops->map_delete_elem(m, &fd), 0);
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
	// Adding elem_size to this start gives exactly max, so the element's own charge is refused and
	// no part of the update may stay charged.
	atomic_set(&sk->sk_omem_alloc, max - smap->elem_size);
	EXPECT_EQ(update(m, fd, 1), -ENOMEM);
	EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), max - smap->elem_size);
	// Takes the made-up charge off again, so that the socket is not freed with option memory it
	// never used.
	atomic_set(&sk->sk_omem_alloc, 0);
}

TEST_F(sk_storage, clone_copies_flagged_maps_only)
{
	struct bpf_map *keep = storage(BPF_F_CLONE), *plain = storage(), *dying = storage(BPF_F_CLONE);
	struct sock *parent, *child;
	int pfd = sock_fd(&parent);
	sock_fd(&child);
	EXPECT_EQ(update(keep, pfd, 11), 0);
	EXPECT_EQ(update(plain, pfd, 22), 0);
	EXPECT_EQ(update(dying, pfd, 33), 0);

	// A map with a count of 0 is on its way out, and the clone cannot take a reference on it. It
	// has to skip that map and still succeed with the others. The 1 goes back afterwards because
	// the map's descriptor still owns it.
	atomic64_set(&dying->refcnt, 0);
	EXPECT_EQ(bpf_sk_storage_clone(parent, child), 0);
	atomic64_set(&dying->refcnt, 1);
	EXPECT_EQ(value(keep, child), 11);
	EXPECT_EQ(value(plain, child), -1) << "not flagged";
	EXPECT_EQ(value(dying, child), -1) << "its map is going";
	EXPECT_EQ(value(plain, parent), 22) << "the parent keeps its own";
	EXPECT_EQ(atomic64_read(&keep->refcnt), 1) << "the map reference is given back";

	// Both flagged maps copied: the second joins the first copy's storage.
	struct sock *second;
	sock_fd(&second);
	EXPECT_EQ(bpf_sk_storage_clone(parent, second), 0);
	EXPECT_EQ(value(keep, second), 11);
	EXPECT_EQ(value(dying, second), 33);
	// One element each for parent, child and second.
	EXPECT_EQ(elems_in(keep), 3u);

	// No storage on the parent: nothing on the child.
	struct sock *bare, *bare_child;
	sock_fd(&bare);
	sock_fd(&bare_child);
	EXPECT_EQ(bpf_sk_storage_clone(bare, bare_child), 0);
	EXPECT_EQ(bare_child->sk_bpf_storage, nullptr);
}

TEST_F(sk_storage, clone_failure_restores_option_memory)
{
	struct bpf_map *keep = storage(BPF_F_CLONE);
	auto *smap = container_of(keep, struct bpf_local_storage_map, map);
	struct sock *parent, *child;
	int pfd = sock_fd(&parent);
	sock_fd(&child);
	EXPECT_EQ(update(keep, pfd, 11), 0);

	// The element fits, its storage does not.
	int before = sysctl_optmem_max - smap->elem_size - 1;
	atomic_set(&child->sk_omem_alloc, before);
	EXPECT_EQ(bpf_sk_storage_clone(parent, child), -ENOMEM);
	EXPECT_EQ(atomic_read(&child->sk_omem_alloc), before);
	EXPECT_EQ(child->sk_bpf_storage, nullptr);
	// Not even the element fits.
	atomic_set(&child->sk_omem_alloc, sysctl_optmem_max);
	EXPECT_EQ(bpf_sk_storage_clone(parent, child), -ENOMEM);
	EXPECT_EQ(atomic_read(&child->sk_omem_alloc), sysctl_optmem_max);
	atomic_set(&child->sk_omem_alloc, 0);
	// Only the parent's element is left: neither failed clone may leave its copy linked in the
	// map's buckets.
	EXPECT_EQ(elems_in(keep), 1u);
}

TEST_F(sk_storage, closing_the_socket_frees_its_elements)
{
	struct bpf_map *a = storage(), *b = storage();
	struct sock *sk;
	int fd = sock_fd(&sk);
	EXPECT_EQ(update(a, fd, 1), 0);
	EXPECT_EQ(update(b, fd, 2), 0);
	EXPECT_EQ(elems_in(a) + elems_in(b), 2u);
	std::erase(fds, fd);
	close_fd((unsigned int)fd);
	// Closing only starts the release; the elements go after deferred work and a grace period, so
	// the maps are counted after the drain. The maps have their own descriptors and are still
	// alive to be looked at.
	drain();
	EXPECT_EQ(elems_in(a), 0u);
	EXPECT_EQ(elems_in(b), 0u);
}

// A request nest: each entry a map-descriptor attribute of the given payload length.
struct diag_req {
	// The nest as raw bytes, its own 4-byte header first. nla() points into this vector, so the
	// request must outlive the call that reads it; a temporary in the argument list does.
	std::vector<u8> bytes;
	diag_req(std::vector<std::pair<int, int>> fds_and_lens, int extra_type = 0)
	{
		bytes.resize(4);
		for (auto [fd, len] : fds_and_lens)
			put(SK_DIAG_BPF_STORAGE_REQ_MAP_FD, fd, len);
		if (extra_type)
			put(extra_type, 0, 4);
		// The outer length is known only once the entries are in. Two entries of 4 bytes give 4 +
		// 8 + 8 = 20.
		u16 total = (u16)bytes.size();
		memcpy(bytes.data(), &total, 2);
		u16 type = 1;
		memcpy(bytes.data() + 2, &type, 2);
	}
	// Appends one attribute. The header holds the unpadded length while the vector grows by the
	// padded one: len 3 is written as 7 and takes 8 bytes. At most 4 payload bytes are copied,
	// since fd has no more to give.
	void put(int type, int fd, int len)
	{
		size_t at = bytes.size();
		bytes.resize(at + NLA_ALIGN(4 + len));
		u16 l = (u16)(4 + len), t = (u16)type;
		memcpy(&bytes[at], &l, 2);
		memcpy(&bytes[at + 2], &t, 2);
		memcpy(&bytes[at + 4], &fd, len < 4 ? len : 4);
	}
	const struct nlattr *nla() const { return (const struct nlattr *)bytes.data(); }
};

TEST_F(sk_storage, diag_request)
{
	struct bpf_map *a, *b, *arr;
	int fa = storage_fd(&a), fb = storage_fd(&b);
	union bpf_attr aa = {};
	aa.map_type = BPF_MAP_TYPE_ARRAY;
	aa.key_size = 4;
	aa.value_size = 4;
	aa.max_entries = 1;
	int farr = map_fd(&array_map_ops, aa, &arr);

	struct bpf_sk_storage_diag *d = bpf_sk_storage_diag_alloc(diag_req({{fa, 4}, {fb, 4}}, 7).nla());
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_EQ(d->nr_maps, 2u) << "other attributes are not counted";
	EXPECT_EQ(d->maps[0], a);
	EXPECT_EQ(d->maps[1], b);
	// One reference for the descriptor and one for the request, which freeing the request gives
	// back.
	EXPECT_EQ(atomic64_read(&a->refcnt), 2);
	bpf_sk_storage_diag_free(d);
	EXPECT_EQ(atomic64_read(&a->refcnt), 1);

	// The bad entry comes second in each row, after fa has been accepted, so the error path has a
	// reference on a to return.
	struct {
		const char *what;
		diag_req req;
		long want;
	} cases[] = {
		{"3-byte payload", diag_req({{fa, 4}, {fb, 3}}), -EINVAL},
		{"same map twice", diag_req({{fa, 4}, {fa, 4}}), -EEXIST},
		{"an array map", diag_req({{fa, 4}, {farr, 4}}), -EINVAL},
		{"a closed descriptor", diag_req({{fa, 4}, {999, 4}}), -EBADF},
	};
	for (auto &c : cases) {
		EXPECT_EQ(PTR_ERR(bpf_sk_storage_diag_alloc(c.req.nla())), c.want) << c.what;
		EXPECT_EQ(atomic64_read(&a->refcnt), 1) << c.what << ": maps taken are given back";
	}
	d = bpf_sk_storage_diag_alloc(diag_req({}).nla());
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_EQ(d->nr_maps, 0u);
	bpf_sk_storage_diag_free(d);

	// This stays last: the requests above need the capability, and it only comes back in
	// TearDown().
	drop_caps();
	EXPECT_EQ(PTR_ERR(bpf_sk_storage_diag_alloc(diag_req({{fa, 4}}).nla())), -EPERM);
}

TEST_F(sk_storage, diag_dump_sizes)
{
	struct bpf_map *a, *b, *c;
	int fa = storage_fd(&a), fb = storage_fd(&b, 0, 13);
	// The socket gets no element in c, so c must add nothing even to a dump of all maps.
	storage_fd(&c);
	struct sock *sk;
	int fd = sock_fd(&sk);
	// A request naming no map selects every storage the socket has; the other one selects b alone.
	struct bpf_sk_storage_diag *all = bpf_sk_storage_diag_alloc(diag_req({}).nla());
	struct bpf_sk_storage_diag *only_b = bpf_sk_storage_diag_alloc(diag_req({{fb, 4}}).nla());
	ASSERT_FALSE(IS_ERR(all));
	ASSERT_FALSE(IS_ERR(only_b));
	// A starting value that no dump gives, so the 0 below must have been written by the call.
	unsigned int size = 99;

	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	EXPECT_EQ(bpf_sk_storage_diag_put(all, sk, skb, 5, &size), 0) << "no storage";
	EXPECT_EQ(size, 0u);
	EXPECT_EQ(skb->len, 0u);

	EXPECT_EQ(update(a, fd, 0x1111), 0);
	u8 big[13] = {1, 2, 3};
	EXPECT_EQ(b->ops->map_update_elem(b, &fd, big, 0), 0);
	// 4 for the array nest; per value 4 + 8 + value rounded to 4 with its header.
	unsigned int want_a = 4 + 8 + 12, want_b = 4 + 8 + 20;
	// The 13-byte value takes 4 + 13 = 17, padded to 20, so want_b is 32 and the whole dump 36.
	EXPECT_EQ(bpf_sk_storage_diag_put(only_b, sk, skb, 5, &size), 0);
	EXPECT_EQ(size, 4 + want_b);
	EXPECT_EQ(skb->len, size);
	auto *nest = (struct nlattr *)skb->data;
	EXPECT_EQ(nla_type(nest), 5);
	auto *stg = (struct nlattr *)nla_data(nest);
	EXPECT_EQ(nla_type(stg), SK_DIAG_BPF_STORAGE);
	auto *id = (struct nlattr *)nla_data(stg);
	EXPECT_EQ(nla_type(id), SK_DIAG_BPF_STORAGE_MAP_ID);
	EXPECT_EQ(nla_get_u32(id), b->id);
	// The id attribute is 4 bytes of header and 4 of payload, so the value's header begins 8 bytes
	// after it.
	auto *val = (struct nlattr *)((u8 *)id + nla_total_size(4));
	EXPECT_EQ(nla_type(val), SK_DIAG_BPF_STORAGE_MAP_VALUE);
	EXPECT_EQ(nla_len(val), 13);
	EXPECT_EQ(memcmp(nla_data(val), big, 13), 0);
	kfree_skb(skb);

	// Too small for both: the full size is still told.
	unsigned int need = 4 + want_a + want_b;
	unsigned int filler;
	skb = room(need - 4, &filler);
	EXPECT_EQ(bpf_sk_storage_diag_put(all, sk, skb, 5, &size), -EMSGSIZE);
	EXPECT_EQ(size, need);
	EXPECT_LE(skb->len - filler, need - 4);
	kfree_skb(skb);
	skb = room(need, &filler);
	EXPECT_EQ(bpf_sk_storage_diag_put(all, sk, skb, 5, &size), 0) << "that size is enough";
	EXPECT_EQ(skb->len - filler, need);
	kfree_skb(skb);
	// Not even the nest fits.
	skb = room(0, &filler);
	// Without room for the 4-byte nest header nothing is written, but the size is still worked out
	// in full.
	EXPECT_EQ(bpf_sk_storage_diag_put(all, sk, skb, 5, &size), -EMSGSIZE);
	EXPECT_EQ(size, need);
	EXPECT_EQ(skb->len, filler);
	kfree_skb(skb);

	bpf_sk_storage_diag_free(all);
	bpf_sk_storage_diag_free(only_b);
}

// A program that carries just the one number the attach check reads: how far into the value it
// reaches. prog.aux points at the member aux, so the object must not be copied and must outlive
// each use of prog.
struct fake_prog {
	struct bpf_prog_aux aux = {};
	struct bpf_prog &prog;
	fake_prog(u32 rdwr) : prog(*(struct bpf_prog *)kzalloc(sizeof(struct bpf_prog), GFP_KERNEL))
	{
		aux.max_rdwr_access = rdwr;
		prog.aux = &aux;
	}
	~fake_prog() { kfree(&prog); }
};

TEST_F(sk_storage, iterator_attach)
{
	const struct bpf_iter_reg *reg = bpf_iter_target_find("bpf_sk_storage_map");
	// Static, so that running the test again in one process does not register the target twice.
	static bool registered;
	if (!reg && !registered) {
		registered = true;
		ASSERT_EQ(bpf_sk_storage_map_iter_init(), 0);
		reg = bpf_iter_target_find("bpf_sk_storage_map");
	}
	ASSERT_NE(reg, nullptr);
	// The program's context holds four 8-byte pointers; the socket and the value are the last two,
	// at 16 and 24.
	EXPECT_EQ(reg->ctx_arg_info[0].offset, 16u);
	EXPECT_EQ(reg->ctx_arg_info[1].offset, 24u);

	struct bpf_map *m, *arr;
	int fm = storage_fd(&m, 0, 16);
	union bpf_attr aa = {};
	aa.map_type = BPF_MAP_TYPE_ARRAY;
	aa.key_size = 4;
	aa.value_size = 16;
	aa.max_entries = 1;
	int farr = map_fd(&array_map_ops, aa, &arr);
	// Against a value of 16 bytes, 16 reaches just to the end and 17 one byte past it.
	fake_prog fits(16), over(17);
	union bpf_iter_link_info li = {};
	struct bpf_iter_aux_info aux = {};

	// li is all zero, so the descriptor is 0. SetUp() keeps a plain file open there, so -EBADF
	// comes from 0 meaning "none" and not from a closed descriptor.
	EXPECT_EQ(reg->attach_target(&fits.prog, &li, &aux), -EBADF) << "descriptor 0";
	// The array has 16-byte values as well, which leaves the map type as the only reason to refuse
	// it.
	li.map.map_fd = (u32)farr;
	EXPECT_EQ(reg->attach_target(&fits.prog, &li, &aux), -EINVAL) << "another map type";
	li.map.map_fd = (u32)fm;
	EXPECT_EQ(reg->attach_target(&over.prog, &li, &aux), -EACCES) << "past the value";
	// The attach refused for its access size must return the user reference it took on m. A
	// successful one keeps it until detach_target().
	EXPECT_EQ(atomic64_read(&m->usercnt), 1);
	EXPECT_EQ(reg->attach_target(&fits.prog, &li, &aux), 0);
	EXPECT_EQ(aux.map, m);
	EXPECT_EQ(atomic64_read(&m->usercnt), 2);
	reg->detach_target(&aux);
	EXPECT_EQ(atomic64_read(&m->usercnt), 1);
}

TEST_F(sk_storage, iterator_walk_resumes_on_the_same_element)
{
	struct bpf_map *m;
	storage_fd(&m);
	std::set<struct sock *> owners;
	for (int i = 0; i < 5; i++) {
		struct sock *sk;
		int fd = sock_fd(&sk);
		EXPECT_EQ(update(m, fd, (u64)i), 0);
		owners.insert(sk);
	}
	const struct seq_operations *ops = &bpf_sk_storage_map_seq_ops;
	// The walk's private state, reached through seq.private_. Its layout must match, field for
	// field, what the seq operations expect there.
	struct {
		struct bpf_map *map;
		u32 bucket_id, skip_elems;
	} info = {m, 0, 0};
	struct seq_file seq = {};
	seq.private_ = &info;
	loff_t pos = 0;

	std::vector<void *> order;
	for (void *v = ops->start(&seq, &pos); v; v = ops->next(&seq, v, &pos))
		order.push_back(v);
	rcu_read_unlock();
	ASSERT_EQ(order.size(), 5u);
	// Five elements with five different owners mean that none was missed and none came twice.
	std::set<struct sock *> seen;
	for (void *v : order)
		seen.insert((struct sock *)((struct bpf_local_storage_elem *)v)->local_storage->owner);
	EXPECT_EQ(seen, owners);

	// A read that stops before showing the third element starts again on it.
	for (size_t stop_at = 1; stop_at < order.size(); stop_at++) {
		// The place in the walk is kept in info as well as in pos, so a fresh walk has to reset
		// both.
		info = {m, 0, 0};
		pos = 0;
		void *v = ops->start(&seq, &pos);
		// With stop_at 2, two steps from the first element lead to order[2], which has been
		// fetched but not shown.
		for (size_t i = 0; i < stop_at; i++)
			v = ops->next(&seq, v, &pos);
		ASSERT_EQ(v, order[stop_at]);
		ops->stop(&seq, v);
		// The saved position must count only the elements before v. If it counted v too, this
		// restart would lose an element between two reads.
		EXPECT_EQ(ops->start(&seq, &pos), order[stop_at]) << stop_at;
		ops->stop(&seq, order[stop_at]);
	}
}

} // namespace
