// The longest-prefix-match trie: values stored under bit-string prefixes,
// looked up with full keys. A Patricia trie with two children per node:
// lookups walk it under RCU without a lock, changes hold the trie lock
// and free what they replace after a grace period.
#include <zelvo/bpf.h>
#include <zelvo/btf.h>
#include <zelvo/spinlock.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <zelvo/bitops.h>
#include <zelvo/kernel.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>

// A node made only to branch: it carries no value.
#define LPM_TREE_NODE_FLAG_IM 0x1U

// A value sits in data straight after the trie's data_size prefix bytes. A branch-only node is
// allocated without room for one, so its flag must be checked before the value is used.
struct lpm_trie_node {
	struct callback_head rcu;
	// child[b] holds longer prefixes whose bit number prefixlen is b. A branch-only node has both
	// children; trie_delete_elem() keeps this true and trie_get_next_key() relies on it.
	struct lpm_trie_node *child[2];
	u32 prefixlen;
	u32 flags;
	// Copied whole from the key. Bits past prefixlen stay as given and do no harm, since matching
	// is capped at prefixlen.
	u8 data[];
};

struct lpm_trie {
	struct bpf_map map;
	struct lpm_trie_node *root;
	// Counts prefixes that hold a value, not branch-only nodes. Changed under the lock.
	u32 n_entries;
	u32 max_prefixlen;
	u32 data_size;
	spinlock_t lock;
};

#define LPM_DATA_SIZE_MAX 256U
#define LPM_DATA_SIZE_MIN 1U
#define LPM_KEY_SIZE_MAX (sizeof(struct bpf_lpm_trie_key_hdr) + LPM_DATA_SIZE_MAX)
#define LPM_KEY_SIZE_MIN (sizeof(struct bpf_lpm_trie_key_hdr) + LPM_DATA_SIZE_MIN)
// A node holding the largest key must still fit the general allocator's
// largest block (8 MiB), the header measured as on the target.
#define LPM_NODE_HEADER_TARGET 24U
#define LPM_VAL_SIZE_MAX ((8U << 20) - LPM_DATA_SIZE_MAX - LPM_NODE_HEADER_TARGET)
#define LPM_VAL_SIZE_MIN 1U
#define LPM_CREATE_FLAG_MASK (BPF_F_NO_PREALLOC | BPF_F_NUMA_NODE | BPF_F_ACCESS_MASK)

// Ties the constant to the real layout where pointers have 4 bytes: a field added to the node
// stops the build instead of silently upsetting LPM_VAL_SIZE_MAX.
static_assert(sizeof(void *) != 4 || sizeof(struct lpm_trie_node) == LPM_NODE_HEADER_TARGET);

static struct lpm_trie *to_trie(const struct bpf_map *map)
{
	return container_of((struct bpf_map *)map, struct lpm_trie, map);
}

// Bit index of a byte string, most significant bit of byte 0 first.
static inline int extract_bit(const u8 *data, u32 index) { return !!(data[index / 8] & (1 << (7 - (index % 8)))); }

// Counts the leading bits that node and key share, capped at the shorter of the two prefix
// lengths. Compares 4 bytes at a time, then 2, then 1, so 7 data bytes are read as 4 + 2 + 1 and
// never past data_size.
static u32 longest_prefix_match(const struct lpm_trie *trie, const struct lpm_trie_node *node,
				const struct bpf_lpm_trie_key_u8 *key)
{
	u32 key_prefixlen = key->prefixlen;
	u32 limit = node->prefixlen < key_prefixlen ? node->prefixlen : key_prefixlen;
	u32 prefixlen = 0, i = 0;

	while (trie->data_size >= i + 4) {
		u32 diff = get_unaligned_be32(&node->data[i]) ^ get_unaligned_be32(&key->data[i]);

		prefixlen += 32 - fls(diff);
		if (prefixlen >= limit)
			return limit;
		if (diff)
			return prefixlen;
		i += 4;
	}
	if (trie->data_size >= i + 2) {
		u32 diff = ((u32)node->data[i] << 8 | node->data[i + 1]) ^ ((u32)key->data[i] << 8 | key->data[i + 1]);

		prefixlen += 16 - fls(diff);
		if (prefixlen >= limit)
			return limit;
		if (diff)
			return prefixlen;
		i += 2;
	}
	if (trie->data_size >= i + 1) {
		prefixlen += 8 - fls((u32)(node->data[i] ^ key->data[i]));
		if (prefixlen >= limit)
			return limit;
	}
	// Reached only when the last single byte differs before the limit.
	return prefixlen;
}

