// An array of port-sharing sockets for socket-selection programs. A stored
// socket points back at its slot through its user-data word, so that a
// socket leaving its group empties the slot itself.
#include <zelvo/bpf.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/filter.h>
#include <zelvo/net.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <uapi/bpf.h>
#include <uapi/in.h>


// Tags of a socket's user-data word: not copied on clone, owned by a socket array.
#define SK_USER_DATA_NOCOPY 1UL
#define SK_USER_DATA_BPF 2UL
// Clears the low three bits. A slot at 0x1008 stored with both tags reads 0x100b, and the mask
// gives 0x1008 back.
#define SK_USER_DATA_PTRMASK (~7UL)

/*
 * The socket word keeps tags in its low 3 bits, so every slot address must
 * be a multiple of 8: with 4-byte pointers each slot takes 8 bytes.
 */
struct reuseport_slot {
	struct sock *sk;
} __attribute__((aligned(8)));
static_assert(sizeof(struct reuseport_slot) == 8);

// The slots follow the map header in one allocation, and map->max_entries is their number. An
// occupied slot and its socket's user-data word refer to each other, so code that changes one side
// must change the other too.
struct reuseport_array {
	struct bpf_map map;
	struct reuseport_slot ptrs[];
};

static inline struct reuseport_array *reuseport_array(struct bpf_map *map)
{
	return container_of(map, struct reuseport_array, map);
}

// The slot the word points at when the word is an array's, else null.
static struct sock **sk_array_slot(const struct sock *sk)
{
	unsigned long word = (unsigned long)sk->sk_user_data;
	if (!(word & SK_USER_DATA_BPF))
		return nullptr;
	return (struct sock **)(word & SK_USER_DATA_PTRMASK);
}

// The socket's word alone leads to the slot, so neither map nor index is needed. The callback lock
// keeps the word from changing between the test and the clearing. A word without the array tag
// belongs to some other user and is left as it is.
void bpf_sk_reuseport_detach(struct sock *sk)
{
	struct sock **socks;

	write_lock_bh(&sk->sk_callback_lock);
	socks = sk_array_slot(sk);
	if (socks) {
		WRITE_ONCE(sk->sk_user_data, nullptr);
		RCU_INIT_POINTER(*socks, nullptr);
	}
	write_unlock_bh(&sk->sk_callback_lock);
}

// Updates take a descriptor in either width, but only 8-byte values can be read back from user
// space, because a socket cookie needs 64 bits.
static int reuseport_array_alloc_check(union bpf_attr *attr)
{
	if (attr->value_size != sizeof(u32) && attr->value_size != sizeof(u64))
		return -EINVAL;
	return array_map_alloc_check(attr);
}

static void *reuseport_array_lookup_elem(struct bpf_map *map, void *key)
{
	struct reuseport_array *array = reuseport_array(map);
	u32 index = *(u32 *)key;

	if (index >= map->max_entries)
		return nullptr;
	// No reference is taken: the caller must be in an RCU read section and stay there while it
	// uses the socket. An empty slot gives null, like an index out of range.
	return rcu_dereference(array->ptrs[index].sk);
}

static long reuseport_array_delete_elem(struct bpf_map *map, void *key)
{
	struct reuseport_array *array = reuseport_array(map);
	u32 index = *(u32 *)key;
	struct sock *sk;
	long err;

	if (index >= map->max_entries)
		return -E2BIG;
	// An unlocked look spares the global lock when the slot is empty. The slot is read again under
	// reuseport_lock, since it may have been emptied in between.
	if (!rcu_access_pointer(array->ptrs[index].sk))
		return -ENOENT;
	spin_lock_bh(&reuseport_lock);
	sk = rcu_dereference_protected(array->ptrs[index].sk, 1);
	if (sk) {
		// The order is reuseport_lock first, then the socket's callback lock, as in the update.
		// Taking them the other way round could deadlock.
		write_lock_bh(&sk->sk_callback_lock);
		WRITE_ONCE(sk->sk_user_data, nullptr);
		RCU_INIT_POINTER(array->ptrs[index].sk, nullptr);
		write_unlock_bh(&sk->sk_callback_lock);
		err = 0;
	} else {
		err = -ENOENT;
	}
	spin_unlock_bh(&reuseport_lock);
	return err;
}

