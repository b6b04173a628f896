// IPv4 routing tables as level-compressed binary tries keyed by the
// destination. Writers run under the routing-netlink lock; lookups and
// leaf walks run under RCU alone, so every node and alias is filled
// before the pointer to it is stored, and unlinked ones wait a grace
// period before they are freed.
#include <net/ip_fib.h>
#include <net/nexthop.h>
#include <net/netlink.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rculist.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <zelvo/mm.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/seq_file.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sprintf.h>
#include <zelvo/netdevice.h>

// Keys are IPv4 destinations in host order with bits numbered from the least significant, so a
// real node has pos 0 to 31, and 32, one past the top bit, marks the root record. Suffix lengths
// (fa_slen and the slen fields) count host bits, 32 minus the prefix length: a /24 has 8, a host
// route 0 and the default route 32.
#define KEYLENGTH 32
#define KEY_MAX 0xffffffffu

typedef u32 t_key;

// Indexed by route type. A negative first value ends fib_table_lookup with that error before a
// next hop is tried, and fib_table_flush takes a nonzero one as the sign of a reject route.
// RTN_THROW yields -EAGAIN, the same value as a table without a match.
const struct fib_prop fib_props[RTN_MAX + 1] = {
	[RTN_UNSPEC] = { 0, RT_SCOPE_NOWHERE },
	[RTN_UNICAST] = { 0, RT_SCOPE_UNIVERSE },
	[RTN_LOCAL] = { 0, RT_SCOPE_HOST },
	[RTN_BROADCAST] = { 0, RT_SCOPE_LINK },
	[RTN_ANYCAST] = { 0, RT_SCOPE_LINK },
	[RTN_MULTICAST] = { 0, RT_SCOPE_UNIVERSE },
	[RTN_BLACKHOLE] = { -EINVAL, RT_SCOPE_UNIVERSE },
	[RTN_UNREACHABLE] = { -EHOSTUNREACH, RT_SCOPE_UNIVERSE },
	[RTN_PROHIBIT] = { -EACCES, RT_SCOPE_UNIVERSE },
	[RTN_THROW] = { -EAGAIN, RT_SCOPE_UNIVERSE },
	[RTN_NAT] = { -EINVAL, RT_SCOPE_NOWHERE },
	[RTN_XRESOLVE] = { -EINVAL, RT_SCOPE_NOWHERE },
	[RTN_POLICY_FAILED] = { -EACCES, RT_SCOPE_UNIVERSE },
};

/*
 * The key record shared by leaves and internal nodes; a leaf's alias list
 * head, or an internal node's 2^bits child slots, follow it directly.
 */
struct key_vector {
	// In an internal node the low pos + bits bits are zero; in a leaf this is the full
	// destination.
	t_key key;
	// Number of the lowest bit that takes part in the child index; 0 in leaves.
	unsigned char pos;
	// Width of the child index, giving 2^bits slots; 0 in leaves.
	unsigned char bits;
	// Longest suffix among the aliases below. A lookup does not backtrack into a node whose slen
	// equals its pos, so a value too low hides routes, while one too high only costs extra steps.
	unsigned char slen;
};
static_assert(sizeof(struct key_vector) == 8);

/* The header in front of every key record. */
struct tnode {
	// While a resize is prepared, rcu.next chains the nodes that will be freed together; later the
	// same head is handed to call_rcu.
	struct callback_head rcu;
	// Number of null slots. Together with full_children, the number of slots for which tnode_full
	// holds, it drives the resize decisions; put_child keeps both in step with the slots.
	t_key empty_children;
	t_key full_children;
	// Lets backtracking and the leaf walks climb without a stack.
	struct key_vector *parent;
	struct key_vector kv;
};
static_assert(sizeof(struct tnode) == 28);

// n is a number of slots, not of bits: a node of 2 bits takes 28 + 4 * 4 = 44 bytes.
#define TNODE_SIZE(n) (sizeof(struct tnode) + ((size_t)(n)) * sizeof(struct key_vector *))
#define LEAF_SIZE (sizeof(struct tnode) + sizeof(struct hlist_head))
static_assert(LEAF_SIZE == 32);
// Nodes of up to 9 bits fit one page; larger ones come from the virtual allocator.
static_assert(TNODE_SIZE(1u << 9) <= 4096 && TNODE_SIZE(1u << 10) > 4096);
static_assert(sizeof(struct fib_alias) == 36);

/* The root: a node record of pos 32 with one slot. */
struct trie {
	struct tnode root;
	// Lies right behind root.kv, so tn_slots of the root finds this pointer as slot 0 and the root
	// can be handled like a node.
	struct key_vector *top;
};
static_assert(offsetof(struct trie, top) == offsetof(struct trie, root.kv) + sizeof(struct key_vector));

static struct kmem_cache *fn_alias_kmem;
static struct kmem_cache *trie_leaf_kmem;
// Bytes of freed nodes after which tnode_free_chain waits for a grace period.
unsigned int sysctl_fib_sync_mem = 512 * 1024;
// Node bytes handed to call_rcu since the last such wait. A plain variable will do, as writers are
// serialised by their lock.
static size_t tnode_free_size;

static inline struct key_vector **tn_slots(struct key_vector *kv) { return (struct key_vector **)(kv + 1); }
static inline struct hlist_head *tn_leaf(struct key_vector *kv) { return (struct hlist_head *)(kv + 1); }
static inline struct tnode *tn_info(struct key_vector *kv) { return container_of(kv, struct tnode, kv); }

// The root has bits 0 as well, so IS_LEAF is also true for it; a loop that can climb to the root
// has to test IS_TRIE.
#define IS_TRIE(n) ((n)->pos >= KEYLENGTH)
#define IS_TNODE(n) ((n)->bits)
#define IS_LEAF(n) (!(n)->bits)

static inline struct key_vector *node_parent(struct key_vector *tn) { return READ_ONCE(tn_info(tn)->parent); }
// A null n is accepted because collapse may have no child to pass on. The release store lets a
// reader that climbs to tp see it completely filled.
static inline void node_set_parent(struct key_vector *n, struct key_vector *tp)
{
	if (n)
		__atomic_store_n(&tn_info(n)->parent, tp, __ATOMIC_RELEASE);
}
// Plain store for a node that readers cannot reach yet; a linked node needs node_set_parent.
#define NODE_INIT_PARENT(n, p) (tn_info(n)->parent = (p))

// For writers, whose lock already keeps the slots still.
static inline struct key_vector *get_child(struct key_vector *tn, unsigned long i) { return READ_ONCE(tn_slots(tn)[i]); }
// The acquire pairs with the release stores in put_child and put_child_root, so a reader that sees
// a node also sees its key, slots and parent.
static inline struct key_vector *get_child_rcu(struct key_vector *tn, unsigned long i)
{
	return __atomic_load_n(&tn_slots(tn)[i], __ATOMIC_ACQUIRE);
}

// Clearing bit 0 turns the count 1 of a record with bits 0 into 0, so loops over the children do
// nothing for a leaf or the root.
static inline unsigned long child_length(const struct key_vector *tn) { return (1ul << tn->bits) & ~1ul; }

// The index of a key in a node; the root (pos 32) has only slot 0.
static inline unsigned long get_index(t_key key, const struct key_vector *kv)
{
	unsigned long index = key ^ kv->key;

	// Answered first because shifting a 32-bit value by 32 is undefined.
	if (kv->pos >= KEYLENGTH)
		return 0;
	return index >> kv->pos;
}

// tb_data may point into another table's storage; both tables then use one trie and their aliases
// are told apart by tb_id.
static inline struct trie *table_trie(const struct fib_table *tb) { return (struct trie *)tb->tb_data; }
static inline struct key_vector *trie_root(struct trie *t) { return &t->root.kv; }

static void fib_alias_free_rcu(struct callback_head *head)
{
	kmem_cache_free(fn_alias_kmem, container_of(head, struct fib_alias, rcu));
}

static inline void alias_free_mem_rcu(struct fib_alias *fa) { call_rcu(&fa->rcu, fib_alias_free_rcu); }

// bits is still intact in the dead node and tells where its memory came from: leaves from their
// cache, internal nodes from kzalloc or vzalloc, both of which kvfree accepts.
static void node_free_rcu(struct callback_head *head)
{
	struct tnode *n = container_of(head, struct tnode, rcu);

	if (!n->kv.bits)
		kmem_cache_free(trie_leaf_kmem, n);
	else
		kvfree(n);
}

static inline void node_free(struct key_vector *n) { call_rcu(&tn_info(n)->rcu, node_free_rcu); }

static struct tnode *tnode_alloc(int bits)
{
	size_t size;

	// Above 29 bits the size no longer fits the 32-bit size arithmetic.
	if (bits > 29)
		return nullptr;
	// Both allocators return zeroed memory, so the slots, full_children, parent and rcu.next start
	// out null.
	size = TNODE_SIZE(1ul << bits);
	if (bits <= 9)
		return (struct tnode *)kzalloc(size, GFP_KERNEL);
	return (struct tnode *)vzalloc(size);
}

static inline void empty_child_inc(struct key_vector *n) { tn_info(n)->empty_children++; }
static inline void empty_child_dec(struct key_vector *n) { tn_info(n)->empty_children--; }

// The cache does not zero its memory, so the header is set field by field. fa is linked into the
// leaf at once; a caller that drops the leaf again has to take fa out first, as
// fib_alias_insert_leaf does.
static struct key_vector *leaf_new(t_key key, struct fib_alias *fa)
{
	struct tnode *kv = (struct tnode *)kmem_cache_alloc(trie_leaf_kmem, GFP_KERNEL);
	struct key_vector *l;

	if (!kv)
		return nullptr;
	kv->rcu.next = nullptr;
	kv->rcu.func = nullptr;
	kv->empty_children = 0;
	kv->full_children = 0;
	kv->parent = nullptr;
	l = &kv->kv;
	l->key = key;
	l->pos = 0;
	l->bits = 0;
	l->slen = fa->fa_slen;
	INIT_HLIST_HEAD(tn_leaf(l));
	hlist_add_head(&fa->fa_list, tn_leaf(l));
	return l;
}

static struct key_vector *tnode_new(t_key key, int pos, int bits)
{
	unsigned int shift = pos + bits;
	struct tnode *tnode;
	struct key_vector *tn;

	BUG_ON(!bits || (shift > KEYLENGTH));
	tnode = tnode_alloc(bits);
	if (!tnode)
		return nullptr;
	tnode->empty_children = 1u << bits;
	tn = &tnode->kv;
	// pos + bits of 32 means that no prefix is left, and the shift would be undefined.
	tn->key = (shift < KEYLENGTH) ? (key >> shift) << shift : 0;
	tn->pos = pos;
	tn->bits = bits;
	tn->slen = pos;
	return tn;
}

// A child whose index bits continue right below this node's: no skipped bits.
static inline bool tnode_full(struct key_vector *tn, struct key_vector *n)
{
	// The IS_TNODE test matters when tn->pos is 0, where a leaf's pos + bits of 0 would match too.
	return n && ((n->pos + n->bits) == tn->pos) && IS_TNODE(n);
}

