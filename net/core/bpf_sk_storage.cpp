// Local storage of socks: values that BPF programs and user space attach
// to single sockets, kept with the sock and freed with it, copied to a
// passively opened child when the map asks for it, walked by an iterator
// and dumped into socket-diagnostic replies.
#include <net/bpf_sk_storage.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <uapi/bpf.h>
#include <uapi/sock_diag.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/btf.h>
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/net.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Binds the generic local-storage code to socks: the callbacks in sk_storage_map_ops tell that
// code where a sock keeps its storage pointer and how its option memory is charged, and the
// generic code does the linking and unlinking. System calls reach a value through a socket
// descriptor and programs through the helpers, but both meet in the same lookup, update and delete
// steps. The descriptor calls and the helpers pin the sock before they add or remove a value.
// Cloning, dumps and the iterator walk the lists under the RCU read lock, so elements may be
// unlinked meanwhile.
#define SELEM(_SDATA) container_of((_SDATA), struct bpf_local_storage_elem, sdata)
// The inverse of SELEM. Lookups hand out the inner data, while unlinking and freeing need the
// whole element around it.
#define SDATA(_SELEM) (&(_SELEM)->sdata)
#define SK_STORAGE_GET_F_CREATE 1ULL

// Passed both when a map is allocated and when it is freed, so that both ends work on the same
// index counts.
static struct bpf_local_storage_cache sk_cache = {.idx_lock = {}, .idx_usage_counts = {}};

// Valid only for maps made by bpf_sk_storage_map_alloc, where the generic map is embedded in the
// larger struct. That is why the dump and the iterator check map_type before they accept a map.
static struct bpf_local_storage_map *smap_of(struct bpf_map *map)
{
	return container_of(map, struct bpf_local_storage_map, map);
}

// Null means either that the sock has no storage at all or that this map has no value in it. The
// pointers are read through RCU, so the result is good for as long as the caller's read section
// lasts.
static struct bpf_local_storage_data *bpf_sk_storage_lookup(struct sock *sk, struct bpf_map *map, bool cacheit_lockit)
{
	struct bpf_local_storage *sk_storage = (struct bpf_local_storage *)rcu_dereference(sk->sk_bpf_storage);

	if (!sk_storage)
		return nullptr;
	return bpf_local_storage_lookup(sk_storage, smap_of(map), cacheit_lockit);
}

// The caller must keep the sock alive across the call. -ENOENT covers a sock without storage as
// well as one without a value for this map.
static int bpf_sk_storage_del(struct sock *sk, struct bpf_map *map)
{
	struct bpf_local_storage_data *sdata = bpf_sk_storage_lookup(sk, map, false);

	if (!sdata)
		return -ENOENT;
	// Programs may still read the element: its memory waits for them.
	bpf_selem_unlink(SELEM(sdata), false);
	return 0;
}

// A sock that never got a value has a null pointer and nothing to tear down. The read lock keeps
// the storage readable during the teardown, since its elements also hang on the lists of their
// maps.
void bpf_sk_storage_free(struct sock *sk)
{
	rcu_read_lock();
	struct bpf_local_storage *sk_storage = (struct bpf_local_storage *)rcu_dereference(sk->sk_bpf_storage);
	if (sk_storage)
		bpf_local_storage_destroy(sk_storage);
	rcu_read_unlock();
}

// ---- Descriptor-keyed operations ----

static void *bpf_fd_sk_storage_lookup_elem(struct bpf_map *map, void *key)
{
	int err;
	// The key is a descriptor of the calling process. A bad one comes back as an ERR_PTR, while a
	// good socket without a value gives null, so the caller can tell the two apart.
	struct socket *sock = sockfd_lookup(*(int *)key, &err);

	if (!sock)
		return ERR_PTR(err);
	struct bpf_local_storage_data *sdata = bpf_sk_storage_lookup(sock->sk, map, true);
	sockfd_put(sock);
	return sdata ? sdata->data : nullptr;
}

