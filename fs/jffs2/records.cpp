// The node references of each eraseblock with their space accounting, the
// inode-cache hash, the fragment tree of an inode and the sorted list of a
// directory's entries.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/sched.h>

#include "records.h"

// Garbage collection copies a node verbatim only when no other node shares
// one of its 4096-byte pages of the file.
#define JFFS2_FILE_PAGE 4096u

// Reserves nr empty reference slots past the last node of jeb, so that up to nr later calls of
// jffs2_link_node_ref need not allocate memory. Empty slots left from an earlier call are counted
// first, and a new block is allocated only where the chain ends. Returns -ENOMEM when a block
// cannot be had.
int jffs2_prealloc_raw_node_refs(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, int nr)
{
	// Where a new reference block is hung: last_node, or the link slot passed last.
	struct jffs2_raw_node_ref **hang = &jeb->last_node;
	struct jffs2_raw_node_ref *ref = *hang;
	int i = nr;

	(void)c;
	// A last_node that is still empty is itself the first usable slot, as in a block with space
	// reserved but nothing linked yet.
	if (ref && ref->flash_offset != REF_EMPTY_NODE)
		ref++;
	while (i) {
		if (!ref) {
			ref = jffs2_alloc_refblock();
			// Blocks hung before the failure stay in the chain, where the next attempt finds them;
			// allocated_refs keeps its old value.
			if (!ref)
				return -ENOMEM;
			*hang = ref;
		}
		// The link slot ends a reference block and holds no node. It is not counted against nr;
		// its next_in_ino leads to the next block, or is null where one must be hung.
		if (ref->flash_offset == REF_LINK_NODE) {
			hang = &ref->next_in_ino;
			ref = *hang;
			continue;
		}
		i--;
		ref++;
	}
	// The count is set, not added to, because the walk has counted the old empty slots again. With
	// 1 slot left over and nr = 3, two more are found and the count is 3.
	jeb->allocated_refs = nr;
	return 0;
}

// Takes the next reserved slot for a node of len bytes at ofs, whose low bits carry the reference
// state, and moves len from free space to the counter of that state. Nodes must be linked in flash
// order without gaps. A null ic leaves the reference outside the node list of an inode.
struct jffs2_raw_node_ref *jffs2_link_node_ref(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, u32 ofs,
					       u32 len, struct jffs2_inode_cache *ic)
{
	struct jffs2_raw_node_ref *ref;

	// Without a reservation the search below could run past the last block, so this stops at once.
	BUG_ON(!jeb->allocated_refs);
	jeb->allocated_refs--;

	ref = jeb->last_node;
	while (ref->flash_offset != REF_EMPTY_NODE) {
		if (ref->flash_offset == REF_LINK_NODE)
			ref = ref->next_in_ino;
		else
			ref++;
	}
	ref->flash_offset = ofs;

	// The first node has to start exactly at the beginning of the eraseblock; each later one has
	// to start at the write position. Lengths are worked out from neighbouring offsets, so a gap
	// would be charged to the node before it.
	if (!jeb->first_node) {
		jeb->first_node = ref;
		BUG_ON(jffs2_ref_ofs(ref) != jeb->offset);
	} else if (unlikely(jffs2_ref_ofs(ref) != jffs2_write_pos(c, jeb))) {
		u32 last = jffs2_ref_ofs(jeb->last_node);

		jffs2_error("Adding new ref %p at (0x%08x-0x%08x) not immediately after previous (0x%08x-0x%08x)\n",
			    ref, jffs2_ref_ofs(ref), jffs2_ref_ofs(ref) + len, last, jffs2_write_pos(c, jeb));
		BUG();
	}
	jeb->last_node = ref;

	if (ic) {
		ref->next_in_ino = ic->nodes;
		ic->nodes = ref;
	} else {
		ref->next_in_ino = nullptr;
	}

	// Block and filesystem totals change by the same amount. A REF_NORMAL node of 68 bytes adds 68
	// to both used_size fields and takes 68 from both free_size fields.
	switch (jffs2_ref_state(ref)) {
	case REF_UNCHECKED:
		c->unchecked_size += len;
		jeb->unchecked_size += len;
		break;
	case REF_NORMAL:
	case REF_PRISTINE:
		c->used_size += len;
		jeb->used_size += len;
		break;
	case REF_OBSOLETE:
		c->dirty_size += len;
		jeb->dirty_size += len;
		break;
	}
	// This must come after the position check above, because the write position advances as
	// free_size shrinks.
	c->free_size -= len;
	jeb->free_size -= len;
	return ref;
}

