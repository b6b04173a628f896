// Socket maps: an array of sockets by slot and a hash of sockets by key.
// A member socket keeps a psock that holds the programs of its maps and
// one link per slot that holds it, so that the socket leaving (close,
// unhash, destroy) empties exactly those slots; the maps' programs
// redirect buffers and messages between members.
#include <net/sock_map.h>
#include <net/filter_skb.h>
#include <net/sock.h>
#include <zelvo/skmsg.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/bpfptr.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/filter.h>
#include <zelvo/init.h>
#include <zelvo/jhash.h>
#include <zelvo/net.h>
#include <zelvo/rculist.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <uapi/bpf.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

// Attach types of socket programs.
enum {
	AT_SK_SKB_STREAM_PARSER = 4,
	AT_SK_SKB_STREAM_VERDICT = 5,
	AT_SK_MSG_VERDICT = 7,
	AT_SK_SKB_VERDICT = 38,
};

// Socket-operations events on which programs may add their socket.
enum { SOCK_OPS_ACTIVE_ESTABLISHED = 4, SOCK_OPS_PASSIVE_ESTABLISHED = 5, SOCK_OPS_TCP_LISTEN = 11 };

#define SOCK_CREATE_FLAG_MASK (BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY)
// The largest hash key: what a program's stack can hold.
#define SOCK_HASH_KEY_MAX 512U

// lock guards writes to sks; readers load a slot with READ_ONCE under RCU. The address of a slot,
// &sks[i], also serves as the link_raw of its link, so the array may not move while a socket is in
// it.
struct bpf_stab {
	struct bpf_map map;
	struct sock **sks;
	struct sk_psock_progs progs;
	spinlock_t lock;
};

// Key, socket and hash are set before the element is published and do not change later: an update
// puts in a new element and retires the old one through rcu. The element's own address is the
// link_raw of its link. key holds map.key_size bytes.
struct bpf_shtab_elem {
	struct callback_head rcu;
	u32 hash;
	struct sock *sk;
	struct hlist_node node;
	u8 key[];
};

struct bpf_shtab_bucket {
	struct hlist_head head;
	spinlock_t lock;
};

struct bpf_shtab {
	struct bpf_map map;
	struct bpf_shtab_bucket *buckets;
	// A power of two, so that a mask can pick the bucket.
	u32 buckets_num;
	u32 elem_size;
	struct sk_psock_progs progs;
	atomic_t count;
};

static struct bpf_stab *stab_of(struct bpf_map *map) { return container_of(map, struct bpf_stab, map); }
static struct bpf_shtab *shtab_of(struct bpf_map *map) { return container_of(map, struct bpf_shtab, map); }

// Null for other map types is how a call with the descriptor of some other map ends in -EOPNOTSUPP
// in sock_map_prog_lookup.
static struct sk_psock_progs *sock_map_progs(struct bpf_map *map)
{
	switch (map->map_type) {
	case BPF_MAP_TYPE_SOCKMAP:
		return &stab_of(map)->progs;
	case BPF_MAP_TYPE_SOCKHASH:
		return &shtab_of(map)->progs;
	default:
		return nullptr;
	}
}

// ---- Which sockets may enter ----

static bool sk_is_tcp_sock(const struct sock *sk)
{
	return (sk->skc_family == AF_INET || sk->skc_family == AF_INET6) && sk->sk_type == SOCK_STREAM &&
	       sk->sk_protocol == IPPROTO_TCP;
}

static bool sk_is_stream_unix(const struct sock *sk) { return sk->skc_family == AF_UNIX && sk->sk_type == SOCK_STREAM; }

static bool sock_map_sk_is_suitable(const struct sock *sk) { return !!sk->skc_prot->psock_update_sk_prot; }

bool sock_map_sk_state_allowed(const struct sock *sk)
{
	// The shift turns the state into one bit, tested against the two permitted ones. A connecting
	// or closing TCP socket is refused, while a listener may enter even though redirects to it are
	// dropped.
	if (sk_is_tcp_sock(sk))
		return (1 << sk->skc_state) & ((1 << SK_ST_ESTABLISHED) | (1 << SK_ST_LISTEN));
	if (sk_is_stream_unix(sk))
		return sk->skc_state == SK_ST_ESTABLISHED;
	return true;
}

// A listening TCP socket has no data path to redirect to.
static bool sock_map_redirect_allowed(const struct sock *sk)
{
	if (sk_is_tcp_sock(sk))
		return sk->skc_state != SK_ST_LISTEN;
	return sk->skc_state == SK_ST_ESTABLISHED;
}

// ---- Program slots ----

static int psock_replace_prog(struct bpf_prog **pprog, struct bpf_prog *prog, struct bpf_prog *old)
{
	// The compare and the store are one step, so a detach cannot remove a program that someone
	// attached meanwhile; it gets -ENOENT. The put below drops the reference that the slot held.
	if (cmpxchg(pprog, old, prog) != old)
		return -ENOENT;
	if (old)
		bpf_prog_put(old);
	return 0;
}

// Maps an attach type to the address of its slot, for attach, detach and query alike. The two skb
// verdict kinds exclude each other: with stream_verdict set, asking for AT_SK_SKB_VERDICT gives
// -EBUSY.
static int sock_map_prog_lookup(struct bpf_map *map, struct bpf_prog ***pprog, u32 which)
{
	struct sk_psock_progs *progs = sock_map_progs(map);

	if (!progs)
		return -EOPNOTSUPP;
	switch (which) {
	case AT_SK_MSG_VERDICT:
		*pprog = &progs->msg_parser;
		return 0;
	case AT_SK_SKB_STREAM_VERDICT:
		if (progs->skb_verdict)
			return -EBUSY;
		*pprog = &progs->stream_verdict;
		return 0;
	case AT_SK_SKB_VERDICT:
		if (progs->stream_verdict)
			return -EBUSY;
		*pprog = &progs->skb_verdict;
		return 0;
	default:
		// Stream parsers are not part of this system.
		return -EOPNOTSUPP;
	}
}

static int sock_map_prog_update(struct bpf_map *map, struct bpf_prog *prog, struct bpf_prog *old, u32 which)
{
	struct bpf_prog **pprog;
	int ret = sock_map_prog_lookup(map, &pprog, which);

	if (ret)
		return ret;
	// With old given, the slot changes only if it still holds old; without it, prog takes the
	// place of whatever is there. No reference is taken here, so on success the slot keeps the
	// caller's.
	if (old)
		return psock_replace_prog(pprog, prog, old);
	psock_set_prog(pprog, prog);
	return 0;
}

// Runs when the last user reference to the map goes. The map holds its programs, and a program
// that uses the map holds the map, so without this step neither would be freed.
static void sock_map_release_progs(struct bpf_map *map) { psock_progs_drop(sock_map_progs(map)); }

int sock_map_get_from_fd(const union bpf_attr *attr, struct bpf_prog *prog)
{
	if (attr->attach_flags || attr->replace_bpf_fd)
		return -EINVAL;
	struct fd f = fdget(attr->target_fd);
	struct bpf_map *map = __bpf_map_get(fd_file(f));
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	int ret = sock_map_prog_update(map, prog, nullptr, attr->attach_type);
	fdput(f);
	return ret;
}