// Stores n, or null, in slot i and brings the counters and slen in line. The parent pointer of n
// is left alone, which lets inflate and halve fill new nodes while the children still belong to
// the old ones.
static void put_child(struct key_vector *tn, unsigned long i, struct key_vector *n)
{
	struct key_vector *chi = get_child(tn, i);
	int isfull, wasfull;

	BUG_ON(i >= child_length(tn) && !IS_TRIE(tn));
	if (!n && chi)
		empty_child_inc(tn);
	if (n && !chi)
		empty_child_dec(tn);

	wasfull = tnode_full(tn, chi);
	isfull = tnode_full(tn, n);
	if (wasfull && !isfull)
		tn_info(tn)->full_children--;
	else if (!wasfull && isfull)
		tn_info(tn)->full_children++;

	// slen is only raised here; lowering it takes a scan of the slots, done by
	// trie_node_recompute_slen.
	if (n && (tn->slen < n->slen))
		tn->slen = n->slen;

	// Stored last and with release, so that a reader who follows the slot finds the child's
	// contents in place.
	__atomic_store_n(&tn_slots(tn)[i], n, __ATOMIC_RELEASE);
}

// The root keeps no counters and its slen never changes, so its slot is written directly.
static inline void put_child_root(struct key_vector *tp, t_key key, struct key_vector *n)
{
	if (IS_TRIE(tp))
		__atomic_store_n(&tn_slots(tp)[0], n, __ATOMIC_RELEASE);
	else
		put_child(tp, get_index(key, tp), n);
}

// Points every child at tn; a child made in this step already names tn, so its own children are fixed in turn.
static void tnode_fix_parents(struct key_vector *tn)
{
	unsigned long i;

	for (i = child_length(tn); i;) {
		struct key_vector *inode = get_child(tn, --i);

		if (!inode)
			continue;
		if (node_parent(inode) == tn)
			tnode_fix_parents(inode);
		else
			node_set_parent(inode, tn);
	}
}

// Starts a chain of nodes to free with tn as its head. The link must be cleared because it may
// still hold nodes chained during an earlier resize.
static inline void tnode_free_init(struct key_vector *tn) { tn_info(tn)->rcu.next = nullptr; }

// Inserts n right behind the head. Nodes chained to the old node are freed when a resize succeeds,
// those chained to the new node when it fails.
static inline void tnode_free_append(struct key_vector *tn, struct key_vector *n)
{
	tn_info(n)->rcu.next = tn_info(tn)->rcu.next;
	tn_info(tn)->rcu.next = &tn_info(n)->rcu;
}

static void tnode_free_chain(struct key_vector *tn)
{
	struct callback_head *head = &tn_info(tn)->rcu;

	while (head) {
		// Read before node_free, since call_rcu takes over the link.
		head = head->next;
		tnode_free_size += TNODE_SIZE(1ul << tn->bits);
		node_free(tn);
		if (head)
			tn = &container_of(head, struct tnode, rcu)->kv;
	}

	// Nodes waiting for their callback still occupy memory. Past the limit the writer sleeps
	// through a grace period, so a long run of resizes cannot pile up too much of it.
	if (tnode_free_size >= READ_ONCE(sysctl_fib_sync_mem)) {
		tnode_free_size = 0;
		synchronize_rcu();
	}
}

static struct key_vector *trie_resize(struct trie *t, struct key_vector *tn);

// Puts tn in the place of oldtnode. tn gets its parent before the slot makes it reachable, and the
// children are redirected before the old nodes are queued for freeing. A reader that still climbs
// through oldtnode finds it intact until the grace period ends. Returns the parent, not tn.
static struct key_vector *tnode_replace(struct trie *t, struct key_vector *oldtnode, struct key_vector *tn)
{
	struct key_vector *tp = node_parent(oldtnode);
	unsigned long i;

	NODE_INIT_PARENT(tn, tp);
	put_child_root(tp, tn->key, tn);
	tnode_fix_parents(tn);
	tnode_free_chain(oldtnode);

	// The children that are full now may meet a resize threshold themselves. trie_resize returns
	// the parent of the node it worked on, which is tn again.
	for (i = child_length(tn); i;) {
		struct key_vector *inode = get_child(tn, --i);

		if (tnode_full(tn, inode))
			tn = trie_resize(t, inode);
	}
	return tp;
}

// Doubles the slots by taking in one more bit from below: pos 8 and bits 2 become pos 7 and bits
// 3, so old slot i covers new slots 2i and 2i + 1. The new nodes are built aside and go live in
// tnode_replace; if an allocation fails, the result is null and the trie is unchanged. pos must be
// above 0, which should_inflate checks.
static struct key_vector *inflate(struct trie *t, struct key_vector *oldtnode)
{
	struct key_vector *tn;
	unsigned long i;
	t_key m;

	tn = tnode_new(oldtnode->key, oldtnode->pos - 1, oldtnode->bits + 1);
	if (!tn)
		return nullptr;
	tnode_free_init(oldtnode);

	for (i = child_length(oldtnode), m = 1u << tn->pos; i;) {
		struct key_vector *inode = get_child(oldtnode, --i);
		struct key_vector *node0, *node1;
		unsigned long j, k;

		if (!inode)
			continue;
		// A leaf, or a node with skipped bits, fits whole into one of the two new slots; its own
		// key holds the bit that decides which.
		if (!tnode_full(oldtnode, inode)) {
			put_child(tn, get_index(inode->key, tn), inode);
			continue;
		}
		// The top index bit of a full child is the very bit tn takes in, so the child is split up
		// and its old record goes together with oldtnode.
		tnode_free_append(oldtnode, inode);

		// Such a child decided nothing but the bit now taken in, so its two children move up a
		// level.
		if (inode->bits == 1) {
			put_child(tn, 2 * i + 1, get_child(inode, 1));
			put_child(tn, 2 * i, get_child(inode, 0));
			continue;
		}

		// Splits the child into two nodes of one bit less; m is the bit taken in and is set in the
		// key of the upper one. A child of 3 bits gives slots 0 to 3 to node0 and 4 to 7 to node1.
		node1 = tnode_new(inode->key | m, inode->pos, inode->bits - 1);
		if (!node1)
			goto nomem;
		node0 = tnode_new(inode->key, inode->pos, inode->bits - 1);
		// Chained to tn before node0 is checked, so that the nomem path frees it as well.
		tnode_free_append(tn, node1);
		if (!node0)
			goto nomem;
		tnode_free_append(tn, node0);

		// k runs down through the upper half while j runs down through the lower one. Two slots
		// per turn come out even because each half has at least 2.
		for (k = child_length(inode), j = k / 2; j;) {
			put_child(node1, --j, get_child(inode, --k));
			put_child(node0, j, get_child(inode, j));
			put_child(node1, --j, get_child(inode, --k));
			put_child(node0, j, get_child(inode, j));
		}

		NODE_INIT_PARENT(node1, tn);
		NODE_INIT_PARENT(node0, tn);
		put_child(tn, 2 * i + 1, node1);
		put_child(tn, 2 * i, node0);
	}
	return tnode_replace(t, oldtnode, tn);
nomem:
	// Only the new nodes go; the old ones are still in the trie.
	tnode_free_chain(tn);
	return nullptr;
}

// Halves the slots by giving up the lowest index bit: pos 8 and bits 3 become pos 9 and bits 2,
// and old slots 2i and 2i + 1 share new slot i. bits must be above 1, as tnode_new does not accept
// a node without index bits. As in inflate, failure returns null and leaves the trie unchanged.
static struct key_vector *halve(struct trie *t, struct key_vector *oldtnode)
{
	struct key_vector *tn;
	unsigned long i;

	tn = tnode_new(oldtnode->key, oldtnode->pos + 1, oldtnode->bits - 1);
	if (!tn)
		return nullptr;
	tnode_free_init(oldtnode);

	for (i = child_length(oldtnode); i;) {
		struct key_vector *node1 = get_child(oldtnode, --i);
		struct key_vector *node0 = get_child(oldtnode, --i);
		struct key_vector *inode;

		// With at most one child in the pair the given-up bit simply becomes a skipped one; two
		// nulls store null.
		if (!node1 || !node0) {
			put_child(tn, i / 2, node1 ? node1 : node0);
			continue;
		}
		// With both present, a one-bit node keeps them apart by the bit given up.
		inode = tnode_new(node0->key, oldtnode->pos, 1);
		if (!inode) {
			tnode_free_chain(tn);
			return nullptr;
		}
		tnode_free_append(tn, inode);
		put_child(inode, 1, node1);
		put_child(inode, 0, node0);
		NODE_INIT_PARENT(inode, tn);
		put_child(tn, i / 2, inode);
	}
	return tnode_replace(t, oldtnode, tn);
}

// Puts the only child of a node, or null if it has none, in the node's place. Returns the parent,
// where trie_rebalance goes on.
static struct key_vector *collapse(struct trie *, struct key_vector *oldtnode)
{
	struct key_vector *n, *tp;
	unsigned long i;

	for (n = nullptr, i = child_length(oldtnode); !n && i;)
		n = get_child(oldtnode, --i);

	tp = node_parent(oldtnode);
	put_child_root(tp, oldtnode->key, n);
	node_set_parent(n, tp);
	node_free(oldtnode);
	return tp;
}

// Sets slen to the longest suffix found below. A prefix with suffix length s has its low s key
// bits clear, so a child can beat the current slen only in a slot whose low index bits are zero;
// the others are skipped.
static unsigned char trie_node_recompute_slen(struct key_vector *tn)
{
	unsigned char slen = tn->pos;
	unsigned long stride, i;
	unsigned char slen_max;

	// Only slot 0 can hold a suffix reaching past this node's own bits, so the scan starts at stride 2.
	slen_max = min_t(unsigned char, tn->pos + tn->bits - 1, tn->slen);
	for (i = 0, stride = 0x2ul; i < child_length(tn); i += stride) {
		struct key_vector *n = get_child(tn, i);

		if (!n || (n->slen <= slen))
			continue;
		// With pos 8, a child of slen 10 in slot 0 widens the stride from 2 to 2 << 2 = 8, because
		// a suffix of 11 needs the low three bits of the slot number clear.
		stride <<= (n->slen - slen);
		slen = n->slen;
		i &= ~(stride - 1);
		// The slots after 0 cannot exceed pos + bits - 1, nor can the result exceed the old slen,
		// so there is nothing more to find.
		if (slen >= slen_max)
			break;
	}
	tn->slen = slen;
	return slen;
}

// Full children count twice, as inflating removes the level they form. Below the top node the sum
// must reach the slot count: 4 slots with 1 empty and 1 full child give 4 - 1 + 1 = 4, just
// enough. The top node needs only 60 percent and so tends to be wider. At pos 0 there is no bit
// left to take in.
static inline bool should_inflate(struct key_vector *tp, struct key_vector *tn)
{
	u64 c = child_length(tn);
	u64 used = c - tn_info(tn)->empty_children + tn_info(tn)->full_children;
	u64 factor = IS_TRIE(tp) ? 30 : 50;

	return used > 1 && tn->pos && (50 * used) >= factor * c;
}

// True when less than a quarter of the slots is used, or 15 percent in the top node: of 16 slots,
// 3 used ones qualify and 4 do not. The distance to the inflate threshold keeps a node from being
// inflated and halved in turn.
static inline bool should_halve(struct key_vector *tp, struct key_vector *tn)
{
	u64 c = child_length(tn);
	u64 used = c - tn_info(tn)->empty_children;
	u64 factor = IS_TRIE(tp) ? 15 : 25;

	return used > 1 && tn->bits > 1 && (100 * used) < factor * c;
}

// A node with one child decides nothing, so the path can skip its bits.
static inline bool should_collapse(struct key_vector *tn)
{
	return child_length(tn) - tn_info(tn)->empty_children < 2;
}