static void *trie_lookup_elem(struct bpf_map *map, void *_key)
{
	struct lpm_trie *trie = to_trie(map);
	struct bpf_lpm_trie_key_u8 *key = (struct bpf_lpm_trie_key_u8 *)_key;
	struct lpm_trie_node *node, *found = nullptr;

	if (key->prefixlen > trie->max_prefixlen)
		return nullptr;
	for (node = rcu_dereference(trie->root); node;) {
		u32 matchlen = longest_prefix_match(trie, node, key);

		// Nothing can be longer than this match. Stopping here also keeps extract_bit() below from
		// reading one bit past the key's data.
		if (matchlen == trie->max_prefixlen) {
			found = node;
			break;
		}
		// Fewer bits match than the node holds: nothing below matches either.
		if (matchlen < node->prefixlen)
			break;
		if (!(node->flags & LPM_TREE_NODE_FLAG_IM))
			found = node;
		node = rcu_dereference(node->child[extract_bit(key->data, node->prefixlen)]);
	}
	if (!found)
		return nullptr;
	// Points into the node itself, not at a copy, so it must not be used beyond the RCU protection
	// that covers the lookup.
	return found->data + trie->data_size;
}

// Leaves prefixlen and the prefix bytes for the caller to fill in before the node is linked. A
// null value asks for a branch-only node.
static struct lpm_trie_node *lpm_trie_node_alloc(struct lpm_trie *trie, const void *value)
{
	u32 size = sizeof(struct lpm_trie_node) + trie->data_size;
	struct lpm_trie_node *node;

	if (value)
		size += trie->map.value_size;
	// Under the trie lock with interrupts off: no sleeping, no warning.
	node = (struct lpm_trie_node *)bpf_map_kmalloc_node(&trie->map, size, GFP_NOWAIT | __GFP_NOWARN,
							    trie->map.numa_node);
	if (!node)
		return nullptr;
	node->flags = 0;
	node->child[0] = nullptr;
	node->child[1] = nullptr;
	if (value)
		memcpy(node->data + trie->data_size, value, trie->map.value_size);
	return node;
}

// Called when a prefix gains a value it did not have, so BPF_EXIST must fail here. The entry is
// counted at once; a caller that fails later has to take it back.
static int trie_check_add_elem(struct lpm_trie *trie, u64 flags)
{
	if (flags == BPF_EXIST)
		return -ENOENT;
	if (trie->n_entries == trie->map.max_entries)
		return -ENOSPC;
	trie->n_entries++;
	return 0;
}