int sock_map_prog_detach(const union bpf_attr *attr, int ptype)
{
	if (attr->attach_flags || attr->replace_bpf_fd)
		return -EINVAL;
	struct fd f = fdget(attr->target_fd);
	struct bpf_map *map = __bpf_map_get(fd_file(f));
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	int ret;
	// This reference only keeps prog alive for the comparison and is put at put_prog; the slot's
	// own is put by psock_replace_prog.
	struct bpf_prog *prog = bpf_prog_get(attr->attach_bpf_fd);
	if (IS_ERR(prog)) {
		ret = (int)PTR_ERR(prog);
		goto put_map;
	}
	if ((int)prog->type != ptype) {
		ret = -EINVAL;
		goto put_prog;
	}
	ret = sock_map_prog_update(map, nullptr, prog, attr->attach_type);
put_prog:
	bpf_prog_put(prog);
put_map:
	fdput(f);
	return ret;
}

int sock_map_bpf_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	u32 __user *prog_ids = (u32 __user *)u64_to_uptr(attr->query.prog_ids);
	u32 prog_cnt = 0, flags = 0, id = 0;
	struct bpf_prog **pprog;
	int ret;

	if (attr->query.query_flags)
		return -EINVAL;
	struct fd f = fdget(attr->target_fd);
	struct bpf_map *map = __bpf_map_get(fd_file(f));
	if (IS_ERR(map))
		return (int)PTR_ERR(map);

	rcu_read_lock();
	// A failed lookup does not skip the copies below: the caller gets zero flags and a zero count
	// together with the error.
	ret = sock_map_prog_lookup(map, &pprog, attr->query.attach_type);
	if (!ret) {
		struct bpf_prog *prog = READ_ONCE(*pprog);
		prog_cnt = prog ? 1 : 0;
		// The id is wanted only when the caller gave room for it. With a count of 0 or no array,
		// the answer is just whether a program is attached.
		if (attr->query.prog_cnt && prog_ids && prog_cnt) {
			// The id is read without a reference: a program on its way out reads 0.
			id = READ_ONCE(prog->aux->id);
			if (!id)
				prog_cnt = 0;
		}
	}
	rcu_read_unlock();

	// The record's words keep the record's byte order; the id array is plain.
	bpf_be32 flags_word, cnt_word;
	flags_word = flags;
	cnt_word = prog_cnt;
	if (copy_to_user(&uattr->query.attach_flags, &flags_word, sizeof(flags_word)) ||
	    (id && copy_to_user(prog_ids, &id, sizeof(id))) ||
	    copy_to_user(&uattr->query.prog_cnt, &cnt_word, sizeof(cnt_word)))
		ret = -EFAULT;
	fdput(f);
	return ret;
}

// ---- Links between a psock and the slots that hold its socket ----

static void sock_map_add_link(struct sk_psock *psock, struct sk_psock_link *link, struct bpf_map *map,
			      void *link_raw)
{
	// link_raw names the holder of the socket: the slot's address in an array, the element in a
	// hash. Both fields are set before the link is on the list, where sk_psock_link_pop may take
	// it at once.
	link->link_raw = link_raw;
	link->map = map;
	// The map's slot or bucket lock is already held here, so link_lock nests inside it, and the
	// reverse order could deadlock.
	spin_lock_bh(&psock->link_lock);
	list_add_tail(&link->list, &psock->link);
	spin_unlock_bh(&psock->link_lock);
}

static void sock_map_del_link(struct sock *sk, struct sk_psock *psock, void *link_raw)
{
	// Only noted under link_lock and acted on after it is dropped, so that sk_callback_lock is not
	// taken inside link_lock.
	bool strp_stop = false, verdict_stop = false;
	struct sk_psock_link *link, *tmp;

	spin_lock_bh(&psock->link_lock);
	list_for_each_entry_safe(link, tmp, &psock->link, list) {
		if (link->link_raw != link_raw)
			continue;
		struct sk_psock_progs *progs = sock_map_progs(link->map);
		if (psock->saved_data_ready && progs->stream_parser)
			strp_stop = true;
		if (psock->saved_data_ready && (progs->stream_verdict || progs->skb_verdict))
			verdict_stop = true;
		list_del(&link->list);
		sk_psock_free_link(link);
		// One link goes per call. When a socket replaces itself in an array slot, two links
		// briefly share link_raw; the older is met first because new ones go to the tail.
		break;
	}
	spin_unlock_bh(&psock->link_lock);
	if (strp_stop || verdict_stop) {
		write_lock_bh(&sk->sk_callback_lock);
		if (verdict_stop)
			sk_psock_stop_verdict(sk, psock);
		// The table follows what programs are left.
		if (psock->psock_update_sk_prot)
			psock->psock_update_sk_prot(sk, psock, false);
		write_unlock_bh(&sk->sk_callback_lock);
	}
}

// The slot at link_raw lets go of sk: its link and its psock reference go.
static void sock_map_unref(struct sock *sk, void *link_raw)
{
	// When sock_map_remove_links is at work, the link is already off the list, so
	// sock_map_del_link finds nothing and only the reference is put.
	struct sk_psock *psock = sk_psock_lookup(sk);

	if (likely(psock)) {
		sock_map_del_link(sk, psock, link_raw);
		sk_psock_put(sk, psock);
	}
}

static int sock_map_init_proto(struct sock *sk, struct sk_psock *psock)
{
	if (!sk->skc_prot->psock_update_sk_prot)
		return -EINVAL;
	// Kept in the psock because the call below may switch skc_prot to another table;
	// sock_map_del_link uses this copy when a link goes.
	psock->psock_update_sk_prot = sk->skc_prot->psock_update_sk_prot;
	return sk->skc_prot->psock_update_sk_prot(sk, psock, false);
}

// The socket's psock with a reference, null for none, -EBUSY when someone else owns its user data.
static struct sk_psock *sock_map_psock_get_checked(struct sock *sk)
{
	struct sk_psock *psock;

	rcu_read_lock();
	psock = sk_psock_lookup(sk);
	if (psock) {
		// A close operation other than sock_map_close shows that the user data is not a socket
		// map's psock. The count test then refuses a psock already on its way out, whose count is
		// 0.
		if (sk->skc_prot->close != sock_map_close)
			psock = (struct sk_psock *)ERR_PTR(-EBUSY);
		else if (!refcount_inc_not_zero(&psock->refcnt))
			psock = (struct sk_psock *)ERR_PTR(-EBUSY);
	}
	rcu_read_unlock();
	return psock;
}

static struct bpf_prog *prog_take(struct bpf_prog *prog)
{
	// Three results: null for an empty slot, a program with a reference, or an error pointer when
	// its count has reached 0. prog_drop accepts all three.
	return prog ? bpf_prog_inc_not_zero(prog) : nullptr;
}

static void prog_drop(struct bpf_prog *prog)
{
	if (prog && !IS_ERR(prog))
		bpf_prog_put(prog);
}