// The length of a node is not stored but is the distance to the start of its successor, or to the
// write position for the last node. With nodes at 0x1000 and 0x1044, the first is 0x44 bytes long.
// A null jeb is accepted and looked up from the offset when needed.
u32 ref_totlen(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, struct jffs2_raw_node_ref *ref)
{
	struct jffs2_raw_node_ref *next = jffs2_ref_successor(ref);
	u32 end;

	if (next) {
		end = jffs2_ref_ofs(next);
	} else {
		if (!jeb)
			jeb = &c->blocks[ref->flash_offset / c->sector_size];
		// Only the last node may lack a successor; for another one the write position would give a
		// wrong length.
		if (unlikely(ref != jeb->last_node)) {
			pr_crit("jffs2: ref %p @0x%08x is not jeb->last_node (%p @0x%08x)\n", ref, jffs2_ref_ofs(ref),
				jeb->last_node, jeb->last_node ? jffs2_ref_ofs(jeb->last_node) : 0);
			BUG();
		}
		end = jffs2_write_pos(c, jeb);
	}
	return end - jffs2_ref_ofs(ref);
}

// Accounts for size bytes at the write position as dirty. Unless the last node is already
// obsolete, this uses up a reserved slot, so jffs2_prealloc_raw_node_refs must have been called
// before. Zero bytes change nothing.
int jffs2_scan_dirty_space(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, u32 size)
{
	if (!size)
		return 0;
	if (unlikely(size > jeb->free_size)) {
		pr_crit("jffs2: Dirty space 0x%x larger then free_size 0x%x (wasted 0x%x)\n", size, jeb->free_size,
			jeb->wasted_size);
		BUG();
	}
	if (jeb->last_node && jffs2_ref_is_obsolete(jeb->last_node)) {
		// The obsolete node at the write position simply grows.
		c->dirty_size += size;
		c->free_size -= size;
		jeb->dirty_size += size;
		jeb->free_size -= size;
	} else {
		// No size fields are touched here, since linking an obsolete reference already moves the
		// bytes from free to dirty.
		jffs2_link_node_ref(c, jeb, jffs2_write_pos(c, jeb) | REF_OBSOLETE, size, nullptr);
	}
	return 0;
}

// Frees whole reference blocks, not single references. The first node sits in the first slot of
// its block, so the pointer to it is also the pointer to the block.
void jffs2_free_raw_node_refs(struct jffs2_sb_info *c)
{
	for (u32 i = 0; i < c->nr_blocks; i++) {
		struct jffs2_eraseblock *jeb = &c->blocks[i];
		// A block with slots reserved but no node yet holds its reference block at last_node.
		struct jffs2_raw_node_ref *this_ = jeb->first_node ? jeb->first_node : jeb->last_node;

		while (this_) {
			// The link to the next block lies inside the block about to be freed, so it is read
			// first.
			struct jffs2_raw_node_ref *next = this_[REFS_PER_BLOCK].next_in_ino;

			jffs2_free_refblock(this_);
			this_ = next;
		}
		jeb->first_node = jeb->last_node = nullptr;
	}
}