static long bpf_fd_sk_storage_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	int err;
	struct socket *sock = sockfd_lookup(*(int *)key, &err);

	if (!sock)
		return err;
	// The flags go through unchanged: the generic update decides whether an old value may be
	// replaced. The allocation is atomic, so it does not sleep.
	struct bpf_local_storage_data *sdata =
		bpf_local_storage_update(sock->sk, smap_of(map), value, map_flags, GFP_ATOMIC);
	sockfd_put(sock);
	// Success yields an element pointer, which means nothing to a system call, so it becomes 0.
	return IS_ERR(sdata) ? PTR_ERR(sdata) : 0;
}

static long bpf_fd_sk_storage_delete_elem(struct bpf_map *map, void *key)
{
	int err;
	struct socket *sock = sockfd_lookup(*(int *)key, &err);

	if (!sock)
		return err;
	err = bpf_sk_storage_del(sock->sk, map);
	// Dropped after the unlink, which still works on the sock's list.
	sockfd_put(sock);
	return err;
}

// Keys are descriptors, which differ between processes and can be closed and reused, so there is
// no stable key order to walk. The iterator below goes through the map's buckets instead.
static int notsupp_get_next_key(struct bpf_map *, void *, void *) { return -ENOTSUPP; }

// ---- Option-memory charging ----

// Strict: a charge that would reach the limit fails.
static int bpf_sk_storage_charge(struct bpf_local_storage_map *, void *owner, u32 size)
{
	struct sock *sk = (struct sock *)owner;
	// Read once, so that both comparisons below use the same limit even if the sysctl is written
	// meanwhile.
	int optmem_max = READ_ONCE(sysctl_optmem_max);

	// The first test keeps size small before it enters the signed sum. With a limit of 1000 and
	// 900 in use, a charge of 99 passes (999) and one of 100 fails (1000).
	if (size <= (u32)optmem_max && atomic_read(&sk->sk_omem_alloc) + (int)size < optmem_max) {
		atomic_add((int)size, &sk->sk_omem_alloc);
		return 0;
	}
	return -ENOMEM;
}

// Must be given the size that was charged, or sk_omem_alloc drifts away from what the sock really
// holds.
static void bpf_sk_storage_uncharge(struct bpf_local_storage_map *, void *owner, u32 size)
{
	atomic_sub((int)size, &((struct sock *)owner)->sk_omem_alloc);
}

// Gives the address of the pointer and not its value, so that the generic code can install or
// clear the storage in the sock itself.
static struct bpf_local_storage **bpf_sk_storage_ptr(void *owner)
{
	return (struct bpf_local_storage **)&((struct sock *)owner)->sk_bpf_storage;
}

static struct bpf_map *bpf_sk_storage_map_alloc(union bpf_attr *attr)
{
	return bpf_local_storage_map_alloc(attr, &sk_cache, false);
}

static void bpf_sk_storage_map_free(struct bpf_map *map) { bpf_local_storage_map_free(map, &sk_cache, nullptr); }

// ---- Copies for a cloned sock ----

static struct bpf_local_storage_elem *bpf_sk_storage_clone_elem(struct sock *newsk,
								 struct bpf_local_storage_map *smap,
								 struct bpf_local_storage_elem *selem)
{
	// The copy is charged to newsk here, which is why a later failure in bpf_sk_storage_clone has
	// to subtract elem_size again.
	struct bpf_local_storage_elem *copy_selem = bpf_selem_alloc(smap, newsk, nullptr, true, GFP_ATOMIC);

	if (!copy_selem)
		return nullptr;
	// A value with a bpf_spin_lock inside is copied under that lock, so the copy cannot mix the
	// old and new halves of an update that takes the same lock.
	if (btf_record_has_field(smap->map.record, BPF_SPIN_LOCK))
		copy_map_value_locked(&smap->map, SDATA(copy_selem)->data, SDATA(selem)->data, true);
	else
		copy_map_value(&smap->map, SDATA(copy_selem)->data, SDATA(selem)->data);
	return copy_selem;
}