// Upper bound on the inflate or halve rounds in one call.
#define MAX_WORK 10
// Inflates, halves or collapses tn according to its fill and returns its parent. A round replaces
// tn, so the new node is fetched from the parent's slot; cindex stays valid because the parent
// itself is not replaced.
static struct key_vector *trie_resize(struct trie *t, struct key_vector *tn)
{
	struct key_vector *tp = node_parent(tn);
	unsigned long cindex = get_index(tn->key, tp);
	int max_work = MAX_WORK;

	BUG_ON(tn != get_child(tp, cindex));

	while (should_inflate(tp, tn) && max_work) {
		tp = inflate(t, tn);
		// After a failed allocation tn is still the linked node, but tp is null, which is why it
		// is read again below.
		if (!tp)
			break;
		max_work--;
		tn = get_child(tp, cindex);
	}
	tp = node_parent(tn);
	// A node that has just been inflated is not considered for halving.
	if (max_work != MAX_WORK)
		return tp;

	while (should_halve(tp, tn) && max_work) {
		tp = halve(t, tn);
		if (!tp)
			break;
		max_work--;
		tn = get_child(tp, cindex);
	}
	if (should_collapse(tn))
		return collapse(t, tn);
	return node_parent(tn);
}

// Called after a suffix below tn went away or got shorter. Climbs as long as the recomputed slen
// drops and stops at the first node that keeps its value, as nothing changes above it. The root
// ends the loop because its slen equals its pos.
static void node_pull_suffix(struct key_vector *tn, unsigned char slen)
{
	unsigned char node_slen = tn->slen;

	while ((node_slen > tn->pos) && (node_slen > slen)) {
		slen = trie_node_recompute_slen(tn);
		if (node_slen == slen)
			break;
		tn = node_parent(tn);
		node_slen = tn->slen;
	}
}

// Raises slen on the way up until a node already covers it. The root's 32 is the longest suffix
// there is, so the climb cannot pass it.
static void node_push_suffix(struct key_vector *tn, unsigned char slen)
{
	while (tn->slen < slen) {
		tn->slen = slen;
		tn = node_parent(tn);
	}
}

// The leaf of exactly that key, or null; *tp gets the last internal node passed (or the root).
static struct key_vector *fib_find_node(struct trie *t, struct key_vector **tp, u32 key)
{
	struct key_vector *pn, *n = trie_root(t);
	unsigned long index = 0;

	do {
		pn = n;
		n = get_child_rcu(n, index);
		if (!n)
			break;
		index = get_index(key, n);
		// A bit above the node's range differs, or for a leaf, with 2^0 = 1, any bit at all. A
		// mismatch in skipped bits thus shows at the first node after the skip, and *tp then names
		// the node whose slot a new leaf for this key belongs to.
		if (index >= (1ul << n->bits)) {
			n = nullptr;
			break;
		}
	} while (IS_TNODE(n));
	*tp = pn;
	return n;
}

// Relies on the list order: fa_slen ascending, then tb_id descending, dscp descending and
// fib_priority ascending. With find_first it returns the first alias of that suffix and table,
// otherwise an exact match or the alias before which a new one belongs, so callers must compare
// dscp and priority themselves. Null means that no alias marks the spot, not that the list is
// empty.
static struct fib_alias *fib_find_alias(struct hlist_head *fah, u8 slen, u8 dscp, u32 prio, u32 tb_id, bool find_first)
{
	struct fib_alias *fa;

	if (!fah)
		return nullptr;
	hlist_for_each_entry(fa, fah, fa_list) {
		if (fa->fa_slen < slen)
			continue;
		if (fa->fa_slen != slen)
			break;
		if (fa->tb_id > tb_id)
			continue;
		if (fa->tb_id != tb_id)
			break;
		if (find_first)
			return fa;
		if (fa->fa_dscp > dscp)
			continue;
		// With priorities 10 and 20 in the list, a prio of 15 returns the alias with 20.
		if (fa->fa_info->fib_priority >= prio || fa->fa_dscp < dscp)
			return fa;
	}
	return nullptr;
}

static struct fib_alias *fib_alias_next(struct fib_alias *fa)
{
	return hlist_entry_safe(READ_ONCE(fa->fa_list.next), struct fib_alias, fa_list);
}

// Listeners hear only of the first alias for a suffix and table, so fib_table_insert asks this
// before it calls them.
static bool fib_alias_is_first(struct key_vector *l, struct fib_alias *fa)
{
	struct fib_alias *first = fib_find_alias(tn_leaf(l), fa->fa_slen, 0, 0, fa->tb_id, true);

	return first == fa;
}

// Goes from tn up to the top node, because a change of fill or fullness in one node can bring its
// parent over a threshold too.
static void trie_rebalance(struct trie *t, struct key_vector *tn)
{
	while (!IS_TRIE(tn))
		tn = trie_resize(t, tn);
}

// Links a new leaf for a key that has none; tp comes from fib_find_node. If the slot already holds
// a node, a one-bit node is put in between first. A failed allocation leaves the trie as it was.
static int fib_alias_insert_leaf(struct trie *t, struct key_vector *tp, struct fib_alias *new_fa, t_key key)
{
	struct key_vector *n, *l;

	l = leaf_new(key, new_fa);
	if (!l)
		goto noleaf;

	n = get_child(tp, get_index(key, tp));
	if (n) {
		struct key_vector *tn;

		// The highest bit in which the two keys differ becomes the new node's index bit.
		tn = tnode_new(key, 31 - __builtin_clz(key ^ n->key), 1);
		if (!tn)
			goto notnode;
		NODE_INIT_PARENT(tn, tp);
		put_child(tn, get_index(key, tn) ^ 1, n);
		put_child_root(tp, key, tn);
		node_set_parent(n, tn);
		tp = tn;
	}

	// Done before the leaf is linked, so that no lookup passes it over because of a slen too low
	// on the path.
	node_push_suffix(tp, new_fa->fa_slen);
	NODE_INIT_PARENT(l, tp);
	put_child_root(tp, key, l);
	trie_rebalance(t, tp);
	return 0;
notnode:
	// The alias came back out of the leaf: the caller frees it.
	hlist_del(&new_fa->fa_list);
	// The leaf was never linked into the trie, so it needs no grace period.
	kmem_cache_free(trie_leaf_kmem, tn_info(l));
noleaf:
	return -ENOMEM;
}

// Adds new_fa to leaf l, or creates the leaf when l is null. fa, if given, is the alias to insert
// before.
static int fib_alias_insert(struct trie *t, struct key_vector *tp, struct key_vector *l, struct fib_alias *new_fa,
			    struct fib_alias *fa, t_key key)
{
	if (!l)
		return fib_alias_insert_leaf(t, tp, new_fa, key);

	if (fa) {
		hlist_add_before_rcu(&new_fa->fa_list, &fa->fa_list);
	} else {
		struct fib_alias *last;

		// Without a given position, new_fa goes behind the last alias that may precede it: one
		// with a shorter suffix, or with the same suffix and a tb_id not below its own. Aliases
		// equal in both keep their order of insertion, which fib_table_split_local relies on when
		// it copies them one by one.
		hlist_for_each_entry(last, tn_leaf(l), fa_list) {
			if (new_fa->fa_slen < last->fa_slen)
				break;
			if ((new_fa->fa_slen == last->fa_slen) && (new_fa->tb_id > last->tb_id))
				break;
			fa = last;
		}
		if (fa)
			hlist_add_behind_rcu(&new_fa->fa_list, &fa->fa_list);
		else
			hlist_add_head_rcu(&new_fa->fa_list, tn_leaf(l));
	}

	// The list is sorted by suffix, so a longer one than the leaf had means new_fa is now last,
	// and the nodes above must learn of it.
	if (l->slen < new_fa->fa_slen) {
		l->slen = new_fa->fa_slen;
		node_push_suffix(tp, new_fa->fa_slen);
	}
	return 0;
}

static int call_fib_entry_notifiers(struct net_namespace *net, enum fib_event_type event_type, u32 dst, int dst_len,
				    struct fib_alias *fa, struct netlink_ext_ack *extack)
{
	struct fib_entry_notifier_info info = {
		.info = { .family = AF_INET, .extack = extack },
		.dst = dst,
		.dst_len = dst_len,
		.fi = fa->fa_info,
		.dscp = fa->fa_dscp,
		.type = fa->fa_type,
		.tb_id = fa->tb_id,
	};

	return call_fib4_notifiers(net, event_type, &info.info);
}

// Unlinks old; if that empties the leaf, the leaf goes as well and the nodes above are resized.
// old still belongs to the caller, who frees it after a grace period.
static void fib_alias_remove(struct trie *t, struct key_vector *tp, struct key_vector *l, struct fib_alias *old)
{
	// pprev points to the previous alias's next field, or to the list head if old came first, in
	// which case fa is not a real alias. fa is therefore read only when the list is not empty and
	// old was its last entry.
	struct hlist_node **pprev = old->fa_list.pprev;
	struct fib_alias *fa = hlist_entry(pprev, struct fib_alias, fa_list.next);

	hlist_del_rcu(&old->fa_list);

	if (hlist_empty(tn_leaf(l))) {
		if (tp->slen == l->slen)
			node_pull_suffix(tp, tp->pos);
		put_child_root(tp, l->key, nullptr);
		node_free(l);
		trie_rebalance(t, tp);
		return;
	}

	// The removed alias was the last one: the leaf's longest suffix is now the new last one's.
	if (*pprev)
		return;
	l->slen = fa->fa_slen;
	node_pull_suffix(tp, fa->fa_slen);
}

// Must run while the alias is still linked, since it looks at the neighbours. Listeners are told
// nothing unless the alias is the first for its suffix and table; then they get the next such
// alias as a replacement, or a deletion if there is none.
static void fib_alias_notify_removal(struct net_namespace *net, u32 key, struct hlist_head *fah,
				    struct fib_alias *fa_to_delete, struct netlink_ext_ack *extack)
{
	struct fib_alias *fa_next, *fa_to_notify;
	u32 tb_id = fa_to_delete->tb_id;
	u8 slen = fa_to_delete->fa_slen;
	enum fib_event_type fib_event;

	if (fib_find_alias(fah, slen, 0, 0, tb_id, true) != fa_to_delete)
		return;

	fa_next = fib_alias_next(fa_to_delete);
	if (fa_next && fa_next->fa_slen == slen && fa_next->tb_id == tb_id) {
		fib_event = FIB_EVENT_ENTRY_REPLACE;
		fa_to_notify = fa_next;
	} else {
		fib_event = FIB_EVENT_ENTRY_DEL;
		fa_to_notify = fa_to_delete;
	}
	call_fib_entry_notifiers(net, fib_event, key, KEYLENGTH - slen, fa_to_notify, extack);
}

static struct fib_alias *fib_alias_new(void)
{
	return (struct fib_alias *)kmem_cache_alloc(fn_alias_kmem, GFP_KERNEL);
}

// Adds, replaces or appends a route as fc_nlflags ask. The reference on fi stays with the alias on
// success and is released at out otherwise. An existing match gives -EEXIST, and a missing one
// without NLM_F_CREATE gives -ENOENT.
int fib_table_insert(struct net_namespace *net, struct fib_table *tb, struct fib_config *cfg,
		     struct netlink_ext_ack *extack)
{
	struct trie *t = table_trie(tb);
	struct fib_alias *fa, *new_fa;
	struct key_vector *l, *tp;
	u16 nlflags = NLM_F_EXCL;
	struct fib_info *fi;
	u8 plen = cfg->fc_dst_len;
	// The destination is used as given, so fc_dst_len has to lie within 0 to 32; a /24 gives 8.
	u8 slen = KEYLENGTH - plen;
	u8 dscp = cfg->fc_dscp;
	u32 key;
	int err;