// Readies sk for membership without touching a slot: it takes references on the map's programs,
// finds or makes the psock, hands the programs over and starts the verdict hook. On 0, one psock
// reference stays behind for the slot that the caller fills, and sock_map_unref puts it later. On
// error the caller has nothing to put.
static int sock_map_link(struct bpf_map *map, struct sock *sk)
{
	struct sk_psock_progs *progs = sock_map_progs(map);
	struct bpf_prog *stream_verdict, *stream_parser = nullptr, *msg_parser = nullptr, *skb_verdict = nullptr;
	struct sk_psock *psock;
	int ret = 0;

	stream_verdict = prog_take(READ_ONCE(progs->stream_verdict));
	if (IS_ERR(stream_verdict))
		return (int)PTR_ERR(stream_verdict);
	stream_parser = prog_take(READ_ONCE(progs->stream_parser));
	if (IS_ERR(stream_parser)) {
		ret = (int)PTR_ERR(stream_parser);
		goto out_progs;
	}
	msg_parser = prog_take(READ_ONCE(progs->msg_parser));
	if (IS_ERR(msg_parser)) {
		ret = (int)PTR_ERR(msg_parser);
		goto out_progs;
	}
	skb_verdict = prog_take(READ_ONCE(progs->skb_verdict));
	if (IS_ERR(skb_verdict)) {
		ret = (int)PTR_ERR(skb_verdict);
		goto out_progs;
	}

	psock = sock_map_psock_get_checked(sk);
	if (IS_ERR(psock)) {
		ret = (int)PTR_ERR(psock);
		goto out_progs;
	}
	if (psock) {
		// A psock has room for one program of each kind, and the two verdict kinds count as one.
		// So a socket in a map with a msg_parser can enter neither a second map with one nor the
		// same map again, but it may enter a map with no programs.
		bool has_verdict = READ_ONCE(psock->progs.stream_verdict) || READ_ONCE(psock->progs.skb_verdict);
		if ((msg_parser && READ_ONCE(psock->progs.msg_parser)) ||
		    (stream_parser && READ_ONCE(psock->progs.stream_parser)) ||
		    ((stream_verdict || skb_verdict) && has_verdict)) {
			sk_psock_put(sk, psock);
			ret = -EBUSY;
			goto out_progs;
		}
	} else {
		psock = sk_psock_init(sk, map->numa_node);
		if (IS_ERR(psock)) {
			ret = (int)PTR_ERR(psock);
			goto out_progs;
		}
	}

	// From here the programs are the psock's: it releases them.
	if (msg_parser)
		psock_set_prog(&psock->progs.msg_parser, msg_parser);
	if (stream_parser)
		psock_set_prog(&psock->progs.stream_parser, stream_parser);
	if (stream_verdict)
		psock_set_prog(&psock->progs.stream_verdict, stream_verdict);
	if (skb_verdict)
		psock_set_prog(&psock->progs.skb_verdict, skb_verdict);

	ret = sock_map_init_proto(sk, psock);
	if (ret < 0) {
		// The programs belong to the psock now, so going to out_progs here would drop them twice.
		sk_psock_put(sk, psock);
		return ret;
	}

	write_lock_bh(&sk->sk_callback_lock);
	if (stream_parser && stream_verdict && !psock->saved_data_ready) {
		write_unlock_bh(&sk->sk_callback_lock);
		sk_psock_put(sk, psock);
		return -EOPNOTSUPP;
	}
	if (!psock->saved_data_ready && (stream_verdict || skb_verdict))
		sk_psock_start_verdict(sk, psock);
	write_unlock_bh(&sk->sk_callback_lock);
	return 0;

out_progs:
	// prog_drop ignores null and error pointers, so this label serves each failure point above,
	// whatever had been taken so far.
	prog_drop(skb_verdict);
	prog_drop(msg_parser);
	prog_drop(stream_parser);
	prog_drop(stream_verdict);
	return ret;
}

// ---- The socket array ----

static struct bpf_map *sock_map_alloc(union bpf_attr *attr)
{
	// A slot's key is a 4-byte index; the value is a descriptor in 4 or 8 bytes. Only the 8-byte
	// form can be looked up from user space, as the cookie fills all of it.
	if (attr->max_entries == 0 || attr->key_size != 4 || (attr->value_size != 4 && attr->value_size != 8) ||
	    (attr->map_flags & ~SOCK_CREATE_FLAG_MASK))
		return (struct bpf_map *)ERR_PTR(-EINVAL);

	auto *stab = (struct bpf_stab *)bpf_map_area_alloc(sizeof(struct bpf_stab), NUMA_NO_NODE);
	if (!stab)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&stab->map, attr);
	spin_lock_init(&stab->lock);
	// max_entries is widened first: 2^30 slots of 8 bytes need 2^33 bytes, which does not fit in
	// 32 bits.
	stab->sks = (struct sock **)bpf_map_area_alloc((u64)stab->map.max_entries * sizeof(struct sock *),
						       stab->map.numa_node);
	if (!stab->sks) {
		bpf_map_area_free(stab);
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	}
	return &stab->map;
}

static struct sock *__sock_map_lookup_elem(struct bpf_map *map, u32 key)
{
	if (unlikely(key >= map->max_entries))
		return nullptr;
	return READ_ONCE(stab_of(map)->sks[key]);
}

// Sockets freed through RCU stay valid for the caller's read section without a reference.
static void *sock_lookup_ref(struct sock *sk)
{
	if (!sk)
		return nullptr;
	// sk_fullsock comes first, since the small request and time-wait sockets have no flags word to
	// test. Otherwise a reference is taken, and a socket whose count is already 0 reads as absent.
	if (sk_fullsock(sk) && sock_flag(sk, SK_FLAG_RCU_FREE))
		return sk;
	return refcount_inc_not_zero(&sk->skc_refcnt) ? sk : nullptr;
}

static void *sock_map_lookup(struct bpf_map *map, void *key) { return sock_lookup_ref(__sock_map_lookup_elem(map, *(u32 *)key)); }

// The system-call lookup answers with the socket's cookie, kept here until the caller copies it.
static u64 sock_map_cookie_scratch;

static void *sock_cookie_value(struct bpf_map *map, struct sock *sk)
{
	if (map->value_size != sizeof(u64))
		return ERR_PTR(-ENOSPC);
	if (!sk)
		return ERR_PTR(-ENOENT);
	sock_map_cookie_scratch = sock_gen_cookie(sk);
	return &sock_map_cookie_scratch;
}

static void *sock_map_lookup_sys(struct bpf_map *map, void *key)
{
	return sock_cookie_value(map, __sock_map_lookup_elem(map, *(u32 *)key));
}

// Empties the slot when it holds sk_test (any socket for null).
static int __sock_map_delete(struct bpf_stab *stab, struct sock *sk_test, struct sock **psk)
{
	struct sock *sk;
	int err = 0;

	// Read and cleared under the lock, so one caller wins: a socket that leaves passes itself as
	// sk_test and does not clear a slot that an update gave to another one. The loser gets -EINVAL
	// and puts no reference.
	spin_lock_bh(&stab->lock);
	sk = *psk;
	if (!sk_test || sk_test == sk)
		sk = xchg(psk, nullptr);
	else
		sk = nullptr;
	if (likely(sk))
		sock_map_unref(sk, psk);
	else
		err = -EINVAL;
	spin_unlock_bh(&stab->lock);
	return err;
}

static long sock_map_delete_elem(struct bpf_map *map, void *key)
{
	u32 i = *(u32 *)key;

	if (unlikely(i >= map->max_entries))
		return -EINVAL;
	return __sock_map_delete(stab_of(map), nullptr, &stab_of(map)->sks[i]);
}

static int sock_map_get_next_key(struct bpf_map *map, void *key, void *next)
{
	// No key reads as U32_MAX, which is out of range and so gives slot 0. With 4 slots, null gives
	// 0, 1 gives 2, 9 gives 0, and 3 ends with -ENOENT.
	u32 i = key ? *(u32 *)key : U32_MAX;
	u32 *key_next = (u32 *)next;

	if (i == map->max_entries - 1)
		return -ENOENT;
	if (i >= map->max_entries)
		*key_next = 0;
	else
		*key_next = i + 1;
	return 0;
}