// Each hash chain is sorted by ascending inode number, so the search stops at the first number not
// below ino. Returns null if that entry is missing or has another number.
struct jffs2_inode_cache *jffs2_get_ino_cache(struct jffs2_sb_info *c, u32 ino)
{
	struct jffs2_inode_cache *ret = c->inocache_list[ino % c->inocache_hashsize];

	while (ret && ret->ino < ino)
		ret = ret->next;
	if (ret && ret->ino != ino)
		ret = nullptr;
	return ret;
}

// Inserts the record at its sorted place, which the early stop in jffs2_get_ino_cache relies on.
// An inode number of 0 asks for a new one: with highest_ino at 41 the record gets 42.
void jffs2_add_ino_cache(struct jffs2_sb_info *c, struct jffs2_inode_cache *new_)
{
	struct jffs2_inode_cache **prev;

	if (!new_->ino)
		new_->ino = ++c->highest_ino;
	prev = &c->inocache_list[new_->ino % c->inocache_hashsize];
	while ((*prev) && (*prev)->ino < new_->ino)
		prev = &(*prev)->next;
	new_->next = *prev;
	*prev = new_;
}

// Unlinks the record if its chain holds it, then frees it except in the two states below. The
// caller must not use old afterwards unless it is in one of those states.
void jffs2_del_ino_cache(struct jffs2_sb_info *c, struct jffs2_inode_cache *old)
{
	struct jffs2_inode_cache **prev;

	// Its extended-attribute references must have been released first.
	BUG_ON(old->xref);
	prev = &c->inocache_list[old->ino % c->inocache_hashsize];
	while ((*prev) && (*prev)->ino < old->ino)
		prev = &(*prev)->next;
	if ((*prev) == old)
		*prev = old->next;
	// The reader and the teardown free the record they hold themselves.
	if (old->state != INO_STATE_READING && old->state != INO_STATE_CLEARING)
		jffs2_free_inode_cache(old);
}

void jffs2_free_ino_caches(struct jffs2_sb_info *c)
{
	for (int i = 0; i < c->inocache_hashsize; i++) {
		struct jffs2_inode_cache *this_ = c->inocache_list[i];

		while (this_) {
			struct jffs2_inode_cache *next = this_->next;

			// The extended-attribute data hangs off the record, so it is released while the record
			// still exists.
			jffs2_xattr_free_inode(c, this_);
			jffs2_free_inode_cache(this_);
			this_ = next;
		}
		c->inocache_list[i] = nullptr;
	}
}

// The state is stored before the wake-up, so that a woken waiter that checks it again finds the
// new value.
void jffs2_set_inocache_state(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic, int state)
{
	ic->state = (u16)state;
	wake_up_all(&c->inocache_wq);
}

// Returns the fragment that covers offset or, failing that, the nearest one ending at or before
// it; null if there is neither. With fragments 0-99 and 100-199, offset 150 and offset 250 both
// give the second. Callers must therefore check whether the result really covers the offset.
struct jffs2_node_frag *jffs2_lookup_node_frag(struct rb_root *fragtree, u32 offset)
{
	struct rb_node *next = fragtree->node;
	struct jffs2_node_frag *prev = nullptr;

	while (next) {
		struct jffs2_node_frag *frag = rb_entry(next, struct jffs2_node_frag, rb);

		if (frag->ofs + frag->size <= offset) {
			// The best candidate so far among those that end before offset.
			if (!prev || frag->ofs > prev->ofs)
				prev = frag;
			next = frag->rb.right;
		} else if (frag->ofs > offset) {
			next = frag->rb.left;
		} else {
			return frag;
		}
	}
	return prev;
}

// Takes away the permission to copy the node verbatim. Holes have no node, so null is accepted.
static void mark_node_normal(struct jffs2_full_dnode *fn)
{
	if (fn && fn->raw)
		jffs2_ref_set_normal(fn->raw);
}