// newsk must not be visible to others yet, because elements after the first are linked without the
// storage lock. The first failure ends the loop, and copies linked before it stay on newsk.
int bpf_sk_storage_clone(const struct sock *sk, struct sock *newsk)
{
	struct bpf_local_storage *new_sk_storage = nullptr;
	struct bpf_local_storage_elem *selem;
	int ret = 0;

	// If newsk began as a byte copy of sk, it holds the parent's storage pointer. It is cleared
	// before the first exit, or freeing the child would tear down the parent's storage.
	RCU_INIT_POINTER(newsk->sk_bpf_storage, nullptr);
	rcu_read_lock();
	struct bpf_local_storage *sk_storage = (struct bpf_local_storage *)rcu_dereference(sk->sk_bpf_storage);
	if (!sk_storage || hlist_empty(&sk_storage->list))
		goto out;

	hlist_for_each_entry_rcu(selem, &sk_storage->list, snode) {
		struct bpf_local_storage_map *smap = (struct bpf_local_storage_map *)rcu_dereference(SDATA(selem)->smap);
		// Copying is chosen per map with BPF_F_CLONE; values of other maps stay with the parent
		// alone.
		if (!(smap->map.map_flags & BPF_F_CLONE))
			continue;
		// A map on its way out is not copied.
		struct bpf_map *map = bpf_map_inc_not_zero(&smap->map);
		// From here on a reference keeps the map from going away before the copy is linked to it,
		// and each way out of this round gives it back.
		if (IS_ERR(map))
			continue;
		struct bpf_local_storage_elem *copy_selem = bpf_sk_storage_clone_elem(newsk, smap, selem);
		if (!copy_selem) {
			ret = -ENOMEM;
			bpf_map_put(map);
			goto out;
		}
		// The first copy finds no storage to join, so bpf_local_storage_alloc creates one around
		// it. Later copies are linked to their map and to that storage directly.
		if (new_sk_storage) {
			bpf_selem_link_map(smap, copy_selem);
			bpf_selem_link_storage_nolock(new_sk_storage, copy_selem);
		} else {
			ret = bpf_local_storage_alloc(newsk, smap, copy_selem, GFP_ATOMIC);
			if (ret) {
				// This copy is not linked anywhere, so freeing newsk would not find it: it is
				// freed here and its charge is taken back by hand.
				bpf_selem_free(copy_selem, smap, true);
				atomic_sub(smap->elem_size, &newsk->sk_omem_alloc);
				bpf_map_put(map);
				goto out;
			}
			new_sk_storage = (struct bpf_local_storage *)rcu_dereference(newsk->sk_bpf_storage);
		}
		bpf_map_put(map);
	}
out:
	rcu_read_unlock();
	// On failure the caller frees newsk, and its storage with it.
	return ret;
}

// ---- Helpers ----

static u64 sk_storage_get(struct bpf_map *map, struct sock *sk, void *value, u64 flags, gfp_t gfp_flags)
{
	// Request and time-wait socks are smaller than a full sock and have no sk_bpf_storage field,
	// so this test must come before the lookup. Flags other than 0 and SK_STORAGE_GET_F_CREATE are
	// refused.
	if (!sk || !sk_fullsock(sk) || flags > SK_STORAGE_GET_F_CREATE)
		return 0;
	// An existing value is returned even when creation was asked for; the initial value is then
	// ignored.
	struct bpf_local_storage_data *sdata = bpf_sk_storage_lookup(sk, map, true);
	if (sdata)
		return (u64)(unsigned long)sdata->data;
	// A sock whose count reached 0 is being freed: nothing may be added to it.
	if (flags == SK_STORAGE_GET_F_CREATE && refcount_inc_not_zero(&sk->skc_refcnt)) {
		// Two programs may both miss in the lookup and race to create. With BPF_NOEXIST the loser
		// gets an error, seen by its program as null, and does not overwrite the winner's value.
		sdata = bpf_local_storage_update(sk, smap_of(map), value, BPF_NOEXIST, gfp_flags);
		sock_put(sk);
		return IS_ERR(sdata) ? 0 : (u64)(unsigned long)sdata->data;
	}
	return 0;
}

// r5 is not an argument of the program: the prototype gives it type 0. It carries the allocation
// mode, put there by the verifier.
BPF_HELPER(bpf_sk_storage_get)
{
	return sk_storage_get((struct bpf_map *)(unsigned long)r1, (struct sock *)(unsigned long)r2,
			      (void *)(unsigned long)r3, r4, (gfp_t)r5);
}

// The socket-context variant: the verifier gives no allocation mode, so it is atomic.
BPF_HELPER(bpf_sk_storage_get_cg_sock)
{
	(void)r5;
	return sk_storage_get((struct bpf_map *)(unsigned long)r1, (struct sock *)(unsigned long)r2,
			      (void *)(unsigned long)r3, r4, GFP_ATOMIC);
}