	key = ntohl(cfg->fc_dst);

	fi = fib_create_info(cfg, extack);
	if (IS_ERR(fi))
		return (int)PTR_ERR(fi);

	l = fib_find_node(t, &tp, key);
	fa = l ? fib_find_alias(tn_leaf(l), slen, dscp, fi->fib_priority, tb->tb_id, false) : nullptr;

	// fib_find_alias may return a mere insertion point, so dscp and priority are compared once
	// more.
	if (fa && fa->fa_dscp == dscp && fa->fa_info->fib_priority == fi->fib_priority) {
		struct fib_alias *fa_first, *fa_match;

		err = -EEXIST;
		if (cfg->fc_nlflags & NLM_F_EXCL)
			goto out;

		nlflags &= ~NLM_F_EXCL;

		// Equal routes share one block, so an identical one is the very same block.
		fa_match = nullptr;
		// fa moves to the end of the run with equal dscp and priority, where NLM_F_APPEND inserts.
		// fa_first keeps the start of the run, the alias to be replaced or the one a plain insert
		// goes before.
		fa_first = fa;
		hlist_for_each_entry_from(fa, fa_list) {
			if ((fa->fa_slen != slen) || (fa->tb_id != tb->tb_id) || (fa->fa_dscp != dscp))
				break;
			if (fa->fa_info->fib_priority != fi->fib_priority)
				break;
			if (fa->fa_type == cfg->fc_type && fa->fa_info == fi) {
				fa_match = fa;
				break;
			}
		}

		if (cfg->fc_nlflags & NLM_F_REPLACE) {
			struct fib_info *fi_drop;
			u8 state;

			nlflags |= NLM_F_REPLACE;
			fa = fa_first;
			// An identical route in first place counts as success without a change; further back
			// it is a duplicate and -EEXIST stands.
			if (fa_match) {
				if (fa == fa_match)
					err = 0;
				goto out;
			}
			err = -ENOBUFS;
			new_fa = fib_alias_new();
			if (!new_fa)
				goto out;

			fi_drop = fa->fa_info;
			new_fa->fa_dscp = fa->fa_dscp;
			new_fa->fa_info = fi;
			new_fa->fa_type = cfg->fc_type;
			state = fa->fa_state;
			// No lookup has used the new alias yet, so the mark is cleared; the saved state
			// decides below whether cached results must go.
			new_fa->fa_state = state & ~FA_S_ACCESSED;
			new_fa->fa_slen = fa->fa_slen;
			new_fa->tb_id = tb->tb_id;
			new_fa->fa_default = -1;
			new_fa->offload = 0;
			new_fa->trap = 0;
			new_fa->offload_failed = 0;

			// One store swaps the aliases, so a reader meets either the old route or the new one
			// and never a gap. Suffix and position stay the same, so slen above needs no update.
			hlist_replace_rcu(&fa->fa_list, &new_fa->fa_list);

			if (fib_alias_is_first(l, new_fa)) {
				err = call_fib_entry_notifiers(net, FIB_EVENT_ENTRY_REPLACE, key, plen, new_fa, extack);
				if (err) {
					hlist_replace_rcu(&new_fa->fa_list, &fa->fa_list);
					kmem_cache_free(fn_alias_kmem, new_fa);
					goto out;
				}
			}

			fib_route_notify(RTM_NEWROUTE, htonl(key), new_fa, plen, new_fa->tb_id, &cfg->fc_nlinfo,
					 nlflags);

			// Readers may still stand on the old alias, so it is freed after a grace period; its
			// reference on the old block is given back as well.
			alias_free_mem_rcu(fa);
			fib_info_release(fi_drop);
			// Without the mark no lookup has used the old route, so there are no cached results to
			// drop.
			if (state & FA_S_ACCESSED)
				rt_cache_flush(cfg->fc_nlinfo.nl_net);
			return 0;
		}

		// err is still -EEXIST here.
		if (fa_match)
			goto out;

		if (cfg->fc_nlflags & NLM_F_APPEND)
			nlflags |= NLM_F_APPEND;
		else
			fa = fa_first;
	}
	err = -ENOENT;
	if (!(cfg->fc_nlflags & NLM_F_CREATE))
		goto out;

	nlflags |= NLM_F_CREATE;
	err = -ENOBUFS;
	new_fa = fib_alias_new();
	if (!new_fa)
		goto out;

	new_fa->fa_info = fi;
	new_fa->fa_dscp = dscp;
	new_fa->fa_type = cfg->fc_type;
	new_fa->fa_state = 0;
	new_fa->fa_slen = slen;
	new_fa->tb_id = tb->tb_id;
	new_fa->fa_default = -1;
	new_fa->offload = 0;
	new_fa->trap = 0;
	new_fa->offload_failed = 0;

	err = fib_alias_insert(t, tp, l, new_fa, fa, key);
	if (err)
		goto out_free_new_fa;

	// A new leaf came with a rebalance that may have placed it under another node, so l and tp are
	// both looked up; the failure path needs them for fib_alias_remove.
	if (!l)
		l = fib_find_node(t, &tp, key);
	if (WARN_ON_ONCE(!l)) {
		err = -ENOENT;
		goto out_free_new_fa;
	}

	if (fib_alias_is_first(l, new_fa)) {
		err = call_fib_entry_notifiers(net, FIB_EVENT_ENTRY_REPLACE, key, plen, new_fa, extack);
		if (err)
			goto out_remove_new_fa;
	}

	// Counts the /0 routes; fib_table_delete takes them off again.
	if (!plen)
		tb->tb_num_default++;

	rt_cache_flush(cfg->fc_nlinfo.nl_net);
	fib_route_notify(RTM_NEWROUTE, htonl(key), new_fa, plen, new_fa->tb_id, &cfg->fc_nlinfo, nlflags);
	return 0;

out_remove_new_fa:
	// The alias has been visible to readers, so it is freed only after a grace period.
	fib_alias_remove(t, tp, l, new_fa);
	alias_free_mem_rcu(new_fa);
	goto out;
out_free_new_fa:
	kmem_cache_free(fn_alias_kmem, new_fa);
out:
	fib_info_release(fi);
	return err;
}

static inline t_key prefix_mismatch(t_key key, struct key_vector *n)
{
	t_key prefix = n->key;

	return (key ^ prefix) & (prefix | -prefix);
}

bool fib_nhc_usable(const struct fib_nh_common *nhc, int fib_flags, const struct flowi4 *flp)
{
	// Read once, so that both tests below see the same flags.
	u8 flags = READ_ONCE(nhc->nhc_flags);

	if (flags & RTNH_F_DEAD)
		return false;
	// A lost link rules the next hop out only if its device is set to ignore such links and the
	// caller did not pass FIB_LOOKUP_IGNORE_LINKSTATE.
	if ((flags & RTNH_F_LINKDOWN) && !(fib_flags & FIB_LOOKUP_IGNORE_LINKSTATE) &&
	    fib_dev_ignores_linkdown(nhc->nhc_dev))
		return false;
	if (flp->flowi4_oif && flp->flowi4_oif != nhc->nhc_oif)
		return false;
	return true;
}

// Writes only when the mark is missing, so that busy routes do not have their cache line dirtied
// by every lookup.
static void fib_alias_accessed(struct fib_alias *fa)
{
	if (!(READ_ONCE(fa->fa_state) & FA_S_ACCESSED))
		WRITE_ONCE(fa->fa_state, fa->fa_state | FA_S_ACCESSED);
}

// Longest-prefix match in three stages: descend by the key's bits, fall back to shorter prefixes,
// then choose an alias in the leaf. Returns 0 with res filled in, the error of a reject route, or
// -EAGAIN if the table has no answer.
int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res, int fib_flags)
{
	struct trie *t = table_trie(tb);
	const t_key key = ntohl(flp->daddr);
	struct key_vector *n, *pn;
	struct fib_alias *fa;
	unsigned long index;
	t_key cindex;

	pn = trie_root(t);
	cindex = 0;

	n = get_child_rcu(pn, cindex);
	if (!n)
		return -EAGAIN;

	// Descend while the key stays inside each node's prefix; remember the last node that can hold shorter prefixes.
	for (;;) {
		index = get_index(key, n);
		if (index >= (1ul << n->bits))
			break;
		if (IS_LEAF(n))
			goto found;
		// If slen equals pos, no prefix below ends within this node's index bits, so clearing bits
		// of the index here would find nothing and backtracking can leave the node out.
		if (n->slen > n->pos) {
			pn = n;
			cindex = index;
		}
		n = get_child_rcu(n, index);
		if (!n)
			goto backtrace;
	}

	for (;;) {
		// Prefix mode: follow slot 0 while the key still carries the node's prefix.
		if (prefix_mismatch(key, n) || (n->slen == n->pos))
			goto backtrace;
		if (IS_LEAF(n))
			goto found;
		n = get_child_rcu(n, 0);
		if (n)
			continue;
backtrace:
		// An index of 6 (110) is followed by 4 (100) and then 0: these are the slots that hold the
		// keys of shorter prefixes covering the address.
		do {
			// Index 0 has no bit left to clear, so the search moves up; the node's own key gives
			// its slot in the parent.
			while (!cindex) {
				t_key pkey = pn->key;

				if (IS_TRIE(pn))
					return -EAGAIN;
				pn = node_parent(pn);
				cindex = get_index(pkey, pn);
			}
			// The next shorter prefix: clear the lowest set bit of the index.
			cindex &= cindex - 1;
			n = get_child_rcu(pn, cindex);
		} while (!n);
	}

found:
	index = key ^ n->key;
	hlist_for_each_entry_rcu(fa, tn_leaf(n), fa_list) {
		struct fib_info *fi = READ_ONCE(fa->fa_info);
		struct fib_nh_common *nhc;
		int nhsel, err;

		// A suffix of 32 matches any address and is tested first because the shift would be
		// undefined.
		if ((KEYLENGTH > fa->fa_slen) && (index >> fa->fa_slen))
			continue;
		// An alias with dscp 0 accepts any value.
		if (fa->fa_dscp && fa->fa_dscp != flp->flowi4_tos)
			continue;
		if (READ_ONCE(fi->fib_dead))
			continue;
		// Larger scope numbers are narrower, so a route wider than the flow asks for is passed
		// over.
		if (fa->fa_info->fib_scope < flp->flowi4_scope)
			continue;
		// Set ahead of the error check, so that reject routes carry the mark too.
		fib_alias_accessed(fa);
		err = fib_props[fa->fa_type].error;
		if (err < 0)
			return err;
		if (READ_ONCE(fi->fib_flags) & RTNH_F_DEAD)
			continue;

		if (fi->nh) {
			struct nexthop *nh = fi->nh;
			unsigned int num = nexthop_num_path(nh);

			if (nexthop_is_blackhole(nh))
				return fib_props[RTN_BLACKHOLE].error;
			for (nhsel = 0; nhsel < (int)num; nhsel++) {
				nhc = nexthop_fib_nhc(nh, nhsel);
				if (fib_nhc_usable(nhc, fib_flags, flp))
					goto set_result;
			}
			// The object answers for the whole leaf: shorter prefixes next.
			goto backtrace;
		}

		for (nhsel = 0; nhsel < fi->fib_nhs; nhsel++) {
			nhc = &fi->fib_nh[nhsel].nh_common;
			if (!fib_nhc_usable(nhc, fib_flags, flp))
				continue;
			goto set_result;
		}
		// No usable next hop here, so the next alias in the leaf gets its turn, possibly one with
		// a shorter prefix.
		continue;
set_result:
		// With FIB_LOOKUP_NOREF the result holds no reference on the block and is good only while
		// RCU protects it; otherwise the caller has a reference to give back.
		if (!(fib_flags & FIB_LOOKUP_NOREF))
			refcount_inc(&fi->fib_clntref);
		res->prefix = htonl(n->key);
		res->prefixlen = KEYLENGTH - fa->fa_slen;
		res->nh_sel = nhsel;
		res->nhc = nhc;
		res->type = fa->fa_type;
		res->scope = fi->fib_scope;
		res->dscp = fa->fa_dscp;
		res->fi = fi;
		res->table = tb;
		res->fa_head = tn_leaf(n);
		return 0;
	}
	// No alias fitted; pn and cindex still tell where the next shorter prefix would be.
	goto backtrace;
}