static int sock_map_update_common(struct bpf_map *map, u32 idx, struct sock *sk, u64 flags)
{
	struct bpf_stab *stab = stab_of(map);
	struct sk_psock_link *link;
	struct sk_psock *psock;
	struct sock *osk;
	int ret;

	// BPF_ANY, BPF_NOEXIST and BPF_EXIST are 0, 1 and 2; anything above, such as BPF_F_LOCK, is
	// refused.
	if (unlikely(flags > BPF_EXIST))
		return -EINVAL;
	if (unlikely(idx >= map->max_entries))
		return -E2BIG;
	// Allocated up front: once the slot lock is held, no step after the flag checks can fail.
	link = sk_psock_init_link();
	if (!link)
		return -ENOMEM;
	ret = sock_map_link(map, sk);
	if (ret < 0)
		goto out_free;
	// sock_map_link has just left a reference on this psock, which becomes the slot's if the
	// update succeeds.
	psock = sk_psock_lookup(sk);
	WARN_ON_ONCE(!psock);

	spin_lock_bh(&stab->lock);
	osk = stab->sks[idx];
	if (osk && flags == BPF_NOEXIST) {
		ret = -EEXIST;
		goto out_unlock;
	} else if (!osk && flags == BPF_EXIST) {
		ret = -ENOENT;
		goto out_unlock;
	}
	// The link goes on the list before the slot shows the socket, so that a visible member has the
	// link by which it empties the slot when it leaves.
	sock_map_add_link(psock, link, map, &stab->sks[idx]);
	WRITE_ONCE(stab->sks[idx], sk);
	// The old socket goes last. When it is sk itself, the reference from sock_map_link keeps its
	// psock alive through this put.
	if (osk)
		sock_map_unref(osk, &stab->sks[idx]);
	spin_unlock_bh(&stab->lock);
	return 0;
out_unlock:
	spin_unlock_bh(&stab->lock);
	if (psock)
		sk_psock_put(sk, psock);
out_free:
	sk_psock_free_link(link);
	return ret;
}

static void sock_map_free(struct bpf_map *map)
{
	struct bpf_stab *stab = stab_of(map);

	// No update or delete is in flight past this.
	synchronize_rcu();
	for (u32 i = 0; i < map->max_entries; i++) {
		struct sock **psk = &stab->sks[i];
		// The exchange claims the slot: a socket closing at the same time finds it null in
		// __sock_map_delete and leaves the unref to this loop.
		struct sock *sk = xchg(psk, nullptr);
		if (!sk)
			continue;
		// lock_sock may sleep, so it stays outside the RCU read section, and the hold keeps sk
		// valid until release_sock is done.
		sock_hold(sk);
		lock_sock(sk);
		rcu_read_lock();
		sock_map_unref(sk, psk);
		rcu_read_unlock();
		release_sock(sk);
		sock_put(sk);
	}
	// Psock readers may still look at the links.
	synchronize_rcu();
	bpf_map_area_free(stab->sks);
	bpf_map_area_free(stab);
}

static u64 sock_map_mem_usage(const struct bpf_map *map)
{
	return sizeof(struct bpf_stab) + (u64)map->max_entries * sizeof(struct sock *);
}

// ---- The socket hash ----

static u32 sock_hash_bucket_hash(const void *key, u32 len)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	return jhash_be(key, len, 0);
#else
	return jhash(key, len, 0);
#endif
}

static struct bpf_shtab_bucket *sock_hash_select_bucket(struct bpf_shtab *htab, u32 hash)
{
	// With 8 buckets the mask is 7, so hash 29 lands in bucket 5.
	return &htab->buckets[hash & (htab->buckets_num - 1)];
}

// The caller holds the bucket lock or the RCU read lock. Hashes are compared first as a cheap
// filter, and the keys decide, since two keys may share a hash.
static struct bpf_shtab_elem *sock_hash_lookup_elem_raw(struct hlist_head *head, u32 hash, const void *key,
							u32 key_size)
{
	struct bpf_shtab_elem *elem;

	hlist_for_each_entry_rcu(elem, head, node) {
		if (elem->hash == hash && !memcmp(&elem->key, key, key_size))
			return elem;
	}
	return nullptr;
}

static struct sock *__sock_hash_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_shtab *htab = shtab_of(map);
	u32 key_size = map->key_size, hash = sock_hash_bucket_hash(key, key_size);
	struct bpf_shtab_elem *elem =
		sock_hash_lookup_elem_raw(&sock_hash_select_bucket(htab, hash)->head, hash, key, key_size);
	return elem ? elem->sk : nullptr;
}

static void *sock_hash_lookup(struct bpf_map *map, void *key) { return sock_lookup_ref(__sock_hash_lookup_elem(map, key)); }

static void *sock_hash_lookup_sys(struct bpf_map *map, void *key)
{
	return sock_cookie_value(map, __sock_hash_lookup_elem(map, key));
}

static void sock_hash_elem_free_rcu(struct callback_head *rcu)
{
	kfree(container_of(rcu, struct bpf_shtab_elem, rcu));
}

static void sock_hash_free_elem(struct bpf_shtab *htab, struct bpf_shtab_elem *elem)
{
	// The count falls at once, while the memory waits for readers. The callback touches only the
	// element, so the map itself may be freed before it has run.
	atomic_dec(&htab->count);
	call_rcu(&elem->rcu, sock_hash_elem_free_rcu);
}

static struct bpf_shtab_elem *sock_hash_alloc_elem(struct bpf_shtab *htab, const void *key, u32 key_size,
						   u32 hash, struct sock *sk, struct bpf_shtab_elem *old)
{
	struct bpf_shtab_elem *elem;

	// The element is counted before the test, so two updates at the limit cannot both slip in. At
	// max_entries 4 with 4 elements, a new key counts 5 and is refused; a replacement also counts
	// 5 but passes, since freeing old brings it back to 4.
	if ((u32)atomic_inc_return(&htab->count) > htab->map.max_entries && !old) {
		atomic_dec(&htab->count);
		return (struct bpf_shtab_elem *)ERR_PTR(-E2BIG);
	}
	elem = (struct bpf_shtab_elem *)bpf_map_kmalloc_node(&htab->map, htab->elem_size, GFP_ATOMIC | __GFP_NOWARN,
							     htab->map.numa_node);
	if (!elem) {
		atomic_dec(&htab->count);
		return (struct bpf_shtab_elem *)ERR_PTR(-ENOMEM);
	}
	memcpy(elem->key, key, key_size);
	elem->sk = sk;
	elem->hash = hash;
	return elem;
}

static int sock_hash_update_common(struct bpf_map *map, void *key, struct sock *sk, u64 flags)
{
	struct bpf_shtab *htab = shtab_of(map);
	struct bpf_shtab_elem *elem, *elem_new;
	struct bpf_shtab_bucket *bucket;
	struct sk_psock_link *link;
	struct sk_psock *psock;
	u32 key_size = map->key_size, hash;
	int ret;

	if (unlikely(flags > BPF_EXIST))
		return -EINVAL;
	link = sk_psock_init_link();
	if (!link)
		return -ENOMEM;
	ret = sock_map_link(map, sk);
	if (ret < 0)
		goto out_free;
	psock = sk_psock_lookup(sk);
	WARN_ON_ONCE(!psock);

	hash = sock_hash_bucket_hash(key, key_size);
	bucket = sock_hash_select_bucket(htab, hash);
	spin_lock_bh(&bucket->lock);
	elem = sock_hash_lookup_elem_raw(&bucket->head, hash, key, key_size);
	if (elem && flags == BPF_NOEXIST) {
		ret = -EEXIST;
		goto out_unlock;
	} else if (!elem && flags == BPF_EXIST) {
		ret = -ENOENT;
		goto out_unlock;
	}
	elem_new = sock_hash_alloc_elem(htab, key, key_size, hash, sk, elem);
	if (IS_ERR(elem_new)) {
		ret = (int)PTR_ERR(elem_new);
		goto out_unlock;
	}
	sock_map_add_link(psock, link, map, elem_new);
	// Readers find the new element before the old one goes.
	hlist_add_head_rcu(&elem_new->node, &bucket->head);
	if (elem) {
		hlist_del_rcu(&elem->node);
		// elem is the link_raw of the old link. Even when the old and the new socket are the same,
		// the two links differ, since each element has its own address.
		sock_map_unref(elem->sk, elem);
		sock_hash_free_elem(htab, elem);
	}
	spin_unlock_bh(&bucket->lock);
	return 0;
out_unlock:
	spin_unlock_bh(&bucket->lock);
	if (psock)
		sk_psock_put(sk, psock);
out_free:
	sk_psock_free_link(link);
	return ret;
}