BPF_HELPER(bpf_sk_storage_delete)
{
	struct bpf_map *map = (struct bpf_map *)(unsigned long)r1;
	struct sock *sk = (struct sock *)(unsigned long)r2;

	(void)r3, (void)r4, (void)r5;
	if (!sk || !sk_fullsock(sk))
		return (u64)-EINVAL;
	if (refcount_inc_not_zero(&sk->skc_refcnt)) {
		int err = bpf_sk_storage_del(sk, map);
		sock_put(sk);
		// Going through s64 carries the sign into the upper half, so -2 becomes 0xfffffffffffffffe
		// and the program reads a negative 64-bit number.
		return (u64)(s64)err;
	}
	// A sock whose count has reached 0 is being freed and its values go with it, so the answer is
	// the same as for a missing value.
	return (u64)-ENOENT;
}

// Shared by the two get helpers, which differ in their function and in how the sock arrives.
// PTR_MAYBE_NULL in the return type makes the verifier demand a null check before the value is
// used, matching the 0 that sk_storage_get can return.
#define SK_STORAGE_PROTO(fn, a2, a3, a4)                                                                        \
	{.func = fn, .pkt_access = false, .might_sleep = false,                                                   \
	 .ret_type = (u32)RET_PTR_TO_MAP_VALUE | (u32)PTR_MAYBE_NULL, .arg1_type = ARG_CONST_MAP_PTR,              \
	 .arg2_type = (u32)(a2), .arg3_type = (u32)(a3), .arg4_type = (u32)(a4), .arg5_type = 0,                  \
	 .arg1_btf_id = nullptr, .arg2_btf_id = nullptr, .arg3_btf_id = nullptr, .arg4_btf_id = nullptr,          \
	 .arg5_btf_id = nullptr, .ret_btf_id = nullptr, .allowed = nullptr}

// The initial value may be null, as a pure lookup has none to give.
const struct bpf_func_proto bpf_sk_storage_get_proto =
	SK_STORAGE_PROTO(bpf_sk_storage_get, ARG_PTR_TO_BTF_ID_SOCK_COMMON,
			 (u32)ARG_PTR_TO_MAP_VALUE | (u32)PTR_MAYBE_NULL, ARG_ANYTHING);
// The sock argument is the program's own context here, not a typed kernel pointer.
const struct bpf_func_proto bpf_sk_storage_get_cg_sock_proto =
	SK_STORAGE_PROTO(bpf_sk_storage_get_cg_sock, ARG_PTR_TO_CTX, (u32)ARG_PTR_TO_MAP_VALUE | (u32)PTR_MAYBE_NULL,
			 ARG_ANYTHING);
const struct bpf_func_proto bpf_sk_storage_delete_proto = {
	.func = bpf_sk_storage_delete, .pkt_access = false, .might_sleep = false, .ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR, .arg2_type = ARG_PTR_TO_BTF_ID_SOCK_COMMON, .arg3_type = 0, .arg4_type = 0,
	.arg5_type = 0, .arg1_btf_id = nullptr, .arg2_btf_id = nullptr, .arg3_btf_id = nullptr,
	.arg4_btf_id = nullptr, .arg5_btf_id = nullptr, .ret_btf_id = nullptr, .allowed = nullptr,
};

// ---- Map record ----

static int sk_storage_map_btf_id;

// The descriptor callbacks serve system calls, while the charge, uncharge and owner-pointer
// callbacks are for the generic code. The owner travels between them as void *, so both sides must
// agree that it is a struct sock.
const struct bpf_map_ops sk_storage_map_ops = {
	.map_alloc_check = bpf_local_storage_map_alloc_check,
	.map_alloc = bpf_sk_storage_map_alloc,
	.map_free = bpf_sk_storage_map_free,
	.map_get_next_key = notsupp_get_next_key,
	.map_lookup_elem = bpf_fd_sk_storage_lookup_elem,
	.map_update_elem = bpf_fd_sk_storage_update_elem,
	.map_delete_elem = bpf_fd_sk_storage_delete_elem,
	.map_check_btf = bpf_local_storage_map_check_btf,
	.map_local_storage_charge = bpf_sk_storage_charge,
	.map_local_storage_uncharge = bpf_sk_storage_uncharge,
	.map_owner_storage_ptr = bpf_sk_storage_ptr,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = bpf_local_storage_map_mem_usage,
	.map_btf_id = &sk_storage_map_btf_id,
	.iter_seq_info = nullptr,
};