// Removes the first route that fits every field given in cfg. A type, preferred source or protocol
// of 0 and a scope of RT_SCOPE_NOWHERE fit anything. Returns -ESRCH if no route fits.
int fib_table_delete(struct net_namespace *net, struct fib_table *tb, struct fib_config *cfg,
		     struct netlink_ext_ack *extack)
{
	struct trie *t = table_trie(tb);
	struct fib_alias *fa, *fa_to_delete;
	struct key_vector *l, *tp;
	u8 plen = cfg->fc_dst_len;
	u8 slen = KEYLENGTH - plen;
	u8 dscp = cfg->fc_dscp;
	u32 key;

	key = ntohl(cfg->fc_dst);

	l = fib_find_node(t, &tp, key);
	if (!l)
		return -ESRCH;

	// Priority 0 makes the search stop at the first alias with this dscp, whatever its priority.
	fa = fib_find_alias(tn_leaf(l), slen, dscp, 0, tb->tb_id, false);
	if (!fa)
		return -ESRCH;

	fa_to_delete = nullptr;
	hlist_for_each_entry_from(fa, fa_list) {
		struct fib_info *fi = fa->fa_info;

		if ((fa->fa_slen != slen) || (fa->tb_id != tb->tb_id) || (fa->fa_dscp != dscp))
			break;

		if ((!cfg->fc_type || fa->fa_type == cfg->fc_type) &&
		    (cfg->fc_scope == RT_SCOPE_NOWHERE || fa->fa_info->fib_scope == cfg->fc_scope) &&
		    (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
		    (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) &&
		    fib_nh_match(net, cfg, fi, extack) == 0 && fib_metrics_match(cfg, fi)) {
			fa_to_delete = fa;
			break;
		}
	}

	if (!fa_to_delete)
		return -ESRCH;

	// Runs before the unlink, because the choice between replacement and deletion depends on the
	// alias's neighbours.
	fib_alias_notify_removal(net, key, tn_leaf(l), fa_to_delete, extack);
	fib_route_notify(RTM_DELROUTE, htonl(key), fa_to_delete, plen, tb->tb_id, &cfg->fc_nlinfo, 0);

	if (!plen)
		tb->tb_num_default--;

	fib_alias_remove(t, tp, l, fa_to_delete);

	if (fa_to_delete->fa_state & FA_S_ACCESSED)
		rt_cache_flush(cfg->fc_nlinfo.nl_net);

	fib_info_release(fa_to_delete->fa_info);
	alias_free_mem_rcu(fa_to_delete);
	return 0;
}

// The leaf with the smallest key not below key, walking on from *tn; *tn remembers where it stopped.
struct key_vector *trie_next_leaf(struct key_vector **tn, t_key key)
{
	// Callers continue with the returned key plus 1 and stop when that wraps to 0. They must stay
	// under RCU or the writers' lock between calls, since *tn is a bare pointer into the trie.
	struct key_vector *pn, *n = *tn;
	unsigned long cindex;

	// Start at the remembered node, index 0 when the key is not above its key.
	do {
		pn = n;
		cindex = (key > pn->key) ? get_index(key, pn) : 0;

		// The key lies past this node, so the second loop starts with an index out of range and
		// climbs at once.
		if (cindex >> pn->bits)
			break;

		// The index moves on even if the slot is empty or its leaf lies below key, so the second
		// loop begins at the slot after it.
		n = get_child_rcu(pn, cindex++);
		if (!n)
			break;

		if (IS_LEAF(n) && (n->key >= key))
			goto found;
	} while (IS_TNODE(n));

	// Then the following slots upwards, climbing out of exhausted nodes.
	while (!IS_TRIE(pn)) {
		if (cindex >= (1ul << pn->bits)) {
			t_key pkey = pn->key;

			// The node's key gives its slot in the parent, and the walk goes on one slot further.
			// Reaching the root ends it.
			pn = node_parent(pn);
			cindex = get_index(pkey, pn) + 1;
			continue;
		}

		n = get_child_rcu(pn, cindex++);
		if (!n)
			continue;
		// The slots visited here lie beyond key, so the leaf needs no comparison.
		if (IS_LEAF(n))
			goto found;

		pn = n;
		cindex = 0;
	}

	*tn = pn;
	return nullptr;
found:
	*tn = pn;
	return n;
}


// Walks leaves in descending key order, resizing emptied nodes on the way out; fn decides per leaf.
template <typename Fn> static void trie_walk_descending(struct trie *t, Fn fn)
{
	struct key_vector *pn = trie_root(t);
	// The decrement below turns this into the root's only slot, 0.
	unsigned long cindex = 1;

	for (;;) {
		struct key_vector *n;

		if (!(cindex--)) {
			t_key pkey = pn->key;

			if (IS_TRIE(pn))
				break;
			// Leaves below may have gone or got a shorter slen without their parent being told, so
			// it is brought up to date on the way out.
			if (pn->slen > pn->pos)
				trie_node_recompute_slen(pn);
			// The resize may free pn, so its key was saved to find the slot in the parent. The
			// walk continues with the slots below that one and does not enter what the resize put
			// there.
			pn = trie_resize(t, pn);
			cindex = get_index(pkey, pn);
			continue;
		}

		n = get_child(pn, cindex);
		if (!n)
			continue;

		if (IS_TNODE(n)) {
			pn = n;
			// One past the last slot, as the index is decremented before use.
			cindex = 1ul << n->bits;
			continue;
		}

		// fn returns the suffix of the last alias it kept, which is the longest; for an emptied
		// leaf the value is not used.
		unsigned char slen = fn(n);
		if (hlist_empty(tn_leaf(n))) {
			put_child_root(pn, n->key, nullptr);
			node_free(n);
		} else {
			n->slen = slen;
		}
	}
}

// Removes the aliases of other tables from a trie that was shared. It fits only after
// fib_table_split_local has copied them; without the copies their block references would be lost.
void fib_table_flush_foreign(struct fib_table *tb)
{
	struct trie *t = table_trie(tb);

	trie_walk_descending(t, [tb](struct key_vector *n) -> unsigned char {
		unsigned char slen = 0;
		struct hlist_node *tmp;
		struct fib_alias *fa;

		hlist_for_each_entry_safe(fa, tmp, tn_leaf(n), fa_list) {
			// The split local table holds the block's reference now.
			if (tb->tb_id != fa->tb_id) {
				hlist_del_rcu(&fa->fa_list);
				alias_free_mem_rcu(fa);
				continue;
			}
			slen = fa->fa_slen;
		}
		return slen;
	});
}

// Removes this table's aliases whose block is marked dead, and with flush_all the reject routes
// too, and returns how many went. Aliases of another table in a shared trie stay.
int fib_table_flush(struct net_namespace *net, struct fib_table *tb, bool flush_all)
{
	struct trie *t = table_trie(tb);
	int found = 0;

	trie_walk_descending(t, [&](struct key_vector *n) -> unsigned char {
		unsigned char slen = 0;
		struct hlist_node *tmp;
		struct fib_alias *fa;

		hlist_for_each_entry_safe(fa, tmp, tn_leaf(n), fa_list) {
			struct fib_info *fi = fa->fa_info;

			if (!fi || tb->tb_id != fa->tb_id ||
			    (!(fi->fib_flags & RTNH_F_DEAD) && !fib_props[fa->fa_type].error)) {
				slen = fa->fa_slen;
				continue;
			}
			// Routes of the reject types stay unless the namespace goes.
			if (!flush_all && fib_props[fa->fa_type].error && !(fi->fib_flags & RTNH_F_DEAD)) {
				slen = fa->fa_slen;
				continue;
			}

			// Comes before the unlink, as the alias's place in the list decides what listeners are
			// told.
			fib_alias_notify_removal(net, n->key, tn_leaf(n), fa, nullptr);
			if (fi->pfsrc_removed) {
				struct nl_info info = {};

				info.nl_net = net;
				fib_route_notify(RTM_DELROUTE, htonl(n->key), fa, KEYLENGTH - fa->fa_slen, fa->tb_id,
						 &info, 0);
			}
			hlist_del_rcu(&fa->fa_list);
			fib_info_release(fa->fa_info);
			alias_free_mem_rcu(fa);
			found++;
		}
		return slen;
	});
	return found;
}

static void __trie_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct fib_table, rcu));
}

// Frees the table record only: nodes and aliases must have been flushed before, and no other table
// may still use the trie stored in it.
void fib_table_free(struct fib_table *tb) { call_rcu(&tb->rcu, __trie_free_rcu); }

// With alias given, the new table gets no trie and points at the one in alias, whose storage must
// outlive it. Aliases in the shared trie are then told apart by tb_id.
struct fib_table *fib_table_alloc(u32 id, struct fib_table *alias)
{
	struct fib_table *tb;
	size_t sz = sizeof(*tb);

	if (!alias)
		sz += sizeof(struct trie);

	tb = (struct fib_table *)kzalloc(sz, GFP_KERNEL);
	if (!tb)
		return nullptr;

	tb->tb_id = id;
	tb->tb_num_default = 0;
	tb->tb_data = alias ? alias->__data : tb->__data;
	if (alias)
		return tb;

	struct trie *t = table_trie(tb);
	t->root.kv.key = 0;
	// pos 32 is what IS_TRIE looks for. The slen of 32 below stops node_push_suffix at the root
	// and, being equal to pos, node_pull_suffix as well.
	t->root.kv.pos = KEYLENGTH;
	t->root.kv.bits = 0;
	t->root.kv.slen = KEYLENGTH;
	t->top = nullptr;
	return tb;
}

// Frees a table that never went public, with its nodes and aliases (no block references dropped).
static void fib_table_free_unpublished(struct fib_table *tb)
{
	struct trie *t = table_trie(tb);
	struct key_vector *pn = trie_root(t);
	unsigned long cindex = 1;

	for (;;) {
		struct key_vector *n;

		if (!(cindex--)) {
			t_key pkey = pn->key;
			struct key_vector *done = pn;

			if (IS_TRIE(pn))
				break;
			// Steps up before freeing, since key and parent are read from the node being left. Its
			// slot is not read again because the index only falls.
			pn = node_parent(pn);
			cindex = get_index(pkey, pn);
			kvfree(tn_info(done));
			continue;
		}
		n = get_child(pn, cindex);
		if (!n)
			continue;
		if (IS_TNODE(n)) {
			pn = n;
			cindex = 1ul << n->bits;
			continue;
		}
		struct hlist_node *tmp;
		struct fib_alias *fa;
		hlist_for_each_entry_safe(fa, tmp, tn_leaf(n), fa_list) {
			hlist_del(&fa->fa_list);
			kmem_cache_free(fn_alias_kmem, fa);
		}
		kmem_cache_free(trie_leaf_kmem, tn_info(n));
	}
	kfree(tb);
}