static void reuseport_array_free(struct bpf_map *map)
{
	struct reuseport_array *array = reuseport_array(map);

	// Only the detach path can still reach a slot, through the socket's
	// word and under its callback lock: that lock is enough here.
	for (u32 i = 0; i < map->max_entries; i++) {
		struct sock *sk = rcu_dereference_protected(array->ptrs[i].sk, 1);
		if (!sk)
			continue;
		write_lock_bh(&sk->sk_callback_lock);
		// The first read only found which lock to take. A detach may have emptied the slot before
		// the lock was held, and then the word is no longer this array's to clear.
		if (rcu_access_pointer(array->ptrs[i].sk)) {
			WRITE_ONCE(sk->sk_user_data, nullptr);
			RCU_INIT_POINTER(array->ptrs[i].sk, nullptr);
		}
		write_unlock_bh(&sk->sk_callback_lock);
	}
	// The memory may go only after the loop: a word still pointing here would make a later detach
	// write into freed memory.
	bpf_map_area_free(array);
}

static struct bpf_map *reuseport_array_alloc(union bpf_attr *attr)
{
	// The sum is done in 64 bits because 2^29 slots of 8 bytes make 4 GiB, which 32-bit arithmetic
	// would turn into 0.
	u64 size = sizeof(struct reuseport_array) + (u64)attr->max_entries * sizeof(struct reuseport_slot);
	struct reuseport_array *array = (struct reuseport_array *)bpf_map_area_alloc(size, (attr->map_flags & BPF_F_NUMA_NODE) ? (int)(u32)attr->numa_node : -1);

	if (!array)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&array->map, attr);
	return &array->map;
}

// User space gets the socket's cookie, not its address. Maps with 4-byte values cannot hold a
// cookie and return -ENOSPC.
int fd_reuseport_array_lookup(struct bpf_map *map, void *key, void *value)
{
	struct sock *sk;
	int err;

	if (map->value_size != sizeof(u64))
		return -ENOSPC;
	// The lookup takes no reference, so the read section must also cover the making of the cookie.
	rcu_read_lock();
	sk = (struct sock *)reuseport_array_lookup_elem(map, key);
	if (sk) {
		*(u64 *)value = sock_gen_cookie(sk);
		err = 0;
	} else {
		err = -ENOENT;
	}
	rcu_read_unlock();
	return err;
}

// Takes no locks itself, so its answer lasts only as long as the caller's locks do. The flag tests
// come first: BPF_NOEXIST wants an empty slot and BPF_EXIST a full one, while any other flag value
// accepts both.
static int reuseport_array_update_check(const struct sock *nsk, const struct sock *osk,
					const struct sock_reuseport *nsk_reuse, u32 map_flags)
{
	if (osk && map_flags == BPF_NOEXIST)
		return -EEXIST;
	if (!osk && map_flags == BPF_EXIST)
		return -ENOENT;
	if (nsk->sk_protocol != IPPROTO_UDP && nsk->sk_protocol != IPPROTO_TCP)
		return -ENOTSUPP;
	if (nsk->skc_family != AF_INET && nsk->skc_family != AF_INET6)
		return -ENOTSUPP;
	if (nsk->sk_type != SOCK_STREAM && nsk->sk_type != SOCK_DGRAM)
		return -ENOTSUPP;
	// Programs read slots without locks: the socket must outlive a grace period.
	if (!sock_flag(nsk, SK_FLAG_RCU_FREE) || !sk_hashed(nsk) || !nsk_reuse)
		return -EINVAL;
	// A word in use means that the socket already sits in a slot or that something else owns the
	// word. One socket therefore cannot fill two slots, and storing it again in its own slot also
	// gives -EBUSY.
	if (READ_ONCE(nsk->sk_user_data))
		return -EBUSY;
	return 0;
}