// ---- Diagnostic dumps ----

struct bpf_sk_storage_diag *bpf_sk_storage_diag_alloc(const struct nlattr *nla_stgs)
{
	struct bpf_sk_storage_diag *diag;
	struct nlattr *nla;
	u32 nr_maps = 0;
	int rem, err;

	if (!capable(CAP_BPF) && !capable(CAP_SYS_ADMIN))
		return (struct bpf_sk_storage_diag *)ERR_PTR(-EPERM);
	// The first pass counts the descriptors, so that one allocation can hold them, and checks
	// their lengths, so that the second pass can read them without testing again.
	nla_for_each_nested(nla, nla_stgs, rem) {
		if (nla_type(nla) == SK_DIAG_BPF_STORAGE_REQ_MAP_FD) {
			if (nla_len(nla) != sizeof(u32))
				return (struct bpf_sk_storage_diag *)ERR_PTR(-EINVAL);
			nr_maps++;
		}
	}
	// Zeroed, so nr_maps starts at 0 and grows with each map stored; on an error it tells how many
	// references to give back. A request without descriptors leaves it at 0, which
	// bpf_sk_storage_diag_put takes to mean all maps.
	diag = (struct bpf_sk_storage_diag *)kzalloc(sizeof(*diag) + sizeof(diag->maps[0]) * nr_maps, GFP_KERNEL);
	if (!diag)
		return (struct bpf_sk_storage_diag *)ERR_PTR(-ENOMEM);

	nla_for_each_nested(nla, nla_stgs, rem) {
		if (nla_type(nla) != SK_DIAG_BPF_STORAGE_REQ_MAP_FD)
			continue;
		struct bpf_map *map = bpf_map_get(nla_get_u32(nla));
		if (IS_ERR(map)) {
			err = (int)PTR_ERR(map);
			goto err_free;
		}
		// smap_of is applied to these maps later, which is valid for this map type alone.
		if (map->map_type != BPF_MAP_TYPE_SK_STORAGE) {
			bpf_map_put(map);
			err = -EINVAL;
			goto err_free;
		}
		// Maps are compared, not descriptors, so two descriptors of one map count as a duplicate
		// too. The second reference is dropped at once because the array does not own it.
		for (u32 i = 0; i < diag->nr_maps; i++) {
			if (diag->maps[i] == map) {
				bpf_map_put(map);
				err = -EEXIST;
				goto err_free;
			}
		}
		// The reference now belongs to diag and goes back in bpf_sk_storage_diag_free.
		diag->maps[diag->nr_maps++] = map;
	}
	return diag;

err_free:
	bpf_sk_storage_diag_free(diag);
	return (struct bpf_sk_storage_diag *)ERR_PTR(err);
}

void bpf_sk_storage_diag_free(struct bpf_sk_storage_diag *diag)
{
	// Null is accepted, but an ERR_PTR from bpf_sk_storage_diag_alloc must not be passed in.
	if (!diag)
		return;
	for (u32 i = 0; i < diag->nr_maps; i++)
		bpf_map_put(diag->maps[i]);
	kfree(diag);
}

// Writes one value as a nest of its own. On lack of room the nest is dropped whole, so no
// half-written entry remains and the caller can go on with the next value.
static int diag_get(struct bpf_local_storage_data *sdata, struct sk_buff *skb)
{
	struct bpf_local_storage_map *smap = (struct bpf_local_storage_map *)rcu_dereference(sdata->smap);
	struct nlattr *nla_stg = nla_open_plain_nest(skb, SK_DIAG_BPF_STORAGE);

	if (!nla_stg)
		return -EMSGSIZE;
	if (nla_put_u32(skb, SK_DIAG_BPF_STORAGE_MAP_ID, smap->map.id))
		goto errout;
	{
		// Space is reserved first and the value is copied straight into the message, so no
		// temporary buffer is needed.
		struct nlattr *nla_value = nla_reserve_64bit(skb, SK_DIAG_BPF_STORAGE_MAP_VALUE, (int)smap->map.value_size,
							    SK_DIAG_BPF_STORAGE_PAD);
		if (!nla_value)
			goto errout;
		if (btf_record_has_field(smap->map.record, BPF_SPIN_LOCK))
			copy_map_value_locked(&smap->map, nla_data(nla_value), sdata->data, true);
		else
			copy_map_value(&smap->map, nla_data(nla_value), sdata->data);
	}
	nla_close_nest(skb, nla_stg);
	return 0;

errout:
	nla_drop_nest(skb, nla_stg);
	return -EMSGSIZE;
}