static long trie_update_elem(struct bpf_map *map, void *_key, void *value, u64 flags)
{
	struct lpm_trie *trie = to_trie(map);
	struct bpf_lpm_trie_key_u8 *key = (struct bpf_lpm_trie_key_u8 *)_key;
	struct lpm_trie_node *node, *im_node, *new_node, *free_node = nullptr;
	struct lpm_trie_node **slot;
	unsigned long irq_flags;
	u32 matchlen = 0, prefixlen = key->prefixlen;
	long ret = 0;

	if (unlikely(flags > BPF_EXIST))
		return -EINVAL;
	if (prefixlen > trie->max_prefixlen)
		return -EINVAL;

	spin_lock_irqsave(&trie->lock, irq_flags);
	// Allocated before the walk because each successful outcome links it. The error paths free it
	// at out.
	new_node = lpm_trie_node_alloc(trie, value);
	if (!new_node) {
		ret = -ENOMEM;
		goto out;
	}
	new_node->prefixlen = prefixlen;
	memcpy(new_node->data, key->data, trie->data_size);

	slot = &trie->root;
	// slot is the link to rewrite, which lets the root and child pointers be handled alike. The
	// walk ends at an empty link, at the exact prefix, or at a node that is longer than the new
	// prefix or diverges from it.
	while ((node = *slot)) {
		matchlen = longest_prefix_match(trie, node, key);
		if (node->prefixlen != matchlen || node->prefixlen == prefixlen || node->prefixlen == trie->max_prefixlen)
			break;
		slot = &node->child[extract_bit(key->data, node->prefixlen)];
	}

	if (!node) {
		ret = trie_check_add_elem(trie, flags);
		if (ret)
			goto out;
		rcu_assign_pointer(*slot, new_node);
		goto out;
	}

	// The exact prefix is there already: the new node takes its place.
	if (node->prefixlen == matchlen) {
		if (!(node->flags & LPM_TREE_NODE_FLAG_IM)) {
			if (flags == BPF_NOEXIST) {
				ret = -EEXIST;
				goto out;
			}
		} else {
			// Giving a branch-only node a value adds an entry, although the number of nodes stays
			// the same.
			ret = trie_check_add_elem(trie, flags);
			if (ret)
				goto out;
		}
		// The children are taken over before the node is published, so a reader finds the same
		// subtrees through the old node or the new one.
		new_node->child[0] = node->child[0];
		new_node->child[1] = node->child[1];
		rcu_assign_pointer(*slot, new_node);
		free_node = node;
		goto out;
	}

	ret = trie_check_add_elem(trie, flags);
	if (ret)
		goto out;

	// The new prefix covers the node found: it becomes its parent.
	if (matchlen == prefixlen) {
		new_node->child[extract_bit(node->data, matchlen)] = node;
		rcu_assign_pointer(*slot, new_node);
		goto out;
	}

	im_node = lpm_trie_node_alloc(trie, nullptr);
	if (!im_node) {
		trie->n_entries--;
		ret = -ENOMEM;
		goto out;
	}
	im_node->prefixlen = matchlen;
	im_node->flags |= LPM_TREE_NODE_FLAG_IM;
	// Either node's bytes would do, since both agree on the first matchlen bits.
	memcpy(im_node->data, node->data, trie->data_size);
	if (extract_bit(key->data, matchlen)) {
		im_node->child[0] = node;
		im_node->child[1] = new_node;
	} else {
		im_node->child[0] = new_node;
		im_node->child[1] = node;
	}
	// Complete before it is reachable.
	rcu_assign_pointer(*slot, im_node);
out:
	// On an error new_node was never linked, so no reader can hold it and it needs no grace
	// period.
	if (ret)
		kfree(new_node);
	spin_unlock_irqrestore(&trie->lock, irq_flags);
	kfree_rcu(free_node, rcu);
	return ret;
}