static long sock_hash_delete_elem(struct bpf_map *map, void *key)
{
	struct bpf_shtab *htab = shtab_of(map);
	u32 key_size = map->key_size, hash = sock_hash_bucket_hash(key, key_size);
	struct bpf_shtab_bucket *bucket = sock_hash_select_bucket(htab, hash);
	struct bpf_shtab_elem *elem;
	long ret = -ENOENT;

	spin_lock_bh(&bucket->lock);
	elem = sock_hash_lookup_elem_raw(&bucket->head, hash, key, key_size);
	if (elem) {
		hlist_del_rcu(&elem->node);
		sock_map_unref(elem->sk, elem);
		sock_hash_free_elem(htab, elem);
		ret = 0;
	}
	spin_unlock_bh(&bucket->lock);
	return ret;
}

// Removes the element of a link only if the key still names that very element.
static void sock_hash_delete_from_link(struct bpf_map *map, struct sock *sk, void *link_raw)
{
	struct bpf_shtab *htab = shtab_of(map);
	auto *elem = (struct bpf_shtab_elem *)link_raw;
	// elem may already have been removed by a delete, but its memory is still readable, because
	// the callers hold the RCU read lock and elements are freed through call_rcu. The hash does
	// not change after allocation, so it can be read before the lock is taken.
	struct bpf_shtab_bucket *bucket = sock_hash_select_bucket(htab, elem->hash);

	spin_lock_bh(&bucket->lock);
	// The address must match as well as the key: an update may have put a new element under the
	// same key, perhaps for another socket, and that one must stay.
	struct bpf_shtab_elem *probe = sock_hash_lookup_elem_raw(&bucket->head, elem->hash, elem->key, map->key_size);
	if (probe && probe == elem) {
		hlist_del_rcu(&elem->node);
		sock_map_unref(elem->sk, elem);
		sock_hash_free_elem(htab, elem);
	}
	spin_unlock_bh(&bucket->lock);
	(void)sk;
}

static int sock_hash_get_next_key(struct bpf_map *map, void *key, void *key_next)
{
	struct bpf_shtab *htab = shtab_of(map);
	struct bpf_shtab_elem *elem, *elem_next;
	u32 key_size = map->key_size, hash;
	struct hlist_node *node;
	u32 i = 0;

	// A key that is gone restarts the walk at bucket 0, so a caller that deletes while it walks
	// may see keys again.
	if (key) {
		hash = sock_hash_bucket_hash(key, key_size);
		elem = sock_hash_lookup_elem_raw(&sock_hash_select_bucket(htab, hash)->head, hash, key, key_size);
		if (elem) {
			node = READ_ONCE(elem->node.next);
			elem_next = hlist_entry_safe(node, struct bpf_shtab_elem, node);
			if (elem_next) {
				memcpy(key_next, elem_next->key, key_size);
				return 0;
			}
			// The chain is done, so the walk goes on with the next bucket: from bucket 5 of 8 to
			// 6, then 7, then -ENOENT if both are empty.
			i = (hash & (htab->buckets_num - 1)) + 1;
		}
	}
	for (; i < htab->buckets_num; i++) {
		node = READ_ONCE(htab->buckets[i].head.first);
		elem_next = hlist_entry_safe(node, struct bpf_shtab_elem, node);
		if (elem_next) {
			memcpy(key_next, elem_next->key, key_size);
			return 0;
		}
	}
	return -ENOENT;
}

static struct bpf_map *sock_hash_alloc(union bpf_attr *attr)
{
	if (attr->max_entries == 0 || attr->key_size == 0 || (attr->value_size != 4 && attr->value_size != 8) ||
	    (attr->map_flags & ~SOCK_CREATE_FLAG_MASK))
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	if (attr->key_size > SOCK_HASH_KEY_MAX)
		return (struct bpf_map *)ERR_PTR(-E2BIG);

	auto *htab = (struct bpf_shtab *)bpf_map_area_alloc(sizeof(struct bpf_shtab), NUMA_NO_NODE);
	if (!htab)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&htab->map, attr);

	// Counted in 64 bits: a power of two past 2^31 must not wrap to 0.
	u64 buckets = 1;
	while (buckets < htab->map.max_entries)
		buckets <<= 1;
	// The largest count that passes is 2^29, since 2^30 is 0x40000000. So a max_entries above
	// 536870912 fails with -EINVAL.
	if (buckets > 0x3fffffffULL) {
		bpf_map_area_free(htab);
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	}
	htab->buckets_num = (u32)buckets;
	// Rounded up to a multiple of 8, so on a 64-bit machine an element with a 5-byte key takes the
	// same room as one with an 8-byte key.
	htab->elem_size = (u32)((sizeof(struct bpf_shtab_elem) + htab->map.key_size + 7) & ~7UL);
	htab->buckets = (struct bpf_shtab_bucket *)bpf_map_area_alloc(
		(u64)htab->buckets_num * sizeof(struct bpf_shtab_bucket), htab->map.numa_node);
	if (!htab->buckets) {
		bpf_map_area_free(htab);
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	}
	for (u32 i = 0; i < htab->buckets_num; i++) {
		INIT_HLIST_HEAD(&htab->buckets[i].head);
		spin_lock_init(&htab->buckets[i].lock);
	}
	return &htab->map;
}

static void sock_hash_free(struct bpf_map *map)
{
	struct bpf_shtab *htab = shtab_of(map);

	synchronize_rcu();
	for (u32 i = 0; i < htab->buckets_num; i++) {
		struct bpf_shtab_bucket *bucket = &htab->buckets[i];
		struct hlist_head unlink_list;
		struct bpf_shtab_elem *elem;
		struct hlist_node *node;

		INIT_HLIST_HEAD(&unlink_list);
		// Each socket is held so the list can leave the lock.
		spin_lock_bh(&bucket->lock);
		hlist_for_each_entry(elem, &bucket->head, node)
			sock_hold(elem->sk);
		// After the move a leaving socket finds the bucket empty in sock_hash_delete_from_link and
		// leaves the unref to the loop below.
		hlist_move_list(&bucket->head, &unlink_list);
		spin_unlock_bh(&bucket->lock);

		hlist_for_each_entry_safe(elem, node, &unlink_list, node) {
			struct sock *sk = elem->sk;
			hlist_del(&elem->node);
			lock_sock(sk);
			rcu_read_lock();
			sock_map_unref(sk, elem);
			rcu_read_unlock();
			release_sock(sk);
			sock_put(sk);
			sock_hash_free_elem(htab, elem);
		}
		cond_resched();
	}
	synchronize_rcu();
	bpf_map_area_free(htab->buckets);
	bpf_map_area_free(htab);
}