// What one element takes in the reply: its nest, the map id and the value.
static unsigned int diag_elem_size(const struct bpf_local_storage_map *smap)
{
	// Headers take 4 bytes and lengths are rounded up to 4, so an 8-byte value gives 4 + 8 + 12 =
	// 24.
	return (unsigned int)(nla_total_size(0) + nla_total_size(sizeof(u32)) + nla_total_size((int)smap->map.value_size));
}

int bpf_sk_storage_diag_put(struct bpf_sk_storage_diag *diag, struct sock *sk, struct sk_buff *skb, int stg_array_type,
			    unsigned int *res_diag_size)
{
	// Starts with the 4 bytes of the outer nest and grows for values that do not fit as well, so
	// the caller learns the sum even when the message is full. One 8-byte value brings it to 28.
	unsigned int diag_size = (unsigned int)nla_total_size(0);
	bool saved = false;
	int err = 0;

	*res_diag_size = 0;
	rcu_read_lock();
	struct bpf_local_storage *sk_storage = (struct bpf_local_storage *)rcu_dereference(sk->sk_bpf_storage);
	if (!sk_storage || hlist_empty(&sk_storage->list)) {
		rcu_read_unlock();
		return 0;
	}
	struct nlattr *nla_stgs = nla_open_plain_nest(skb, stg_array_type);
	// Without room the size is still worth telling the caller.
	if (!nla_stgs)
		err = -EMSGSIZE;

	if (!diag->nr_maps) {
		struct bpf_local_storage_elem *selem;
		hlist_for_each_entry_rcu(selem, &sk_storage->list, snode) {
			struct bpf_local_storage_map *smap = (struct bpf_local_storage_map *)rcu_dereference(SDATA(selem)->smap);
			diag_size += diag_elem_size(smap);
			// A value without room sets err but does not end the loop: the sizes still have to be
			// added up, and a smaller value may fit.
			if (nla_stgs && diag_get(SDATA(selem), skb))
				err = -EMSGSIZE;
			else if (nla_stgs)
				saved = true;
		}
	} else {
		for (u32 i = 0; i < diag->nr_maps; i++) {
			struct bpf_local_storage_data *sdata = bpf_local_storage_lookup(sk_storage, smap_of(diag->maps[i]), false);
			if (!sdata)
				continue;
			diag_size += diag_elem_size(smap_of(diag->maps[i]));
			if (nla_stgs && diag_get(sdata, skb))
				err = -EMSGSIZE;
			else if (nla_stgs)
				saved = true;
		}
	}
	rcu_read_unlock();

	if (nla_stgs) {
		// A nest that holds some of the values is kept although err reports -EMSGSIZE; an empty
		// one is removed.
		if (saved)
			nla_close_nest(skb, nla_stgs);
		else
			nla_drop_nest(skb, nla_stgs);
	}
	// None of the named maps has a value on this sock. That is a success of size 0, even if the
	// outer nest could not be opened.
	if (diag_size == (unsigned int)nla_total_size(0)) {
		*res_diag_size = 0;
		return 0;
	}
	*res_diag_size = diag_size;
	return err;
}

// ---- The "bpf_sk_storage_map" iterator ----

// Where a read stands: a bucket, and how many of its live elements are behind.
struct bpf_iter_seq_sk_storage_map_info {
	struct bpf_map *map;
	u32 bucket_id;
	// A position in the bucket's list: elements passed over for lack of a storage are counted too.
	u32 skip_elems;
};