static struct jffs2_node_frag *new_fragment(struct jffs2_full_dnode *fn, u32 ofs, u32 size)
{
	struct jffs2_node_frag *newfrag = jffs2_alloc_node_frag();

	if (likely(newfrag)) {
		newfrag->ofs = ofs;
		newfrag->size = size;
		newfrag->node = fn;
	} else {
		jffs2_error("cannot allocate a jffs2_node_frag object\n");
	}
	return newfrag;
}

// Links newfrag in the subtree of base, where its offset belongs; the caller rebalances.
static void jffs2_fragtree_insert(struct jffs2_node_frag *newfrag, struct jffs2_node_frag *base)
{
	struct rb_node *parent = &base->rb;
	// The walk starts from a local pointer to base; as base is never null, link has moved to a
	// real child slot by the time the loop ends.
	struct rb_node **link = &parent;

	while (*link) {
		parent = *link;
		base = rb_entry(parent, struct jffs2_node_frag, rb);
		if (newfrag->ofs > base->ofs) {
			link = &base->rb.right;
		} else if (newfrag->ofs < base->ofs) {
			link = &base->rb.left;
		} else {
			jffs2_error("duplicate frag at %08x (%p,%p)\n", newfrag->ofs, newfrag, base);
			BUG();
		}
	}
	rb_link_node(&newfrag->rb, parent, link);
}

static void insert_below(struct rb_root *root, struct jffs2_node_frag *newfrag, struct jffs2_node_frag *base)
{
	jffs2_fragtree_insert(newfrag, base);
	rb_insert_color(&newfrag->rb, root);
}

// The fragment stops providing its range; its node goes when no fragment is left.
static void drop_fragment(struct jffs2_sb_info *c, struct jffs2_node_frag *this_)
{
	if (this_->node) {
		this_->node->frags--;
		if (!this_->node->frags) {
			jffs2_mark_node_obsolete(c, this_->node->raw);
			jffs2_free_full_dnode(this_->node);
		} else {
			// Other fragments still use the node, but part of its data is now superseded, so it
			// may no longer be copied verbatim.
			jffs2_ref_set_normal(this_->node->raw);
		}
	}
	jffs2_free_node_frag(this_);
}

// Appends newfrag after this (the last fragment, or none), with a hole up to it when needed.
static int append_after_last(struct rb_root *root, struct jffs2_node_frag *newfrag, struct jffs2_node_frag *this_,
			       u32 lastend)
{
	// Holes are filed as fragments without a node, which keeps the tree free of gaps. If the file
	// ends at 100 and newfrag starts at 300, a hole of 200 bytes at 100 goes in first.
	if (lastend < newfrag->ofs) {
		struct jffs2_node_frag *hole = new_fragment(nullptr, lastend, newfrag->ofs - lastend);

		if (unlikely(!hole)) {
			jffs2_free_node_frag(newfrag);
			return -ENOMEM;
		}
		if (this_)
			rb_link_node(&hole->rb, &this_->rb, &this_->rb.right);
		else
			rb_link_node(&hole->rb, nullptr, &root->node);
		rb_insert_color(&hole->rb, root);
		this_ = hole;
	}
	// The last fragment in the tree has no right child, so that slot is free to link into.
	if (this_)
		rb_link_node(&newfrag->rb, &this_->rb, &this_->rb.right);
	else
		rb_link_node(&newfrag->rb, nullptr, &root->node);
	rb_insert_color(&newfrag->rb, root);
	return 0;
}