// Gives a table that shares its trie a separate one. Returns oldtb if it already has its own, null
// if an allocation fails, and otherwise a new table, not yet public, holding copies of the local
// aliases. The old trie is not changed.
struct fib_table *fib_table_split_local(struct fib_table *oldtb)
{
	struct trie *ot = table_trie(oldtb);
	struct key_vector *l, *tp = trie_root(ot);
	struct fib_table *local_tb;
	struct fib_alias *fa;
	struct trie *lt;
	t_key key = 0;

	if (oldtb->tb_data == oldtb->__data)
		return oldtb;

	local_tb = fib_table_alloc(RT_TABLE_LOCAL, nullptr);
	if (!local_tb)
		return nullptr;

	lt = table_trie(local_tb);

	for (;;) {
		l = trie_next_leaf(&tp, key);
		if (!l)
			break;
		hlist_for_each_entry(fa, tn_leaf(l), fa_list) {
			struct fib_alias *new_fa;
			struct key_vector *local_l = nullptr, *local_tp;

			if (fa->tb_id != RT_TABLE_LOCAL)
				continue;

			new_fa = fib_alias_new();
			if (!new_fa)
				goto out;
			// The copy takes over the block pointer without a new reference;
			// fib_table_flush_foreign later drops the original without releasing one.
			memcpy(new_fa, fa, sizeof(*fa));

			// Looked up for each alias, because the insertion before may have created the leaf or
			// moved it.
			local_l = fib_find_node(lt, &local_tp, l->key);
			if (fib_alias_insert(lt, local_tp, local_l, new_fa, nullptr, l->key)) {
				kmem_cache_free(fn_alias_kmem, new_fa);
				goto out;
			}
		}
		key = l->key + 1;
		if (key < l->key)
			break;
	}
	return local_tb;
out:
	fib_table_free_unpublished(local_tb);
	return nullptr;
}