// The program's context: every field an 8-byte slot.
struct bpf_iter__bpf_sk_storage_map {
	// The u64 beside each pointer keeps the slot 8 bytes wide even where pointers take 4, so that
	// the offsets 16 and 24 in ctx_arg_info hold.
	union {
		struct bpf_iter_meta *meta;
		u64 meta_slot;
	};
	union {
		struct bpf_map *map;
		u64 map_slot;
	};
	union {
		struct sock *sk;
		u64 sk_slot;
	};
	union {
		void *value;
		u64 value_slot;
	};
};
static_assert(sizeof(struct bpf_iter__bpf_sk_storage_map) == 32);

// Elements without a storage are on their way out and not shown.
static struct bpf_local_storage_elem *sk_storage_map_seq_find_next(struct bpf_iter_seq_sk_storage_map_info *info,
								   struct bpf_local_storage_elem *prev_selem)
{
	// Start passes no previous element and finds its place again by bucket and count; next passes
	// the last element and goes on from there. The place found is written to info, because an
	// element pointer is not kept from one read to another.
	struct bpf_local_storage_map *smap = smap_of(info->map);
	u32 n_buckets = 1U << smap->bucket_log;
	u32 skip_elems = info->skip_elems;
	u32 bucket_id = info->bucket_id;
	struct bpf_local_storage_elem *selem;
	u32 count;

	// A finished walk leaves bucket_id at n_buckets, so a further start ends here at once.
	if (bucket_id >= n_buckets)
		return nullptr;
	// Try the rest of the bucket the last element came from first.
	selem = prev_selem;
	count = 0;
	while (selem) {
		// The previous element's link can still be followed because the read lock taken in start
		// is held until stop.
		struct hlist_node *next = rcu_dereference(selem->map_node.next);
		selem = next ? hlist_entry(next, struct bpf_local_storage_elem, map_node) : nullptr;
		if (!selem) {
			bucket_id++;
			skip_elems = 0;
			break;
		}
		if (rcu_dereference(selem->local_storage)) {
			// Suppose the last element stood at 2 and next raised skip_elems to 3. If the element
			// at 3 has no storage, count is 1 and the one returned stands at 4.
			info->skip_elems = skip_elems + count;
			return selem;
		}
		count++;
	}
	u32 i;
	for (i = bucket_id; i < n_buckets; i++) {
		count = 0;
		hlist_for_each_entry_rcu(selem, &smap->buckets[i].list, map_node) {
			// The place is a position and not an element, so lists that change between two reads
			// change what stands there.
			if (rcu_dereference(selem->local_storage) && count >= skip_elems) {
				info->bucket_id = i;
				info->skip_elems = count;
				return selem;
			}
			count++;
		}
		// The count applies to the first bucket tried; later ones are read from their head.
		skip_elems = 0;
	}
	info->bucket_id = i;
	info->skip_elems = 0;
	return nullptr;
}

static void *sk_storage_map_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *info = (struct bpf_iter_seq_sk_storage_map_info *)seq->private_;

	// Held until stop: the element handed out stays readable.
	rcu_read_lock();
	struct bpf_local_storage_elem *selem = sk_storage_map_seq_find_next(info, nullptr);
	if (!selem)
		return nullptr;
	// The first element moves the position from 0 to 1. A restart leaves it alone, since the place
	// is kept in info and not in *pos.
	if (*pos == 0)
		++*pos;
	return selem;
}

static void *sk_storage_map_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *info = (struct bpf_iter_seq_sk_storage_map_info *)seq->private_;

	++*pos;
	// Must come before the search, which takes skip_elems as the count of elements already behind.
	++info->skip_elems;
	return sk_storage_map_seq_find_next(info, (struct bpf_local_storage_elem *)v);
}

static int sk_storage_map_seq_show_elem(struct seq_file *seq, struct bpf_local_storage_elem *selem, bool in_stop)
{
	auto *info = (struct bpf_iter_seq_sk_storage_map_info *)seq->private_;
	struct bpf_iter__bpf_sk_storage_map ctx = {};
	struct bpf_iter_meta meta = {};

	meta.seq = seq;
	struct bpf_prog *prog = bpf_iter_get_info(&meta, in_stop);
	if (!prog)
		return 0;
	ctx.meta = &meta;
	ctx.map = info->map;
	if (selem) {
		// The storage may have been detached since the search saw it, so it is read again, and sk
		// can be null while value is set.
		struct bpf_local_storage *sk_storage = rcu_dereference(selem->local_storage);
		if (sk_storage)
			ctx.sk = (struct sock *)sk_storage->owner;
		ctx.value = SDATA(selem)->data;
	}
	return bpf_iter_run_prog(prog, &ctx);
}