static u64 sock_hash_mem_usage(const struct bpf_map *map)
{
	const struct bpf_shtab *htab = container_of(map, struct bpf_shtab, map);
	// Counts the elements in use and not the limit, so the figure moves with the map's contents.
	return sizeof(*htab) + (u64)htab->buckets_num * sizeof(struct bpf_shtab_bucket) +
	       (u64)(u32)atomic_read(&htab->count) * htab->elem_size;
}

// ---- Updates from programs and from bpf() ----

static int sock_map_update_any(struct bpf_map *map, void *key, struct sock *sk, u64 flags)
{
	if (map->map_type == BPF_MAP_TYPE_SOCKMAP)
		return sock_map_update_common(map, *(u32 *)key, sk, flags);
	return sock_hash_update_common(map, key, sk, flags);
}

static long sock_map_update_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	auto *sk = (struct sock *)value;
	int ret;

	if (unlikely(!sk || !sk_fullsock(sk)))
		return -EINVAL;
	if (unlikely(!sock_map_sk_is_suitable(sk)))
		return -EOPNOTSUPP;
	// The caller may not be able to sleep, so only the spinlock half of the socket lock is taken
	// here, where the system call uses lock_sock.
	bh_lock_sock(sk);
	if (!sock_map_sk_state_allowed(sk))
		ret = -EOPNOTSUPP;
	else
		ret = sock_map_update_any(map, key, sk, flags);
	bh_unlock_sock(sk);
	return ret;
}

int sock_map_update_elem_sys(struct bpf_map *map, void *key, void *value, u64 flags)
{
	struct socket *sock;
	struct sock *sk;
	int ret;
	u64 ufd;

	if (map->value_size == sizeof(u64))
		memcpy(&ufd, value, sizeof(ufd));
	else
		ufd = *(u32 *)value;
	// Keeps the cast to int from giving a negative number: a 4-byte value of -1 reads as
	// 0xffffffff and stops here.
	if (ufd > 0x7fffffffULL)
		return -EINVAL;
	sock = sockfd_lookup((int)ufd, &ret);
	if (!sock)
		return ret;
	sk = sock->sk;
	if (!sk) {
		ret = -EINVAL;
		goto out;
	}
	if (!sock_map_sk_is_suitable(sk)) {
		ret = -EOPNOTSUPP;
		goto out;
	}
	// lock_sock may sleep and so comes before the read section, which covers the psock lookups of
	// the update.
	lock_sock(sk);
	rcu_read_lock();
	if (!sock_map_sk_state_allowed(sk))
		ret = -EOPNOTSUPP;
	else
		ret = sock_map_update_any(map, key, sk, flags);
	rcu_read_unlock();
	release_sock(sk);
out:
	sockfd_put(sock);
	return ret;
}

// These are the events at which a TCP socket becomes established or starts to listen, the two
// states that sock_map_sk_state_allowed accepts. The program's update call tests the event in
// place of the state.
static bool sock_map_op_okay(const struct bpf_sock_ops_kern *ops)
{
	return ops->op == SOCK_OPS_ACTIVE_ESTABLISHED || ops->op == SOCK_OPS_PASSIVE_ESTABLISHED ||
	       ops->op == SOCK_OPS_TCP_LISTEN;
}

// Serves both map types, since sock_map_update_any looks at the type itself. The casts extend the
// sign: -22 comes back to the program as 0xffffffffffffffea and not as a positive 32-bit value.
static u64 bpf_sock_map_update_call(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	auto *sops = (struct bpf_sock_ops_kern *)(unsigned long)r1;
	auto *map = (struct bpf_map *)(unsigned long)r2;

	if (likely(sock_map_sk_is_suitable(sops->sk) && sock_map_op_okay(sops)))
		return (u64)(s64)sock_map_update_any(map, (void *)(unsigned long)r3, sops->sk, r4);
	return (u64)(s64)-EOPNOTSUPP;
}

// ---- Redirects ----

u64 bpf_sk_redirect_map(struct sk_buff *skb, struct bpf_map *map, u32 key, u64 flags)
{
	// BPF_F_INGRESS is the one flag accepted. A refusal is SK_DROP and not an error code, because
	// a program may return the value directly as its verdict.
	if (unlikely(flags & ~BPF_F_INGRESS))
		return SK_DROP;
	struct sock *sk = __sock_map_lookup_elem(map, key);
	if (unlikely(!sk || !sock_map_redirect_allowed(sk)))
		return SK_DROP;
	// Records the target in the buffer; nothing is sent here, and no reference on sk is taken by
	// this function.
	skb_bpf_set_redir(skb, sk, flags & BPF_F_INGRESS);
	return SK_PASS;
}

u64 bpf_sk_redirect_hash(struct sk_buff *skb, struct bpf_map *map, void *key, u64 flags)
{
	if (unlikely(flags & ~BPF_F_INGRESS))
		return SK_DROP;
	struct sock *sk = __sock_hash_lookup_elem(map, key);
	if (unlikely(!sk || !sock_map_redirect_allowed(sk)))
		return SK_DROP;
	skb_bpf_set_redir(skb, sk, flags & BPF_F_INGRESS);
	return SK_PASS;
}

// Messages leave only through TCP: egress to anything else drops.
static u64 msg_redirect_to(struct sk_msg *msg, struct sock *sk, u64 flags)
{
	if (unlikely(!sk || !sock_map_redirect_allowed(sk)))
		return SK_DROP;
	if (!(flags & BPF_F_INGRESS) && !sk_is_tcp_sock(sk))
		return SK_DROP;
	msg->flags = (u32)flags;
	msg->sk_redir = sk;
	return SK_PASS;
}

u64 bpf_msg_redirect_map(struct sk_msg *msg, struct bpf_map *map, u32 key, u64 flags)
{
	if (unlikely(flags & ~BPF_F_INGRESS))
		return SK_DROP;
	return msg_redirect_to(msg, __sock_map_lookup_elem(map, key), flags);
}

u64 bpf_msg_redirect_hash(struct sk_msg *msg, struct bpf_map *map, void *key, u64 flags)
{
	if (unlikely(flags & ~BPF_F_INGRESS))
		return SK_DROP;
	return msg_redirect_to(msg, __sock_hash_lookup_elem(map, key), flags);
}

static u64 sk_redirect_map_call(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	return bpf_sk_redirect_map((struct sk_buff *)(unsigned long)r1, (struct bpf_map *)(unsigned long)r2, (u32)r3, r4);
}
static u64 sk_redirect_hash_call(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	return bpf_sk_redirect_hash((struct sk_buff *)(unsigned long)r1, (struct bpf_map *)(unsigned long)r2,
				    (void *)(unsigned long)r3, r4);
}
static u64 msg_redirect_map_call(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	return bpf_msg_redirect_map((struct sk_msg *)(unsigned long)r1, (struct bpf_map *)(unsigned long)r2, (u32)r3, r4);
}
static u64 msg_redirect_hash_call(u64 r1, u64 r2, u64 r3, u64 r4, u64)
{
	return bpf_msg_redirect_hash((struct sk_msg *)(unsigned long)r1, (struct bpf_map *)(unsigned long)r2,
				     (void *)(unsigned long)r3, r4);
}