// Files newfrag, cutting or obsoleting what it overlaps. Frees newfrag on failure.
static int file_fragment(struct jffs2_sb_info *c, struct rb_root *root, struct jffs2_node_frag *newfrag)
{
	struct jffs2_node_frag *this_ = jffs2_lookup_node_frag(root, newfrag->ofs);
	u32 newend = newfrag->ofs + newfrag->size;
	u32 lastend = this_ ? this_->ofs + this_->size : 0;

	if (lastend <= newfrag->ofs) {
		// lastend - 1 is the last byte in use. An end of 4096 lies in page 0, so a new fragment at
		// 4096 shares no page with it.
		if (lastend && (lastend - 1) / JFFS2_FILE_PAGE == newfrag->ofs / JFFS2_FILE_PAGE) {
			mark_node_normal(this_->node);
			mark_node_normal(newfrag->node);
		}
		return append_after_last(root, newfrag, this_, lastend);
	}

	if (this_->ofs < newfrag->ofs) {
		mark_node_normal(this_->node);
		mark_node_normal(newfrag->node);
		if (lastend > newend) {
			// The new node lies inside this fragment: split it around the new one.
			struct jffs2_node_frag *tail = new_fragment(this_->node, newend, lastend - newend);

			// The tail is allocated before the tree or the sizes are changed, so a failure leaves
			// the old fragments intact.
			if (unlikely(!tail)) {
				jffs2_free_node_frag(newfrag);
				return -ENOMEM;
			}
			// One node now provides two fragments, head and tail, and must outlive the loss of
			// either.
			if (this_->node)
				this_->node->frags++;
			// The head is cut before the inserts. For 0-999 and a new node at 200-299, the head
			// keeps 200 bytes, and the tail starts at 300 with 700.
			this_->size = newfrag->ofs - this_->ofs;
			insert_below(root, newfrag, this_);
			insert_below(root, tail, newfrag);
			return 0;
		}
		this_->size = newfrag->ofs - this_->ofs;
		insert_below(root, newfrag, this_);
	} else {
		// Both fragments start at the same offset, so the new one can take over the tree position
		// without rebalancing. The old one is then either dropped or cut at the front and inserted
		// again behind it.
		rb_replace_node(&this_->rb, &newfrag->rb, root);
		if (newend >= lastend) {
			drop_fragment(c, this_);
		} else {
			this_->ofs += newfrag->size;
			this_->size -= newfrag->size;
			insert_below(root, this_, newfrag);
			return 0;
		}
	}

	// Removes each following fragment that the new one covers completely. The loop ends at one
	// that reaches beyond newend, or at the end of the tree.
	while ((this_ = jffs2_frag_next(newfrag)) && newend >= this_->ofs + this_->size) {
		jffs2_frag_erase(this_, root);
		drop_fragment(c, this_);
	}
	if (!this_ || this_->ofs >= newend)
		return 0;
	// The size is computed first because it needs the old offset. Moving the start forward keeps
	// the order of the tree, so no reinsertion is needed.
	this_->size = this_->ofs + this_->size - newend;
	this_->ofs = newend;
	mark_node_normal(this_->node);
	mark_node_normal(newfrag->node);
	return 0;
}

// Makes fn the provider of its byte range, replacing older data there. Nodes must be added from
// oldest to newest, since a later call always wins. An empty node gets no fragment and 0 is
// returned; on -ENOMEM fn itself is not freed here.
int jffs2_add_full_dnode_to_inode(struct jffs2_sb_info *c, struct jffs2_inode_info *f, struct jffs2_full_dnode *fn)
{
	struct jffs2_node_frag *newfrag;
	int ret;

	if (unlikely(!fn->size))
		return 0;
	newfrag = new_fragment(fn, fn->ofs, fn->size);
	if (unlikely(!newfrag))
		return -ENOMEM;
	// Set before filing, since splits and drops count from this value.
	newfrag->node->frags = 1;

	ret = file_fragment(c, &f->fragtree, newfrag);
	if (unlikely(ret))
		return ret;

	// A node sharing a page with its neighbour must be rewritten, not copied.
	if (newfrag->ofs % JFFS2_FILE_PAGE) {
		struct jffs2_node_frag *prev = jffs2_frag_prev(newfrag);

		mark_node_normal(fn);
		if (prev)
			mark_node_normal(prev->node);
	}
	if ((newfrag->ofs + newfrag->size) % JFFS2_FILE_PAGE) {
		struct jffs2_node_frag *next = jffs2_frag_next(newfrag);

		if (next) {
			mark_node_normal(fn);
			mark_node_normal(next->node);
		}
	}
	return 0;
}