static int sk_storage_map_seq_show(struct seq_file *seq, void *v)
{
	return sk_storage_map_seq_show_elem(seq, (struct bpf_local_storage_elem *)v, false);
}

static void sk_storage_map_seq_stop(struct seq_file *seq, void *v)
{
	// The final call: no element.
	if (!v)
		(void)sk_storage_map_seq_show_elem(seq, nullptr, true);
	// Pairs with the lock in start, which stays held even when start returns null.
	rcu_read_unlock();
}

static int bpf_iter_init_sk_storage_map(void *priv_data, struct bpf_iter_aux_info *aux)
{
	auto *info = (struct bpf_iter_seq_sk_storage_map_info *)priv_data;

	// The reader's own reference, apart from the one that detach gives back, so an open reader
	// keeps the map after a detach.
	bpf_map_inc_with_uref(aux->map);
	info->map = aux->map;
	return 0;
}

static void bpf_iter_fini_sk_storage_map(void *priv_data)
{
	bpf_map_put_with_uref(((struct bpf_iter_seq_sk_storage_map_info *)priv_data)->map);
}

static int bpf_iter_sk_storage_map_check(const struct bpf_map *map, const struct bpf_prog *prog)
{
	if (map->map_type != BPF_MAP_TYPE_SK_STORAGE)
		return -EINVAL;
	// Checked at attach time against the program's furthest access: with a value_size of 16, an
	// access ending at 16 passes and one ending at 24 gives -EACCES.
	return prog->aux->max_rdwr_access > map->value_size ? -EACCES : 0;
}

static int bpf_iter_attach_sk_storage_map(struct bpf_prog *prog, union bpf_iter_link_info *linfo,
					  struct bpf_iter_aux_info *aux)
{
	return bpf_iter_take_map(linfo, aux, prog, bpf_iter_sk_storage_map_check);
}

static void bpf_iter_detach_sk_storage_map(struct bpf_iter_aux_info *aux) { bpf_map_put_with_uref(aux->map); }

const struct seq_operations bpf_sk_storage_map_seq_ops = {
	.start = sk_storage_map_seq_start,
	.stop = sk_storage_map_seq_stop,
	.next = sk_storage_map_seq_next,
	.show = sk_storage_map_seq_show,
};

static const struct bpf_iter_seq_info iter_seq_info = {
	.seq_ops = &bpf_sk_storage_map_seq_ops,
	.init_seq_private = bpf_iter_init_sk_storage_map,
	.fini_seq_private = bpf_iter_fini_sk_storage_map,
	.seq_priv_size = sizeof(struct bpf_iter_seq_sk_storage_map_info),
};

// The socket's type id: 0 without the kernel's own type information.
static u32 btf_sock_type_id;

// Offsets 16 and 24 are the sk and value slots of the context. Both are marked as possibly null
// because the final call of a walk has no element.
static struct bpf_iter_reg bpf_sk_storage_map_reg_info = {
	.target = "bpf_sk_storage_map",
	.attach_target = bpf_iter_attach_sk_storage_map,
	.detach_target = bpf_iter_detach_sk_storage_map,
	.show_fdinfo = nullptr,
	.fill_link_info = nullptr,
	.get_func_proto = nullptr,
	.ctx_arg_info_size = 2,
	.feature = 0,
	.ctx_arg_info = {{16, (u32)PTR_TO_BTF_ID | (u32)PTR_MAYBE_NULL, 0},
			 {24, (u32)PTR_TO_BUF | (u32)PTR_MAYBE_NULL, 0}},
	.seq_info = &iter_seq_info,
};

int __init bpf_sk_storage_map_iter_init(void)
{
	bpf_sk_storage_map_reg_info.ctx_arg_info[0].btf_id = btf_sock_type_id;
	return bpf_iter_reg_target(&bpf_sk_storage_map_reg_info);
}
late_initcall(bpf_sk_storage_map_iter_init);