// The prototypes differ in the third argument: an array redirect takes the index by value, while
// updates and hash redirects take a pointer to a key.
#define SOCK_MAP_PROTO(name, fn, pkt, a3)                                                                    \
	const struct bpf_func_proto name = {                                                                   \
		.func = fn, .pkt_access = pkt, .might_sleep = false, .ret_type = RET_INTEGER,                   \
		.arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_CONST_MAP_PTR, .arg3_type = (a3),                 \
		.arg4_type = ARG_ANYTHING, .arg5_type = 0, .arg1_btf_id = nullptr, .arg2_btf_id = nullptr,      \
		.arg3_btf_id = nullptr, .arg4_btf_id = nullptr, .arg5_btf_id = nullptr, .ret_btf_id = nullptr, \
		.allowed = nullptr,                                                                             \
	}

SOCK_MAP_PROTO(bpf_sock_map_update_proto, bpf_sock_map_update_call, true, ARG_PTR_TO_MAP_KEY);
SOCK_MAP_PROTO(bpf_sock_hash_update_proto, bpf_sock_map_update_call, true, ARG_PTR_TO_MAP_KEY);
SOCK_MAP_PROTO(bpf_sk_redirect_map_proto, sk_redirect_map_call, false, ARG_ANYTHING);
SOCK_MAP_PROTO(bpf_sk_redirect_hash_proto, sk_redirect_hash_call, false, ARG_PTR_TO_MAP_KEY);
SOCK_MAP_PROTO(bpf_msg_redirect_map_proto, msg_redirect_map_call, false, ARG_ANYTHING);
SOCK_MAP_PROTO(bpf_msg_redirect_hash_proto, msg_redirect_hash_call, false, ARG_PTR_TO_MAP_KEY);

// ---- Sockets leaving ----

static void sock_map_unlink(struct sock *sk, struct sk_psock_link *link)
{
	switch (link->map->map_type) {
	case BPF_MAP_TYPE_SOCKMAP:
		// Passing sk makes the delete a conditional one: the slot may have been given to another
		// socket since the link was popped.
		__sock_map_delete(stab_of(link->map), sk, (struct sock **)link->link_raw);
		break;
	case BPF_MAP_TYPE_SOCKHASH:
		sock_hash_delete_from_link(link->map, sk, link->link_raw);
		break;
	default:
		break;
	}
}

static void sock_map_remove_links(struct sock *sk, struct sk_psock *psock)
{
	struct sk_psock_link *link;

	// Popped one at a time, because a map's lock is taken outside link_lock and so cannot be taken
	// while the list is locked. A popped link belongs to this loop, which frees it even if someone
	// else has emptied the slot.
	while ((link = sk_psock_link_pop(psock))) {
		sock_map_unlink(sk, link);
		sk_psock_free_link(link);
	}
}

void sock_map_unhash(struct sock *sk)
{
	void (*saved_unhash)(struct sock *sk);
	struct sk_psock *psock;

	rcu_read_lock();
	psock = sk_psock_lookup(sk);
	if (unlikely(!psock)) {
		rcu_read_unlock();
		saved_unhash = READ_ONCE(sk->skc_prot)->unhash;
	} else {
		// Copied before the links go: they may hold the last references, and the psock is not to
		// be read after that.
		saved_unhash = psock->saved_unhash;
		sock_map_remove_links(sk, psock);
		rcu_read_unlock();
	}
	// Our own operation as the saved one would recurse for ever.
	if (WARN_ON_ONCE(saved_unhash == sock_map_unhash))
		return;
	if (saved_unhash)
		saved_unhash(sk);
}

void sock_map_destroy(struct sock *sk)
{
	void (*saved_destroy)(struct sock *sk);
	struct sk_psock *psock;

	rcu_read_lock();
	// Unlike unhash, this takes a reference first, since sk_psock_stop below works on the psock
	// after the links and the read section are gone.
	psock = sk_psock_get(sk);
	if (unlikely(!psock)) {
		rcu_read_unlock();
		saved_destroy = READ_ONCE(sk->skc_prot)->destroy;
	} else {
		saved_destroy = psock->saved_destroy;
		sock_map_remove_links(sk, psock);
		rcu_read_unlock();
		sk_psock_stop(psock);
		sk_psock_put(sk, psock);
	}
	if (WARN_ON_ONCE(saved_destroy == sock_map_destroy))
		return;
	if (saved_destroy)
		saved_destroy(sk);
}

void sock_map_close(struct sock *sk, long timeout)
{
	void (*saved_close)(struct sock *sk, long timeout);
	struct sk_psock *psock;

	lock_sock(sk);
	rcu_read_lock();
	psock = sk_psock_lookup(sk);
	if (likely(psock)) {
		saved_close = psock->saved_close;
		sock_map_remove_links(sk, psock);
		// The links may have held the last references; then this gives null and there is nothing
		// left to stop.
		psock = sk_psock_get(sk);
	} else {
		saved_close = READ_ONCE(sk->skc_prot)->close;
	}
	rcu_read_unlock();
	if (psock) {
		sk_psock_stop(psock);
		release_sock(sk);
		// Waits for a running work item, so it comes after release_sock: an item that wants the
		// socket lock could otherwise never finish.
		cancel_delayed_work_sync(&psock->work);
		sk_psock_put(sk, psock);
	} else {
		release_sock(sk);
	}
	// Leaking the socket beats recursing into ourselves.
	if (WARN_ON_ONCE(saved_close == sock_map_close))
		return;
	saved_close(sk, timeout);
}

// ---- Iterators ----

// The iterator program's context: each field an 8-byte slot.
struct bpf_iter__sockmap {
	u64 meta;
	u64 map;
	// At offset 16, with sk at 24: sock_map_iter_reg names both by number, so a change of order
	// here must be made there too.
	u64 key;
	u64 sk;
};

static int sock_map_iter_show(struct seq_file *seq, struct bpf_map *map, void *key, struct sock *sk, bool final)
{
	struct bpf_iter_meta meta = {};
	struct bpf_iter__sockmap ctx = {};
	struct bpf_prog *prog;

	meta.seq = seq;
	prog = bpf_iter_get_info(&meta, final);
	if (!prog)
		return 0;
	ctx.meta = (u64)(unsigned long)&meta;
	ctx.map = (u64)(unsigned long)map;
	ctx.key = (u64)(unsigned long)key;
	ctx.sk = (u64)(unsigned long)sk;
	return bpf_iter_run_prog(prog, &ctx);
}

struct sock_map_seq_info {
	// Must stay the first field: sock_map_init_seq_private writes the map through a pointer to the
	// start of the record.
	struct bpf_map *map;
	struct sock *sk;
	u32 index;
};

static void *sock_map_seq_lookup_elem(struct sock_map_seq_info *info)
{
	if (unlikely(info->index >= info->map->max_entries))
		return nullptr;
	info->sk = __sock_map_lookup_elem(info->map, info->index);
	// Empty slots are visited too: the program sees a null socket.
	return info;
}

static void *sock_map_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *info = (struct sock_map_seq_info *)seq->private_;

	// The position only marks that the walk has begun. index says where it is and survives a stop,
	// so the next start resumes at the same slot.
	if (*pos == 0)
		++*pos;
	rcu_read_lock();
	return sock_map_seq_lookup_elem(info);
}

static void *sock_map_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	auto *info = (struct sock_map_seq_info *)seq->private_;

	++*pos;
	++info->index;
	return sock_map_seq_lookup_elem(info);
}

static int sock_map_seq_show(struct seq_file *seq, void *v)
{
	auto *info = (struct sock_map_seq_info *)seq->private_;
	return sock_map_iter_show(seq, info->map, &info->index, info->sk, false);
}