// Removes only an exact prefix that holds a value. trim is the link to the node and trim2 the link
// to its parent, so either can be cut out without searching again.
static long trie_delete_elem(struct bpf_map *map, void *_key)
{
	struct lpm_trie *trie = to_trie(map);
	struct bpf_lpm_trie_key_u8 *key = (struct bpf_lpm_trie_key_u8 *)_key;
	struct lpm_trie_node **trim, **trim2;
	struct lpm_trie_node *node, *parent;
	struct lpm_trie_node *free_node = nullptr, *free_parent = nullptr;
	unsigned long irq_flags;
	u32 matchlen = 0, prefixlen = key->prefixlen;
	long ret = 0;

	if (prefixlen > trie->max_prefixlen)
		return -EINVAL;

	spin_lock_irqsave(&trie->lock, irq_flags);
	trim = &trie->root;
	trim2 = trim;
	parent = nullptr;
	while ((node = *trim)) {
		matchlen = longest_prefix_match(trie, node, key);
		if (node->prefixlen != matchlen || node->prefixlen == prefixlen)
			break;
		parent = node;
		trim2 = trim;
		trim = &node->child[extract_bit(key->data, node->prefixlen)];
	}
	if (!node || node->prefixlen != prefixlen || node->prefixlen != matchlen ||
	    (node->flags & LPM_TREE_NODE_FLAG_IM)) {
		ret = -ENOENT;
		goto out;
	}
	trie->n_entries--;

	// Still a branch point: it stays, without its value.
	if (node->child[0] && node->child[1]) {
		// The flag alone hides the value from lookups and key walks. A later update of this prefix
		// replaces the whole node.
		node->flags |= LPM_TREE_NODE_FLAG_IM;
		goto out;
	}
	// A leaf under a branch-only parent takes the parent with it.
	if (parent && (parent->flags & LPM_TREE_NODE_FLAG_IM) && !node->child[0] && !node->child[1]) {
		// A branch-only node needs two children, so the sibling moves up into the parent's place.
		if (node == parent->child[0])
			rcu_assign_pointer(*trim2, parent->child[1]);
		else
			rcu_assign_pointer(*trim2, parent->child[0]);
		free_parent = parent;
		free_node = node;
		goto out;
	}
	// At most one child is left at this point, and it can take over the link because it already
	// lies on the same side of whatever is above.
	if (node->child[0])
		rcu_assign_pointer(*trim, node->child[0]);
	else if (node->child[1])
		rcu_assign_pointer(*trim, node->child[1]);
	else
		RCU_INIT_POINTER(*trim, nullptr);
	free_node = node;
out:
	spin_unlock_irqrestore(&trie->lock, irq_flags);
	kfree_rcu(free_parent, rcu);
	kfree_rcu(free_node, rcu);
	return ret;
}

static struct bpf_map *trie_alloc(union bpf_attr *attr)
{
	u32 flags = attr->map_flags;
	struct lpm_trie *trie;

	// BPF_F_NO_PREALLOC is mandatory, as nodes are allocated on update. Asking for both read-only
	// and write-only program access is refused.
	if (attr->max_entries == 0 || !(flags & BPF_F_NO_PREALLOC) || (flags & ~LPM_CREATE_FLAG_MASK) ||
	    (flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)) == (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG) ||
	    attr->key_size < LPM_KEY_SIZE_MIN || attr->key_size > LPM_KEY_SIZE_MAX ||
	    attr->value_size < LPM_VAL_SIZE_MIN || attr->value_size > LPM_VAL_SIZE_MAX)
		return (struct bpf_map *)ERR_PTR(-EINVAL);

	trie = (struct lpm_trie *)bpf_map_area_alloc(sizeof(*trie), -1);
	if (!trie)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&trie->map, attr);
	// The key is a header plus data: 4 data bytes give a max_prefixlen of 32.
	trie->data_size = attr->key_size - (u32)sizeof(struct bpf_lpm_trie_key_hdr);
	trie->max_prefixlen = trie->data_size * 8;
	spin_lock_init(&trie->lock);
	return &trie->map;
}

static void trie_free(struct bpf_map *map)
{
	struct lpm_trie *trie = to_trie(map);
	struct lpm_trie_node **slot;
	struct lpm_trie_node *node;

	// No reader is left: free bottom-up, each time a childless node.
	for (;;) {
		// Starting again from the root after each free needs neither recursion nor a stack.
		// Clearing the link is what eventually leaves the parent childless.
		slot = &trie->root;
		for (;;) {
			node = *slot;
			if (!node)
				goto out;
			if (node->child[0]) {
				slot = &node->child[0];
				continue;
			}
			if (node->child[1]) {
				slot = &node->child[1];
				continue;
			}
			kfree(node);
			*slot = nullptr;
			break;
		}
	}
out:
	bpf_map_area_free(trie);
}