void fib_trie_init(void)
{
	// SLAB_PANIC stops the system if the cache cannot be made, so the result is not checked.
	fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(struct fib_alias), 0, SLAB_PANIC | SLAB_ACCOUNT,
					  nullptr);
	trie_leaf_kmem = kmem_cache_create("ip_fib_trie", LEAF_SIZE, 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

/* For the /proc statistics and tests: the sizes of the trie's records. */
size_t fib_trie_leaf_size(void) { return LEAF_SIZE; }
size_t fib_trie_tnode_size(unsigned int bits) { return TNODE_SIZE(1ul << bits); }

/* Node invariants and the keys in order, for tests: -1 when one fails. */
struct fib_trie_check {
	unsigned int leaves;
	unsigned int tnodes;
	u32 prev_key;
};

// Checks one subtree recursively: parent pointers, rising leaf keys, alias order by suffix, slot
// positions, and the counters and slen that resizing and lookups depend on.
static int fib_trie_check_node(struct key_vector *n, struct key_vector *parent, struct fib_trie_check *c)
{
	unsigned char slen = 0;

	if (node_parent(n) != parent)
		return -1;
	if (IS_LEAF(n)) {
		struct fib_alias *fa;
		unsigned char last_slen = 0;
		bool any = false;

		// The first leaf may have key 0, so the comparison waits until one leaf has been counted.
		if (c->leaves && n->key <= c->prev_key)
			return -1;
		c->prev_key = n->key;
		c->leaves++;
		hlist_for_each_entry(fa, tn_leaf(n), fa_list) {
			if (any && fa->fa_slen < last_slen)
				return -1;
			last_slen = fa->fa_slen;
			any = true;
		}
		if (!any || n->slen != last_slen)
			return -1;
		return 0;
	}

	unsigned int empty = 0, full = 0;
	c->tnodes++;
	slen = n->pos;
	for (unsigned long i = 0; i < child_length(n); i++) {
		struct key_vector *ch = get_child(n, i);

		if (!ch) {
			empty++;
			continue;
		}
		if (get_index(ch->key, n) != i)
			return -1;
		if (tnode_full(n, ch))
			full++;
		if (fib_trie_check_node(ch, n, c))
			return -1;
		if (ch->slen > slen)
			slen = ch->slen;
	}
	// A node's slen may stay above its subtree's after a removal (the pull runs while the
	// leaf is still linked); lookups only need it never to fall below.
	if (empty != tn_info(n)->empty_children || full != tn_info(n)->full_children || n->slen < slen)
		return -1;
	if (get_child(parent, get_index(n->key, parent)) != n)
		return -1;
	return 0;
}

int fib_trie_check(struct fib_table *tb, unsigned int *leaves, unsigned int *tnodes)
{
	struct trie *t = table_trie(tb);
	struct fib_trie_check c = {};
	struct key_vector *top = get_child(trie_root(t), 0);

	if (top && fib_trie_check_node(top, trie_root(t), &c))
		return -1;
	if (leaves)
		*leaves = c.leaves;
	if (tnodes)
		*tnodes = c.tnodes;
	return 0;
}

// The routes of one leaf, from alias word 4 and item word 5 on.
static int fn_trie_dump_leaf(struct key_vector *l, struct fib_table *tb, struct sk_buff *skb,
			     struct netlink_callback *cb, struct fib_dump_filter *filter)
{
	unsigned int flags = NLM_F_MULTI_MSG;
	__be32 xkey = htonl(l->key);
	int i, s_i, i_fa, s_fa, err;
	struct fib_alias *fa;

	if (filter->filter_set || !filter->dump_routes || !filter->dump_exceptions)
		flags |= NLM_F_DUMP_FILTERED;

	// A dump that ran out of room resumes here: s_i aliases are skipped, and in the next one s_fa
	// items, where the route itself is the first item and its exceptions follow.
	s_i = (int)cb->words[4];
	s_fa = (int)cb->words[5];
	i = 0;
	hlist_for_each_entry_rcu(fa, tn_leaf(l), fa_list) {
		struct fib_info *fi = fa->fa_info;

		if (i < s_i)
			goto next;
		i_fa = 0;
		if (tb->tb_id != fa->tb_id)
			goto next;
		if (filter->filter_set) {
			if (filter->rt_type && fa->fa_type != filter->rt_type)
				goto next;
			if ((filter->protocol && fi->fib_protocol != filter->protocol) ||
			    (filter->dev && !fib_info_nh_uses_dev(fi, filter->dev)))
				goto next;
		}
		if (filter->dump_routes) {
			// A nonzero s_fa means that the route itself already went out in an earlier part.
			if (!s_fa) {
				struct fib_rt_info fri = {};

				fri.fi = fi;
				fri.tb_id = tb->tb_id;
				fri.dst = xkey;
				fri.dst_len = KEYLENGTH - fa->fa_slen;
				fri.dscp = fa->fa_dscp;
				fri.type = fa->fa_type;
				fri.offload = READ_ONCE(fa->offload);
				fri.trap = READ_ONCE(fa->trap);
				fri.offload_failed = READ_ONCE(fa->offload_failed);
				err = fib_route_fill(skb, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq,
						     RTM_NEWROUTE, &fri, flags);
				if (err < 0)
					goto stop;
			}
			// Counted even if the route was not sent this time, so that its exceptions keep their
			// numbers.
			i_fa++;
		}
		if (filter->dump_exceptions) {
			err = fib_dump_info_fnhe(skb, cb, tb->tb_id, fi, &i_fa, s_fa, flags);
			if (err < 0)
				goto stop;
		}
		// The item offset applies only to the alias in which the dump resumed.
		s_fa = 0;
	next:
		i++;
	}
	cb->words[4] = i;
	return (int)skb->len;
stop:
	// Records the alias and item that did not fit, for the next call.
	cb->words[4] = i;
	cb->words[5] = i_fa;
	return err;
}

// words[2] counts the finished leaves and words[3] holds the key to go on from, so a resumed dump
// finds its place by key even if the trie was resized in between.
int fib_table_dump(struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb,
		   struct fib_dump_filter *filter)
{
	struct trie *t = table_trie(tb);
	struct key_vector *l, *tp = trie_root(t);
	long count = cb->words[2];
	t_key key = (t_key)cb->words[3];

	// The last leaf was the highest key: the walk is complete.
	if (count && !key)
		return (int)skb->len;

	while ((l = trie_next_leaf(&tp, key)) != nullptr) {
		int err = fn_trie_dump_leaf(l, tb, skb, cb, filter);

		if (err < 0) {
			// This is the key that was searched for, so the next call finds the same leaf again
			// and words 4 and 5 tell where to go on in it.
			cb->words[3] = key;
			cb->words[2] = count;
			return err;
		}
		++count;
		key = l->key + 1;
		// Clears the position within the leaf, so the next leaf starts at its first alias.
		memset(&cb->words[4], 0, sizeof(cb->words) - 4 * sizeof(cb->words[0]));
		if (key < l->key)
			break;
	}
	cb->words[3] = key;
	cb->words[2] = count;
	return (int)skb->len;
}

/* ---- Replay to FIB notifiers and notifications ---- */

static struct fib_table *fib_table_first_in(struct net_namespace *net, unsigned int h)
{
	for (; net->ipv4.fib.fib_table_hash && h < FIB_TABLE_HASHSZ; h++) {
		struct hlist_node *n = READ_ONCE(net->ipv4.fib.fib_table_hash[h].first);

		if (n)
			return hlist_entry(n, struct fib_table, tb_hlist);
	}
	return nullptr;
}

// Tables in hash order: bucket by bucket, each bucket's chain in order.
static struct fib_table *fib_table_next(struct net_namespace *net, struct fib_table *tb)
{
	if (!tb)
		return fib_table_first_in(net, 0);
	struct hlist_node *n = READ_ONCE(tb->tb_hlist.next);
	if (n)
		return hlist_entry(n, struct fib_table, tb_hlist);
	// The chain has ended; the low bits of the id give the bucket of tb, and the search goes on in
	// the one after it.
	return fib_table_first_in(net, (tb->tb_id & (FIB_TABLE_HASHSZ - 1)) + 1);
}

static int fib_leaf_notify(struct key_vector *l, struct fib_table *tb, struct notifier_block *nb,
			   struct netlink_ext_ack *extack)
{
	struct fib_alias *fa;
	int last_slen = -1;

	hlist_for_each_entry_rcu(fa, tn_leaf(l), fa_list) {
		struct fib_info *fi = fa->fa_info;

		// A shared trie also holds the aliases of another table, which must not be reported under
		// this one.
		if (!fi || tb->tb_id != fa->tb_id)
			continue;
		// Listeners see only the route in use for each prefix length: the first alias.
		if (fa->fa_slen == last_slen)
			continue;
		last_slen = fa->fa_slen;

		struct fib_entry_notifier_info info = {};
		info.info.extack = extack;
		info.dst = l->key;
		info.dst_len = KEYLENGTH - fa->fa_slen;
		info.fi = fi;
		info.dscp = fa->fa_dscp;
		info.type = fa->fa_type;
		info.tb_id = fa->tb_id;
		int err = call_fib4_notifier(nb, FIB_EVENT_ENTRY_REPLACE, &info.info);
		if (err)
			return err;
	}
	return 0;
}

// Brings one listener up to date with a replace event for each prefix in use, table by table,
// until it returns an error. It runs under RCU, so the callback must not sleep.
int fib_notify_replay(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	int err = 0;

	rcu_read_lock();
	for (struct fib_table *tb = fib_table_next(net, nullptr); tb && !err; tb = fib_table_next(net, tb)) {
		struct key_vector *l, *tp = trie_root(table_trie(tb));
		t_key key = 0;

		while ((l = trie_next_leaf(&tp, key)) != nullptr) {
			err = fib_leaf_notify(l, tb, nb, extack);
			if (err)
				break;
			key = l->key + 1;
			if (key < l->key)
				break;
		}
	}
	rcu_read_unlock();
	return err;
}

void fib_info_notify_changed(struct net_namespace *net, struct nl_info *info)
{
	ASSERT_RTNL();
	// Writers hold the lock, so the tries stand still; the announcements may sleep.
	for (struct fib_table *tb = fib_table_next(net, nullptr); tb; tb = fib_table_next(net, tb)) {
		struct key_vector *l, *tp = trie_root(table_trie(tb));
		t_key key = 0;

		while ((l = trie_next_leaf(&tp, key)) != nullptr) {
			struct fib_alias *fa;

			hlist_for_each_entry(fa, tn_leaf(l), fa_list) {
				// Only routes whose block has nh_updated set are announced.
				if (fa->tb_id != tb->tb_id || !fa->fa_info || !fa->fa_info->nh_updated)
					continue;
				fib_route_notify(RTM_NEWROUTE, htonl(l->key), fa, KEYLENGTH - fa->fa_slen, fa->tb_id, info,
						 NLM_F_REPLACE);
			}
			key = l->key + 1;
			if (key < l->key)
				break;
		}
	}
}

// The flag change notification: built without sleeping, as drivers report from any context.
static void fib_hw_flags_notify(struct net_namespace *net, const struct fib_rt_info *fri)
{
	struct sk_buff *skb = nlmsg_new(fib_route_msg_size(fri->fi), GFP_ATOMIC);
	int err = -ENOBUFS;

	if (!skb)
		goto errout;
	err = fib_route_fill(skb, 0, 0, RTM_NEWROUTE, fri, 0);
	if (err < 0) {
		// -EMSGSIZE would mean that fib_route_msg_size reserved too little for the message.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV4_ROUTE, nullptr, GFP_ATOMIC);
	return;
errout:
	// Listeners at least learn from the socket error that they missed a message.
	rtnl_set_sk_err(net, RTNLGRP_IPV4_ROUTE, err);
}

// Records the offload state reported for a route and tells listeners as the sysctl asks: not at
// all for 0, only if offload_failed changed for 2, and on each change for other values. A route
// that no longer exists is ignored.
void fib_alias_hw_flags_set(struct net_namespace *net, const struct fib_rt_info *fri)
{
	u8 fib_notify_on_flag_change;
	struct fib_alias *fa_match = nullptr, *fa;
	struct key_vector *l, *tp;
	struct fib_table *tb;
	t_key key = ntohl(fri->dst);

	rcu_read_lock();
	tb = fib_table_get(net, fri->tb_id);
	if (!tb)
		goto out;
	l = fib_find_node(table_trie(tb), &tp, key);
	if (!l)
		goto out;
	hlist_for_each_entry_rcu(fa, tn_leaf(l), fa_list) {
		// Several aliases can share the prefix, so all the identifying fields are compared, the
		// block by its address.
		if (fa->fa_slen == KEYLENGTH - fri->dst_len && fa->tb_id == fri->tb_id && fa->fa_dscp == fri->dscp &&
		    fa->fa_info == fri->fi && fa->fa_type == fri->type) {
			fa_match = fa;
			break;
		}
	}
	if (!fa_match)
		goto out;
	if (fa_match->offload == fri->offload && fa_match->trap == fri->trap &&
	    fa_match->offload_failed == fri->offload_failed)
		goto out;
	WRITE_ONCE(fa_match->offload, fri->offload);
	WRITE_ONCE(fa_match->trap, fri->trap);

	fib_notify_on_flag_change = READ_ONCE(net->ipv4.fib.sysctl_fib_notify_on_flag_change);
	if (fib_notify_on_flag_change == 2) {
		// Only a failure to offload is worth telling.
		if (fa_match->offload_failed == fri->offload_failed)
			goto out;
		WRITE_ONCE(fa_match->offload_failed, fri->offload_failed);
	} else {
		WRITE_ONCE(fa_match->offload_failed, fri->offload_failed);
		if (!fib_notify_on_flag_change)
			goto out;
	}
	fib_hw_flags_notify(net, fri);
out:
	rcu_read_unlock();
}

/* ---- /proc/net/fib_trie, fib_triestat and route ---- */

static const char *const rtn_type_names[RTN_MAX + 1] = {
	"UNSPEC", "UNICAST", "LOCAL", "BROADCAST", "ANYCAST", "MULTICAST", "BLACKHOLE",
	"UNREACHABLE", "PROHIBIT", "THROW", "NAT", "XRESOLVE", "POLICY_FAILED",
};

// A preorder walk of one trie: the node whose children are being visited, the next slot, the depth.
struct fib_trie_iter {
	struct seq_netns_state p;
	struct fib_table *tb;
	struct key_vector *tnode;
	unsigned long index;
	// 0 for a leaf directly under the root, 1 while the top node's slots are visited.
	unsigned int depth;
};

// Returns a node before its children: an internal node becomes the current one and its slots come
// next. iter keeps bare pointers between calls, so RCU must be held throughout.
static struct key_vector *fib_trie_get_next(struct fib_trie_iter *iter)
{
	unsigned long cindex = iter->index;
	struct key_vector *pn = iter->tnode;

	while (!IS_TRIE(pn)) {
		while (cindex < child_length(pn)) {
			struct key_vector *n = get_child_rcu(pn, cindex++);

			if (!n)
				continue;
			if (IS_LEAF(n)) {
				iter->tnode = pn;
				iter->index = cindex;
			} else {
				iter->tnode = n;
				iter->index = 0;
				++iter->depth;
			}
			return n;
		}
		// Back up to the parent, on to the slot after this node.
		t_key pkey = pn->key;
		pn = node_parent(pn);
		cindex = get_index(pkey, pn) + 1;
		--iter->depth;
	}
	iter->tnode = pn;
	iter->index = 0;
	return nullptr;
}

static struct key_vector *fib_trie_get_first(struct fib_trie_iter *iter, struct fib_table *tb)
{
	struct key_vector *pn = trie_root(table_trie(tb));
	struct key_vector *n = get_child_rcu(pn, 0);

	iter->tb = tb;
	if (!n)
		return nullptr;
	if (IS_TNODE(n)) {
		iter->tnode = n;
		iter->index = 0;
		iter->depth = 1;
	} else {
		// A single leaf is the whole trie; with the root as current node the next
		// fib_trie_get_next call ends at once.
		iter->tnode = pn;
		iter->index = 0;
		iter->depth = 0;
	}
	return n;
}

static void fib_table_print(struct seq_file *seq, const struct fib_table *tb)
{
	if (tb->tb_id == RT_TABLE_LOCAL)
		seq_puts(seq, "Local:\n");
	else if (tb->tb_id == RT_TABLE_MAIN)
		seq_puts(seq, "Main:\n");
	else
		seq_printf(seq, "Id %d:\n", tb->tb_id);
}

static void seq_indent(struct seq_file *seq, unsigned int n)
{
	while (n--)
		seq_puts(seq, "   ");
}

// buf is written only for a value without a name, and the result may point to it, so buf must live
// as long as the result is used.
static const char *rtn_scope(char *buf, size_t len, unsigned int s)
{
	switch (s) {
	case RT_SCOPE_UNIVERSE:
		return "universe";
	case RT_SCOPE_SITE:
		return "site";
	case RT_SCOPE_LINK:
		return "link";
	case RT_SCOPE_HOST:
		return "host";
	case RT_SCOPE_NOWHERE:
		return "nowhere";
	default:
		snprintf(buf, len, "scope=%d", s);
		return buf;
	}
}

static const char *rtn_type(char *buf, size_t len, unsigned int t)
{
	if (t <= RTN_MAX && rtn_type_names[t])
		return rtn_type_names[t];
	snprintf(buf, len, "type %u", t);
	return buf;
}

// Takes the RCU lock that fib_trie_seq_stop releases; seq_file calls stop even after a null
// return. Each start counts from the first table up to *pos, so a trie changed between two reads
// can shift where the output resumes.
static void *fib_trie_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct fib_trie_iter *iter = (struct fib_trie_iter *)seq->private_;
	struct net_namespace *net = iter->p.net;
	loff_t idx = 0;

	rcu_read_lock();
	for (struct fib_table *tb = fib_table_next(net, nullptr); tb; tb = fib_table_next(net, tb)) {
		for (struct key_vector *n = fib_trie_get_first(iter, tb); n; n = fib_trie_get_next(iter)) {
			if (idx++ == *pos)
				return n;
		}
	}
	return nullptr;
}

static void *fib_trie_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	struct fib_trie_iter *iter = (struct fib_trie_iter *)seq->private_;
	struct net_namespace *net = iter->p.net;
	struct key_vector *n = fib_trie_get_next(iter);

	++*pos;
	if (n)
		return n;
	// iter->tb is the table just finished; tables with an empty trie are passed over.
	for (struct fib_table *tb = fib_table_next(net, iter->tb); tb; tb = fib_table_next(net, tb)) {
		n = fib_trie_get_first(iter, tb);
		if (n)
			return n;
	}
	return nullptr;
}

static void fib_trie_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

static int fib_trie_seq_show(struct seq_file *seq, void *v)
{
	const struct fib_trie_iter *iter = (const struct fib_trie_iter *)seq->private_;
	struct key_vector *n = (struct key_vector *)v;

	// A node right under the root is the first of its table, so the table's heading goes before
	// it.
	if (IS_TRIE(node_parent(n)))
		fib_table_print(seq, iter->tb);

	if (IS_TNODE(n)) {
		__be32 prf = htonl(n->key);

		// The walk has already stepped into this node, so depth is one more than its own level.
		seq_indent(seq, iter->depth - 1);
		// Prints prefix length, index bits, full children and empty slots; pos 8 and bits 2 show
		// as /22.
		seq_printf(seq, "  +-- %pI4/%zu %u %u %u\n", &prf, (size_t)(KEYLENGTH - n->pos - n->bits),
			   (unsigned int)n->bits, tn_info(n)->full_children, tn_info(n)->empty_children);
		return 0;
	}

	__be32 val = htonl(n->key);
	struct fib_alias *fa;
	char buf1[32], buf2[32];

	seq_indent(seq, iter->depth);
	seq_printf(seq, "  |-- %pI4\n", &val);
	hlist_for_each_entry_rcu(fa, tn_leaf(n), fa_list) {
		seq_indent(seq, iter->depth + 1);
		seq_printf(seq, "  /%zu %s %s", (size_t)(KEYLENGTH - fa->fa_slen),
			   rtn_scope(buf1, sizeof(buf1), fa->fa_info->fib_scope),
			   rtn_type(buf2, sizeof(buf2), fa->fa_type));
		if (fa->fa_dscp)
			seq_printf(seq, " tos=%d", fa->fa_dscp);
		seq_putc(seq, '\n');
	}
	return 0;
}