// Cuts the tree so that nothing remains at or beyond size, and returns the file length the
// fragments really cover, which is less than size if they end earlier. With fragments 0-4095 and
// 4096-8191 and a size of 5000, the second shrinks to 904 bytes.
u32 jffs2_truncate_fragtree(struct jffs2_sb_info *c, struct rb_root *list, u32 size)
{
	struct jffs2_node_frag *frag = jffs2_lookup_node_frag(list, size);

	// A fragment starting exactly at size is left for the loop below, which removes it whole.
	if (frag && frag->ofs != size) {
		if (frag->ofs + frag->size > size)
			frag->size = size - frag->ofs;
		frag = jffs2_frag_next(frag);
	}
	while (frag && frag->ofs >= size) {
		struct jffs2_node_frag *next = jffs2_frag_next(frag);

		jffs2_frag_erase(frag, list);
		drop_fragment(c, frag);
		frag = next;
	}

	if (size == 0)
		return 0;
	frag = jffs2_frag_last(list);
	if (!frag)
		return 0;
	if (frag->ofs + frag->size < size)
		return frag->ofs + frag->size;

	// A node that starts a page and ends the file may be copied verbatim.
	if (frag->node && frag->ofs % JFFS2_FILE_PAGE == 0)
		frag->node->raw->flash_offset = jffs2_ref_ofs(frag->node->raw) | REF_PRISTINE;
	return size;
}

// Frees all fragments, and each node with its last fragment. With a null c only the memory is
// released and the nodes on flash stay valid.
void jffs2_kill_fragtree(struct rb_root *root, struct jffs2_sb_info *c)
{
	struct rb_node *n = rb_first_postorder(root);

	while (n) {
		struct jffs2_node_frag *frag = rb_entry(n, struct jffs2_node_frag, rb);

		// The successor is fetched before frag is freed. In postorder both children come before
		// their parent, so no freed node is visited again and no rebalancing is needed.
		n = rb_next_postorder(n);
		if (frag->node && !(--frag->node->frags)) {
			// Only an inode being deleted makes its nodes obsolete.
			if (c)
				jffs2_mark_node_obsolete(c, frag->node->raw);
			jffs2_free_full_dnode(frag->node);
		}
		jffs2_free_node_frag(frag);
		cond_resched();
	}
	root->node = nullptr;
}

// Files new_ in the list sorted by name hash, keeping one entry per name, the one with the highest
// version. The list takes over new_, which may already be freed on return if a newer entry exists.
void jffs2_add_fd_to_list(struct jffs2_sb_info *c, struct jffs2_full_dirent *new_, struct jffs2_full_dirent **list)
{
	struct jffs2_full_dirent **prev = list;

	while ((*prev) && (*prev)->nhash <= new_->nhash) {
		// Different names can share a hash, so the name decides, and the walk goes on through all
		// entries of equal hash.
		if ((*prev)->nhash == new_->nhash && !strcmp((const char *)(*prev)->name, (const char *)new_->name)) {
			// Equal versions: the entry filed later wins.
			if (new_->version < (*prev)->version) {
				jffs2_mark_node_obsolete(c, new_->raw);
				jffs2_free_full_dirent(new_);
			} else {
				new_->next = (*prev)->next;
				// An entry may have no node on flash, and then there is nothing to mark obsolete.
				if ((*prev)->raw)
					jffs2_mark_node_obsolete(c, (*prev)->raw);
				jffs2_free_full_dirent(*prev);
				*prev = new_;
			}
			return;
		}
		prev = &((*prev)->next);
	}
	new_->next = *prev;
	*prev = new_;
}