// Yields the keys in post-order, so longer prefixes come before the shorter ones that cover them.
// The path to the given key is kept on a stack, because nodes have no parent pointer.
static int trie_get_next_key(struct bpf_map *map, void *_key, void *_next_key)
{
	struct lpm_trie *trie = to_trie(map);
	struct bpf_lpm_trie_key_u8 *key = (struct bpf_lpm_trie_key_u8 *)_key;
	struct bpf_lpm_trie_key_u8 *next_key = (struct bpf_lpm_trie_key_u8 *)_next_key;
	struct lpm_trie_node *node, *next_node = nullptr, *parent, *search_root;
	struct lpm_trie_node **node_stack = nullptr;
	int err = 0, stack_ptr = -1;
	u32 matchlen = 0;

	search_root = rcu_dereference(trie->root);
	if (!search_root)
		return -ENOENT;
	// No key, or one that cannot be stored: the walk starts over.
	if (!key || key->prefixlen > trie->max_prefixlen)
		goto find_leftmost;

	// Prefix lengths grow strictly on the way down, so a path holds at most one node for each
	// length from 0 to max_prefixlen.
	node_stack = (struct lpm_trie_node **)kmalloc_array(trie->max_prefixlen + 1, sizeof(struct lpm_trie_node *),
							     GFP_ATOMIC | __GFP_NOWARN);
	if (!node_stack)
		return -ENOMEM;

	for (node = search_root; node;) {
		node_stack[++stack_ptr] = node;
		matchlen = longest_prefix_match(trie, node, key);
		if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen)
			break;
		node = rcu_dereference(node->child[extract_bit(key->data, node->prefixlen)]);
	}
	// The key is not stored, perhaps deleted since the last call. search_root is still the root,
	// so the walk starts over.
	if (!node || node->prefixlen != matchlen || (node->flags & LPM_TREE_NODE_FLAG_IM))
		goto find_leftmost;

	// Post-order: after a left subtree its right sibling, then the parent.
	for (node = node_stack[stack_ptr]; stack_ptr > 0; stack_ptr--) {
		parent = node_stack[stack_ptr - 1];
		// Coming up from child[1] means both subtrees are done, and only the parent itself
		// remains.
		if (rcu_dereference(parent->child[0]) == node) {
			search_root = rcu_dereference(parent->child[1]);
			if (search_root)
				goto find_leftmost;
		}
		if (!(parent->flags & LPM_TREE_NODE_FLAG_IM)) {
			next_node = parent;
			goto do_copy;
		}
		node = parent;
	}
	err = -ENOENT;
	goto free_stack;

find_leftmost:
	// Descends to the first node in post-order, preferring child[0]. A branch-only node cannot be
	// the answer, but its child[0] is always there, so next_node is set by the end.
	for (node = search_root; node;) {
		if (node->flags & LPM_TREE_NODE_FLAG_IM) {
			node = rcu_dereference(node->child[0]);
		} else {
			next_node = node;
			node = rcu_dereference(node->child[0]);
			if (!node)
				node = rcu_dereference(next_node->child[1]);
		}
	}
do_copy:
	next_key->prefixlen = next_node->prefixlen;
	memcpy(next_key->data, next_node->data, trie->data_size);
free_stack:
	kfree(node_stack);
	return err;
}

static u64 trie_mem_usage(const struct bpf_map *map)
{
	struct lpm_trie *trie = to_trie(map);
	u64 elem_size = (u64)trie->data_size + sizeof(struct lpm_trie_node) + map->value_size;

	// Read without the lock, so the result is a snapshot. Branch-only nodes are not included, and
	// the 64-bit elem_size keeps the product from wrapping at 4 GiB.
	return elem_size * READ_ONCE(trie->n_entries);
}

// The key is a record: a prefix length, then the data bits.
static int trie_check_btf(const struct bpf_map *, const struct btf *, const struct btf_type *key_type,
			  const struct btf_type *)
{
	return btf_kind(key_type) == BTF_KIND_STRUCT ? 0 : -EINVAL;
}

const struct bpf_map_ops trie_map_ops = {
	.map_alloc = trie_alloc,
	.map_free = trie_free,
	.map_get_next_key = trie_get_next_key,
	.map_lookup_batch = generic_map_lookup_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = trie_lookup_elem,
	.map_update_elem = trie_update_elem,
	.map_delete_elem = trie_delete_elem,
	.map_check_btf = trie_check_btf,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = trie_mem_usage,
};