static const struct seq_operations fib_trie_seq_ops = {
	.start = fib_trie_seq_start,
	.stop = fib_trie_seq_stop,
	.next = fib_trie_seq_next,
	.show = fib_trie_seq_show,
};

struct trie_stat {
	// Sum of the depths of the leaves, from which the average is taken.
	unsigned int totdepth;
	unsigned int maxdepth;
	unsigned int tnodes;
	unsigned int leaves;
	unsigned int nullpointers;
	unsigned int prefixes;
	// Number of internal nodes by their bits.
	unsigned int nodesizes[KEYLENGTH];
};

static void trie_collect_stats(struct fib_table *tb, struct trie_stat *s)
{
	struct fib_trie_iter iter = {};

	memset(s, 0, sizeof(*s));
	for (struct key_vector *n = fib_trie_get_first(&iter, tb); n; n = fib_trie_get_next(&iter)) {
		if (IS_LEAF(n)) {
			struct fib_alias *fa;

			s->leaves++;
			s->totdepth += iter.depth;
			if (iter.depth > s->maxdepth)
				s->maxdepth = iter.depth;
			hlist_for_each_entry_rcu(fa, tn_leaf(n), fa_list)
				++s->prefixes;
		} else {
			s->tnodes++;
			if (n->bits < KEYLENGTH)
				s->nodesizes[n->bits]++;
			s->nullpointers += tn_info(n)->empty_children;
		}
	}
}

static void trie_show_stats(struct seq_file *seq, const struct trie_stat *stat)
{
	unsigned int i, max, pointers, bytes, avdepth;

	// Kept in hundredths to avoid fractions: a sum of 7 over 3 leaves gives 233 and prints as
	// 2.33.
	avdepth = stat->leaves ? stat->totdepth * 100 / stat->leaves : 0;
	seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, (int)(avdepth % 100));
	seq_printf(seq, "\tMax depth:      %u\n", stat->maxdepth);
	seq_printf(seq, "\tLeaves:         %u\n", stat->leaves);
	bytes = (unsigned int)LEAF_SIZE * stat->leaves;
	seq_printf(seq, "\tPrefixes:       %u\n", stat->prefixes);
	bytes += (unsigned int)sizeof(struct fib_alias) * stat->prefixes;
	seq_printf(seq, "\tInternal nodes: %u\n\t", stat->tnodes);
	bytes += (unsigned int)TNODE_SIZE(0) * stat->tnodes;

	// Ends one past the largest node size present, so the list below stops there.
	max = KEYLENGTH;
	while (max > 0 && stat->nodesizes[max - 1] == 0)
		max--;
	pointers = 0;
	for (i = 1; i < max; i++) {
		if (stat->nodesizes[i] != 0) {
			seq_printf(seq, "  %u: %u", i, stat->nodesizes[i]);
			pointers += (1u << i) * stat->nodesizes[i];
		}
	}
	seq_putc(seq, '\n');
	seq_printf(seq, "\tPointers: %u\n", pointers);
	// TNODE_SIZE(0) above counted only the headers, so the slots are added here.
	bytes += (unsigned int)sizeof(struct key_vector *) * pointers;
	seq_printf(seq, "Null ptrs: %u\n", stat->nullpointers);
	seq_printf(seq, "Total size: %u  kB\n", (bytes + 1023) / 1024);
}

// Tables that share a trie each show the numbers of all of it, since the walk does not look at
// tb_id.
static int fib_triestat_seq_show(struct seq_file *seq, void *)
{
	struct net_namespace *net = (struct net_namespace *)seq->private_;
	struct trie_stat stat;

	seq_printf(seq, "Basic info: size of leaf: %zd bytes, size of tnode: %zd bytes.\n", (ssize_t)LEAF_SIZE,
		   (ssize_t)TNODE_SIZE(0));
	rcu_read_lock();
	for (struct fib_table *tb = fib_table_next(net, nullptr); tb; tb = fib_table_next(net, tb)) {
		fib_table_print(seq, tb);
		trie_collect_stats(tb, &stat);
		trie_show_stats(seq, &stat);
	}
	rcu_read_unlock();
	return 0;
}

// The main table's leaves in key order; position 0 is the header.
struct fib_route_iter {
	struct seq_netns_state p;
	// Position of the leaf whose key is remembered; 0 means that none is.
	loff_t pos;
	t_key key;
	struct key_vector *tnode;
	struct fib_table *main_tb;
};

static struct key_vector *fib_route_get_idx(struct fib_route_iter *iter, loff_t pos)
{
	struct key_vector *l;
	t_key key;

	// The remembered node may be gone since the last read: walk from the root to the remembered key.
	iter->tnode = trie_root(table_trie(iter->main_tb));
	// Resuming at the remembered key saves counting from the start; for an earlier position the
	// count begins again at the first leaf, position 1.
	if (iter->pos > 0 && pos >= iter->pos) {
		key = iter->key;
	} else {
		iter->pos = 1;
		key = 0;
	}
	// What remains is the number of leaves to skip: with position 5 remembered and 7 asked for,
	// two.
	pos -= iter->pos;
	while ((l = trie_next_leaf(&iter->tnode, key)) && (pos-- > 0)) {
		key = l->key + 1;
		iter->pos++;
		// Makes a break at the key wrap count as not found.
		l = nullptr;
		// The highest key was passed.
		if (!key)
			break;
	}
	if (l)
		iter->key = l->key;
	else
		iter->pos = 0;
	return l;
}

static void *fib_route_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct fib_route_iter *iter = (struct fib_route_iter *)seq->private_;

	rcu_read_lock();
	iter->main_tb = fib_table_get(iter->p.net, RT_TABLE_MAIN);
	if (!iter->main_tb)
		return nullptr;
	if (*pos != 0)
		return fib_route_get_idx(iter, *pos);
	iter->pos = 0;
	// KEY_MAX plus 1 wraps to 0, the key at which the walk begins after the header.
	iter->key = KEY_MAX;
	return SEQ_START_TOKEN;
}

static void *fib_route_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct fib_route_iter *iter = (struct fib_route_iter *)seq->private_;
	struct key_vector *l = nullptr;
	t_key key = iter->key + 1;

	++*pos;
	// After the header, or after the highest key, the walk starts over at the first leaf.
	if (v == SEQ_START_TOKEN || key == 0) {
		// The key wrapped after a real leaf, which therefore had the highest key, and the listing
		// ends.
		if (v != SEQ_START_TOKEN)
			return nullptr;
		iter->tnode = trie_root(table_trie(iter->main_tb));
		key = 0;
	}
	l = trie_next_leaf(&iter->tnode, key);
	if (l) {
		iter->key = l->key;
		// Moves in step with *pos, so that the next read can resume from this key.
		iter->pos++;
	} else {
		iter->pos = 0;
	}
	return l;
}

static void fib_route_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

// A length of 0 is answered apart because the shift by 32 would be undefined; 24 gives
// 255.255.255.0.
static __be32 prefix_mask_of(int plen) { return plen ? htonl(~0u << (KEYLENGTH - plen)) : 0; }

// Returns null for a block without next hops, so callers check the result.
static struct fib_nh_common *fib_first_nhc(struct fib_info *fi)
{
	if (fi->nh)
		return nexthop_fib_nhc(fi->nh, 0);
	return fi->fib_nhs ? &fi->fib_nh[0].nh_common : nullptr;
}

static unsigned int fib_route_flags(int type, __be32 mask, struct fib_info *fi)
{
	unsigned int flags = RTREQ_UP;

	if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
		flags = RTREQ_REJECT;
	if (fi) {
		struct fib_nh_common *nhc = fib_first_nhc(fi);

		if (nhc && nhc->nhc_gw_family == AF_INET && nhc->nhc_gw.ipv4)
			flags |= RTREQ_GATEWAY;
	}
	if (mask == htonl(0xFFFFFFFF))
		flags |= RTREQ_HOST;
	flags |= RTREQ_UP;
	return flags;
}

static int fib_route_seq_show(struct seq_file *seq, void *v)
{
	struct fib_route_iter *iter = (struct fib_route_iter *)seq->private_;
	struct fib_table *tb = iter->main_tb;
	struct key_vector *l = (struct key_vector *)v;
	struct fib_alias *fa;
	__be32 prefix;

	// Addresses print as the numbers their network-order words are on this big-endian machine.
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%-127s\n",
			   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
		return 0;
	}
	prefix = htonl(l->key);
	hlist_for_each_entry_rcu(fa, tn_leaf(l), fa_list) {
		struct fib_info *fi = fa->fa_info;
		__be32 mask = prefix_mask_of(KEYLENGTH - fa->fa_slen);
		unsigned int flags = fib_route_flags(fa->fa_type, mask, fi);

		// Broadcast and multicast routes are not listed, and neither are those of another table in
		// a shared trie.
		if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST)
			continue;
		if (fa->tb_id != tb->tb_id)
			continue;
		seq_setwidth(seq, 127);
		if (fi) {
			struct fib_nh_common *nhc = fib_first_nhc(fi);
			__be32 gw = 0;

			if (nhc && nhc->nhc_gw_family == AF_INET)
				gw = nhc->nhc_gw.ipv4;
			// Blocks without metrics show 0. The MTU column is derived from the advertised segment
			// size: 1460 prints as 1500, and 0 stays 0.
			u32 advmss = fi->fib_metrics ? fi->fib_metrics->metrics[RTAX_ADVMSS - 1] : 0;
			u32 window = fi->fib_metrics ? fi->fib_metrics->metrics[RTAX_WINDOW - 1] : 0;
			u32 rtt = fi->fib_metrics ? fi->fib_metrics->metrics[RTAX_RTT - 1] : 0;
			seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
				   nhc && nhc->nhc_dev ? nhc->nhc_dev->name : "*", ntohl(prefix), ntohl(gw), flags, 0, 0,
				   (int)fi->fib_priority, ntohl(mask), advmss ? (int)(advmss + 40) : 0, window, rtt >> 3);
		} else {
			seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", ntohl(prefix), 0, flags, 0,
				   0, 0, ntohl(mask), 0, 0, 0);
		}
		seq_pad(seq, '\n');
	}
	return 0;
}

static const struct seq_operations fib_route_seq_ops = {
	.start = fib_route_seq_start,
	.stop = fib_route_seq_stop,
	.next = fib_route_seq_next,
	.show = fib_route_seq_show,
};

// Creates all three entries or none: a failure removes the ones already made, in reverse order,
// and returns -ENOMEM.
int fib_proc_init(struct net_namespace *net)
{
	if (!proc_create_net_data("fib_trie", 0444, net->proc_dir, &fib_trie_seq_ops, sizeof(struct fib_trie_iter),
				  nullptr))
		goto out1;
	if (!proc_create_net_single("fib_triestat", 0444, net->proc_dir, fib_triestat_seq_show, nullptr))
		goto out2;
	if (!proc_create_net_data("route", 0444, net->proc_dir, &fib_route_seq_ops, sizeof(struct fib_route_iter),
				  nullptr))
		goto out3;
	return 0;
out3:
	remove_proc_entry("fib_triestat", net->proc_dir);
out2:
	remove_proc_entry("fib_trie", net->proc_dir);
out1:
	return -ENOMEM;
}

void fib_proc_exit(struct net_namespace *net)
{
	remove_proc_entry("fib_trie", net->proc_dir);
	remove_proc_entry("fib_triestat", net->proc_dir);
	remove_proc_entry("route", net->proc_dir);
}