static void sock_map_seq_stop(struct seq_file *seq, void *v)
{
	auto *info = (struct sock_map_seq_info *)seq->private_;

	// v is null when the walk has run out; then the program runs once more, with a null key and
	// socket. A stop in mid-walk skips this.
	if (!v)
		(void)sock_map_iter_show(seq, info->map, nullptr, nullptr, true);
	rcu_read_unlock();
}

// Both iterators' records begin with the map, on which they hold a user reference.
static int sock_map_init_seq_private(void *priv_data, struct bpf_iter_aux_info *aux)
{
	bpf_map_inc_with_uref(aux->map);
	*(struct bpf_map **)priv_data = aux->map;
	return 0;
}

static void sock_map_fini_seq_private(void *priv_data) { bpf_map_put_with_uref(*(struct bpf_map **)priv_data); }

static const struct seq_operations sock_map_seq_ops = {
	.start = sock_map_seq_start,
	.stop = sock_map_seq_stop,
	.next = sock_map_seq_next,
	.show = sock_map_seq_show,
};

static const struct bpf_iter_seq_info sock_map_iter_seq_info = {
	.seq_ops = &sock_map_seq_ops,
	.init_seq_private = sock_map_init_seq_private,
	.fini_seq_private = sock_map_fini_seq_private,
	.seq_priv_size = sizeof(struct sock_map_seq_info),
};

struct sock_hash_seq_info {
	struct bpf_map *map;
	u32 bucket_id;
};

static struct bpf_shtab_elem *sock_hash_seq_find_next(struct sock_hash_seq_info *info,
						      struct bpf_shtab_elem *prev_elem)
{
	const struct bpf_shtab *htab = shtab_of(info->map);
	struct hlist_node *node;
	struct bpf_shtab_elem *elem;

	// Within a bucket the walk goes on from the previous element.
	if (prev_elem) {
		node = READ_ONCE(prev_elem->node.next);
		elem = hlist_entry_safe(node, struct bpf_shtab_elem, node);
		if (elem)
			return elem;
		info->bucket_id++;
	}
	// bucket_id lives in the record, so after a stop the walk takes up at the head of the bucket
	// it was in. Chains can be followed without a lock because RCU is held from start to stop.
	for (; info->bucket_id < htab->buckets_num; info->bucket_id++) {
		node = READ_ONCE(htab->buckets[info->bucket_id].head.first);
		elem = hlist_entry_safe(node, struct bpf_shtab_elem, node);
		if (elem)
			return elem;
	}
	return nullptr;
}

static void *sock_hash_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *info = (struct sock_hash_seq_info *)seq->private_;

	rcu_read_lock();
	struct bpf_shtab_elem *elem = sock_hash_seq_find_next(info, nullptr);
	if (elem && *pos == 0)
		++*pos;
	return elem;
}

static void *sock_hash_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	return sock_hash_seq_find_next((struct sock_hash_seq_info *)seq->private_, (struct bpf_shtab_elem *)v);
}

static int sock_hash_seq_show(struct seq_file *seq, void *v)
{
	auto *info = (struct sock_hash_seq_info *)seq->private_;
	auto *elem = (struct bpf_shtab_elem *)v;
	return sock_map_iter_show(seq, info->map, elem->key, elem->sk, false);
}

static void sock_hash_seq_stop(struct seq_file *seq, void *v)
{
	auto *info = (struct sock_hash_seq_info *)seq->private_;

	if (!v)
		(void)sock_map_iter_show(seq, info->map, nullptr, nullptr, true);
	rcu_read_unlock();
}

static const struct seq_operations sock_hash_seq_ops = {
	.start = sock_hash_seq_start,
	.stop = sock_hash_seq_stop,
	.next = sock_hash_seq_next,
	.show = sock_hash_seq_show,
};

static const struct bpf_iter_seq_info sock_hash_iter_seq_info = {
	.seq_ops = &sock_hash_seq_ops,
	.init_seq_private = sock_map_init_seq_private,
	.fini_seq_private = sock_map_fini_seq_private,
	.seq_priv_size = sizeof(struct sock_hash_seq_info),
};

static int sock_map_iter_check(const struct bpf_map *map, const struct bpf_prog *prog)
{
	if (map->map_type != BPF_MAP_TYPE_SOCKMAP && map->map_type != BPF_MAP_TYPE_SOCKHASH)
		return -EINVAL;
	// The program reads the key as a buffer, and max_rdonly_access is how far into it the program
	// may reach. With a 4-byte key, a program that reads 8 bytes is refused with -EACCES.
	return prog->aux->max_rdonly_access > map->key_size ? -EACCES : 0;
}

static int sock_map_iter_attach_target(struct bpf_prog *prog, union bpf_iter_link_info *linfo,
				       struct bpf_iter_aux_info *aux)
{
	return bpf_iter_take_map(linfo, aux, prog, sock_map_iter_check);
}

static void sock_map_iter_detach_target(struct bpf_iter_aux_info *aux) { bpf_map_put_with_uref(aux->map); }

// No kernel type information here: the socket argument's type id stays 0.
static struct bpf_iter_reg sock_map_iter_reg = {
	.target = "sockmap",
	.attach_target = sock_map_iter_attach_target,
	.detach_target = sock_map_iter_detach_target,
	.ctx_arg_info_size = 2,
	.ctx_arg_info = {{16, (u32)PTR_TO_BUF | PTR_MAYBE_NULL | MEM_RDONLY, 0}, {24, (u32)PTR_TO_BTF_ID | PTR_MAYBE_NULL, 0}},
};

int __init bpf_sockmap_iter_init(void) { return bpf_iter_reg_target(&sock_map_iter_reg); }
late_initcall(bpf_sockmap_iter_init);

// ---- The map types ----

static int sock_map_check_no_btf(const struct bpf_map *, const struct btf *, const struct btf_type *,
				 const struct btf_type *)
{
	return -ENOTSUPP;
}

static int sock_map_btf_id;
static int sock_hash_btf_id;

// The two lookups differ: a program gets the socket itself, while the bpf() call gets its cookie.
const struct bpf_map_ops sock_map_ops = {
	.map_alloc = sock_map_alloc,
	.map_free = sock_map_free,
	.map_get_next_key = sock_map_get_next_key,
	.map_release_uref = sock_map_release_progs,
	.map_lookup_elem_sys_only = sock_map_lookup_sys,
	.map_lookup_elem = sock_map_lookup,
	.map_update_elem = sock_map_update_elem,
	.map_delete_elem = sock_map_delete_elem,
	.map_check_btf = sock_map_check_no_btf,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = sock_map_mem_usage,
	.map_btf_id = &sock_map_btf_id,
	.iter_seq_info = &sock_map_iter_seq_info,
};

// Shares update, program release and type check with the array; sock_map_update_any tells the two
// apart by map_type.
const struct bpf_map_ops sock_hash_ops = {
	.map_alloc = sock_hash_alloc,
	.map_free = sock_hash_free,
	.map_get_next_key = sock_hash_get_next_key,
	.map_release_uref = sock_map_release_progs,
	.map_lookup_elem_sys_only = sock_hash_lookup_sys,
	.map_lookup_elem = sock_hash_lookup,
	.map_update_elem = sock_map_update_elem,
	.map_delete_elem = sock_hash_delete_elem,
	.map_check_btf = sock_map_check_no_btf,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = sock_hash_mem_usage,
	.map_btf_id = &sock_hash_btf_id,
	.iter_seq_info = &sock_hash_iter_seq_info,
};