int fd_reuseport_array_update(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct reuseport_array *array = reuseport_array(map);
	struct sock *free_osk = nullptr, *osk, *nsk;
	struct sock_reuseport *reuse;
	u32 index = *(u32 *)key;
	unsigned long sk_user_data;
	struct socket *socket;
	int err, fd;

	if (map_flags > BPF_EXIST)
		return -EINVAL;
	if (index >= map->max_entries)
		return -E2BIG;
	if (map->value_size == sizeof(u64)) {
		u64 fd64 = *(u64 *)value;
		// The bound is tested before narrowing: 0x100000003 would otherwise pass as descriptor 3.
		if (fd64 > 0x7fffffffULL)
			return -EINVAL;
		fd = (int)fd64;
	} else {
		fd = *(int *)value;
	}
	socket = sockfd_lookup(fd, &err);
	if (!socket)
		return err;
	nsk = socket->sk;
	if (!nsk) {
		err = -EINVAL;
		goto put_file;
	}
	// Quick checks before the locks, repeated under them.
	osk = rcu_access_pointer(array->ptrs[index].sk);
	err = reuseport_array_update_check(nsk, osk, rcu_access_pointer(nsk->sk_reuseport_cb), (u32)map_flags);
	if (err)
		goto put_file;
	spin_lock_bh(&reuseport_lock);
	write_lock_bh(&nsk->sk_callback_lock);
	osk = rcu_dereference_protected(array->ptrs[index].sk, 1);
	reuse = rcu_dereference_protected(nsk->sk_reuseport_cb, 1);
	err = reuseport_array_update_check(nsk, osk, reuse, (u32)map_flags);
	if (err)
		goto put_file_unlock;
	// Slot addresses are multiples of 8, so the two tags land in bits that are zero.
	sk_user_data = (unsigned long)&array->ptrs[index].sk | SK_USER_DATA_NOCOPY | SK_USER_DATA_BPF;
	WRITE_ONCE(nsk->sk_user_data, (void *)sk_user_data);
	rcu_assign_pointer(array->ptrs[index].sk, nsk);
	free_osk = osk;
	err = 0;
put_file_unlock:
	write_unlock_bh(&nsk->sk_callback_lock);
	// The replaced socket is unhooked only after the new one's callback lock is dropped, so two
	// callback locks are never held together. reuseport_lock stays held, which keeps other updates
	// and deletes out until the old word is cleared.
	if (free_osk) {
		write_lock_bh(&free_osk->sk_callback_lock);
		WRITE_ONCE(free_osk->sk_user_data, nullptr);
		write_unlock_bh(&free_osk->sk_callback_lock);
	}
	spin_unlock_bh(&reuseport_lock);
put_file:
	// The descriptor's reference is dropped on success as well: the array keeps none, and relies
	// on the detach to empty the slot when the socket leaves.
	sockfd_put(socket);
	return err;
}

static int reuseport_array_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	return array_map_get_next_key(map, key, next_key);
}

static u64 reuseport_array_mem_usage(const struct bpf_map *map)
{
	u64 size = sizeof(struct reuseport_array) + (u64)map->max_entries * sizeof(struct reuseport_slot);
	return size;
}

const struct bpf_map_ops reuseport_array_ops = {
	.map_alloc_check = reuseport_array_alloc_check,
	.map_alloc = reuseport_array_alloc,
	.map_free = reuseport_array_free,
	.map_get_next_key = reuseport_array_get_next_key,
	.map_lookup_elem = reuseport_array_lookup_elem,
	.map_delete_elem = reuseport_array_delete_elem,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = reuseport_array_mem_usage,
};
