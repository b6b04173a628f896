/*
 * Reading an inode: the header of every live node in its chain is read and
 * checked, superseded data nodes are dropped in version order (data CRCs
 * checked only for the nodes that survive), the fragment tree is built
 * oldest first, the directory entries gathered, and the metadata taken
 * from the newest valid inode node. Every bad node is marked obsolete and
 * skipped; only read errors and memory end a read.
 */
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>
#include <zelvo/crc32.h>
#include <zelvo/dcache.h>
#include <zelvo/stat.h>
#include <zelvo/wait.h>
#include <zelvo/mtd/mtd.h>

#include "records.h"

/* The first read of a node: the largest header all node types share. */
#define JFFS2_MIN_NODE_READ sizeof(struct jffs2_raw_dirent)

/* The working state of one read. */
struct jffs2_readinode_info {
	// Data nodes ordered by file offset, then by size, built by jffs2_add_tn_to_tree and emptied
	// by jffs2_build_inode_fragtree.
	struct rb_root tn_root;
	// The newest node without data; it covers no range, so it is kept outside the tree.
	struct jffs2_tmp_dnode_info *mdata_tn;
	u32 highest_version;
	// Time and version of the newest directory entry with a nonzero mctime. A directory whose
	// inode node is older takes its times from here.
	u32 latest_mctime;
	u32 mctime_ver;
	struct jffs2_full_dirent *fds;
	// The newest inode node that passed its checks; the metadata is read again from it at the end.
	struct jffs2_raw_node_ref *latest_ref;
};

static struct jffs2_tmp_dnode_info *tn_of(struct rb_node *n)
{
	return n ? rb_entry(n, struct jffs2_tmp_dnode_info, rb) : nullptr;
}
static struct jffs2_tmp_dnode_info *tn_next(struct jffs2_tmp_dnode_info *tn) { return tn_of(rb_next(&tn->rb)); }
static struct jffs2_tmp_dnode_info *tn_prev(struct jffs2_tmp_dnode_info *tn) { return tn_of(rb_prev(&tn->rb)); }
static u32 tn_end(const struct jffs2_tmp_dnode_info *tn) { return tn->fn->ofs + tn->fn->size; }

static struct jffs2_eraseblock *block_of_ref(struct jffs2_sb_info *c, struct jffs2_raw_node_ref *ref)
{
	return &c->blocks[ref->flash_offset / c->sector_size];
}

// A checked node's length moves from unchecked to used space.
static void ref_checked(struct jffs2_sb_info *c, struct jffs2_raw_node_ref *ref, u32 state)
{
	struct jffs2_eraseblock *jeb = block_of_ref(c, ref);
	u32 len = ref_totlen(c, jeb, ref);

	// State and counters change together, because jffs2_mark_node_obsolete later picks the counter
	// to reduce by the state. A 1024-byte node in a block with 4096 bytes unchecked and none used
	// leaves 3072 and 1024. The callers make sure that the node is still REF_UNCHECKED; otherwise
	// its length would be moved twice.
	ref->flash_offset = jffs2_ref_ofs(ref) | state;
	jeb->used_size += len;
	jeb->unchecked_size -= len;
	c->used_size += len;
	c->unchecked_size -= len;
}

// Drops a node for good: its flash space is given up and both records are freed. The node must
// already be out of the tree, or its place there taken over. Marking a node that check_tn_node has
// already made obsolete does nothing more.
static void jffs2_kill_tn(struct jffs2_sb_info *c, struct jffs2_tmp_dnode_info *tn)
{
	jffs2_mark_node_obsolete(c, tn->fn->raw);
	jffs2_free_full_dnode(tn->fn);
	jffs2_free_tmp_dnode_info(tn);
}

// Frees the records without marking anything obsolete, so the nodes can be read again later.
// Postorder reaches children before their parent, and the next node is fetched before the current
// one is freed, so no freed node is followed.
static void jffs2_free_tmp_dnode_info_list(struct rb_root *list)
{
	struct rb_node *n = rb_first_postorder(list);

	while (n) {
		struct jffs2_tmp_dnode_info *tn = tn_of(n);

		n = rb_next_postorder(n);
		jffs2_free_full_dnode(tn->fn);
		jffs2_free_tmp_dnode_info(tn);
	}
	list->node = nullptr;
}

static void jffs2_free_full_dirent_list(struct jffs2_full_dirent *fd)
{
	while (fd) {
		struct jffs2_full_dirent *next = fd->next;

		jffs2_free_full_dirent(fd);
		fd = next;
	}
}

// Error path: releases what the read has gathered but not yet handed to the inode. The flash nodes
// keep their state.
static void free_readinode_info(struct jffs2_readinode_info *rii)
{
	jffs2_free_tmp_dnode_info_list(&rii->tn_root);
	jffs2_free_full_dirent_list(rii->fds);
	rii->fds = nullptr;
	if (rii->mdata_tn) {
		jffs2_free_full_dnode(rii->mdata_tn->fn);
		jffs2_free_tmp_dnode_info(rii->mdata_tn);
		rii->mdata_tn = nullptr;
	}
}

// 0: the data CRC is good; 1: it is bad; below 0: it could not be checked.
static int check_node_data(struct jffs2_sb_info *c, struct jffs2_tmp_dnode_info *tn)
{
	struct jffs2_raw_node_ref *ref = tn->fn->raw;
	u32 ofs = jffs2_ref_ofs(ref) + sizeof(struct jffs2_raw_inode);
	u32 len = tn->csize, crc;
	unsigned char *buffer;
	bool pointed = false;
	size_t retlen;
	void *virt;
	int err;

	// An unchecked node without stored data is settled by read_dnode and is no longer
	// REF_UNCHECKED when it could get here.
	BUG_ON(!tn->csize);
	if (jffs2_is_writebuffered(c)) {
		// The first read covered the data up to the end of its page.
		u32 adj = ofs % c->wbuf_pagesize;

		// With 2048-byte pages, a node at 2000 has its data at 2068, 20 bytes into a page, so adj
		// is 2028. Data of 1000 bytes was thus read whole and its CRC compared in read_dnode. Of
		// 3000 bytes, the remaining 972 are read from 4096.
		if (adj)
			adj = c->wbuf_pagesize - adj;
		if (adj >= tn->csize)
			goto adj_acc;
		ofs += adj;
		len -= adj;
	}

	// The flash is mapped directly where the device can do it. A failed or too short mapping is
	// not an error: the data is then read into a buffer instead.
	err = mtd_point(c->mtd, ofs, len, &retlen, &virt, nullptr);
	if (!err && retlen < len) {
		jffs2_warning("MTD point returned len too short: %zu instead of %u.\n", retlen, len);
		mtd_unpoint(c->mtd, ofs, retlen);
	} else if (err) {
		if (err != -EOPNOTSUPP)
			jffs2_warning("MTD point failed: error code %d.\n", err);
	} else {
		pointed = true;
	}
	if (pointed) {
		buffer = (unsigned char *)virt;
	} else {
		buffer = (unsigned char *)kmalloc(len, GFP_KERNEL);
		if (!buffer)
			return -ENOMEM;
		err = jffs2_flash_read(c, ofs, len, &retlen, buffer);
		if (err) {
			jffs2_error("can not read %d bytes from 0x%08x, error code: %d.\n", len, ofs, err);
			kfree(buffer);
			return err;
		}
		if (retlen != len) {
			jffs2_error("short read at %#08x: %zd instead of %d.\n", ofs, retlen, len);
			kfree(buffer);
			return -EIO;
		}
	}
	// Continues from the CRC of the part already read, which is 0 when there was none, so the
	// result covers all csize bytes.
	crc = crc32_le(tn->partial_crc, buffer, len);
	if (pointed)
		mtd_unpoint(c->mtd, ofs, len);
	else
		kfree(buffer);
	if (crc != tn->data_crc) {
		jffs2_notice("wrong data CRC in data node at 0x%08x: read %#08x, calculated %#08x.\n",
			     jffs2_ref_ofs(ref), tn->data_crc, crc);
		return 1;
	}
adj_acc:
	// The length now counts as used. Both ways of passing the check meet here.
	ref_checked(c, ref, REF_PRISTINE);
	return 0;
}

// Checks the data CRC at most once: a node that is no longer REF_UNCHECKED passes at once. Returns
// 0 for a good node, 1 for a bad one, which is then already obsolete, and a negative errno if the
// check could not be made. The caller still has to free the records.
static int check_tn_node(struct jffs2_sb_info *c, struct jffs2_tmp_dnode_info *tn)
{
	int ret;

	BUG_ON(jffs2_ref_is_obsolete(tn->fn->raw));
	if (jffs2_ref_state(tn->fn->raw) != REF_UNCHECKED)
		return 0;
	ret = check_node_data(c, tn);
	if (ret < 0)
		jffs2_error("check_node_data() returned error: %d.\n", ret);
	else if (ret > 0)
		jffs2_mark_node_obsolete(c, tn->fn->raw);
	return ret;
}

// The last node met going right while below offset, left otherwise.
static struct jffs2_tmp_dnode_info *jffs2_lookup_tn(struct rb_root *root, u32 offset)
{
	struct rb_node *next = root->node;
	struct jffs2_tmp_dnode_info *tn = nullptr;

	while (next) {
		tn = tn_of(next);
		next = tn->fn->ofs < offset ? tn->rb.right : tn->rb.left;
	}
	return tn;
}

// Orders by offset and, at equal offsets, puts the shorter node first: at offset 0 a node of 100
// bytes goes left of one of 200. An equal range goes to the right.
static void tn_insert(struct rb_root *root, struct jffs2_tmp_dnode_info *tn)
{
	struct rb_node **link = &root->node, *parent = nullptr;

	while (*link) {
		struct jffs2_tmp_dnode_info *at = tn_of(*link);

		parent = *link;
		if (tn->fn->ofs > at->fn->ofs)
			link = &at->rb.right;
		else if (tn->fn->ofs < at->fn->ofs || tn->fn->size < at->fn->size)
			link = &at->rb.left;
		else
			link = &at->rb.right;
	}
	rb_link_node(&tn->rb, parent, link);
	rb_insert_color(&tn->rb, root);
}

// Files tn among the nodes seen so far and drops what is certainly superseded, whatever order the
// nodes come in. It takes tn over: on return tn is either filed or killed. Nodes that overlap only
// in part stay, marked overlapped, and are resolved by version in jffs2_build_inode_fragtree.
static int jffs2_add_tn_to_tree(struct jffs2_sb_info *c, struct jffs2_readinode_info *rii,
				struct jffs2_tmp_dnode_info *tn)
{
	u32 fn_end = tn_end(tn);
	struct jffs2_tmp_dnode_info *this_, *ptn;

	// A node without data only carries metadata: the newer of two wins.
	if (!tn->fn->size) {
		if (rii->mdata_tn) {
			if (rii->mdata_tn->version < tn->version) {
				jffs2_kill_tn(c, rii->mdata_tn);
			} else {
				jffs2_kill_tn(c, tn);
				return 0;
			}
		}
		rii->mdata_tn = tn;
		return 0;
	}

	this_ = jffs2_lookup_tn(&rii->tn_root, tn->fn->ofs);
	if (this_) {
		// A longer node that starts earlier may reach over tn too, so the search backs up to one
		// not marked as overlapped. A mark on the first node of the tree is left over from a node
		// since removed, and is cleared.
		while (this_->overlapped) {
			ptn = tn_prev(this_);
			if (!ptn) {
				this_->overlapped = 0;
				break;
			}
			this_ = ptn;
		}
	}

	while (this_ && this_->fn->ofs <= fn_end) {
		if (this_->version == tn->version) {
			// A verbatim copy: the good one already filed stays.
			if (!check_tn_node(c, this_)) {
				jffs2_kill_tn(c, tn);
				return 0;
			}
			// The node already filed is bad, so tn takes its tree position and its overlap mark.
			// The data of tn is not checked yet; that happens when the fragment tree is built.
			tn->overlapped = this_->overlapped;
			rb_replace_node(&this_->rb, &tn->rb, &rii->tn_root);
			jffs2_kill_tn(c, this_);
			return 0;
		}
		// For example, a new version 5 over 0 to 4096 makes a version 3 at 1024 to 2048
		// superfluous. The data of tn is checked first, since a bad tn must not cost the older
		// data it would replace.
		if (this_->version < tn->version && this_->fn->ofs >= tn->fn->ofs && tn_end(this_) <= fn_end) {
			// Older nodes wholly covered by a good new one go.
			if (check_tn_node(c, tn)) {
				jffs2_kill_tn(c, tn);
				return 0;
			}
			// The tree is in offset order, so the nodes from here on start no earlier than tn and
			// only their ends need testing. Newer ones among them are stepped over and stay.
			while (this_ && tn_end(this_) <= fn_end) {
				struct jffs2_tmp_dnode_info *next = tn_next(this_);

				if (this_->version < tn->version) {
					rb_erase(&this_->rb, &rii->tn_root);
					jffs2_kill_tn(c, this_);
				}
				this_ = next;
			}
			continue;
		}
		if (this_->version > tn->version && this_->fn->ofs <= tn->fn->ofs && tn_end(this_) >= fn_end) {
			// A good newer node covering all of tn leaves nothing of it.
			if (!check_tn_node(c, this_)) {
				jffs2_kill_tn(c, tn);
				return 0;
			}
			// The newer node was bad, so it goes and tn is filed after all.
			rb_erase(&this_->rb, &rii->tn_root);
			jffs2_kill_tn(c, this_);
			break;
		}
		this_ = tn_next(this_);
	}

	tn_insert(&rii->tn_root, tn);

	// Looks back for a node that reaches into tn. A predecessor that ends before tn may itself be
	// overlapped by a longer one further back, so the search goes on until a node without the
	// mark.
	this_ = tn_prev(tn);
	while (this_) {
		if (tn_end(this_) > tn->fn->ofs) {
			tn->overlapped = 1;
			break;
		}
		if (!this_->overlapped)
			break;
		ptn = tn_prev(this_);
		if (!ptn) {
			this_->overlapped = 0;
			break;
		}
		this_ = ptn;
	}
	// Nodes that start inside tn are now overlapped by it. The mark ties them to tn when the
	// fragment tree is built.
	for (this_ = tn_next(tn); this_ && this_->fn->ofs < fn_end; this_ = tn_next(this_))
		this_->overlapped = 1;
	return 0;
}

// The version tree keeps its lowest version right-most.
static void ver_insert(struct rb_root *ver_root, struct jffs2_tmp_dnode_info *tn)
{
	struct rb_node **link = &ver_root->node, *parent = nullptr;

	while (*link) {
		struct jffs2_tmp_dnode_info *at = tn_of(*link);

		parent = *link;
		// Higher versions go left, so rb_last gives the oldest node and tn_prev leads to the next
		// newer one.
		link = tn->version > at->version ? &at->rb.left : &at->rb.right;
	}
	rb_link_node(&tn->rb, parent, link);
	rb_insert_color(&tn->rb, ver_root);
}

// Takes the right-most node out of the offset tree.
static void jffs2_tn_eat_last(struct rb_root *root, struct jffs2_tmp_dnode_info *tn)
{
	// The right-most node can have no right child; one here would mean that the caller passed
	// another node.
	BUG_ON(tn->rb.right);
	rb_erase(&tn->rb, root);
}

// Empties the offset tree from its end, one group of overlapping nodes at a time, and adds each
// group to the inode's fragment tree in version order. Data CRCs still open are checked here, so
// nodes dropped earlier cost no data read. On error, the groups not yet taken out are left to the
// caller.
static int jffs2_build_inode_fragtree(struct jffs2_sb_info *c, struct jffs2_inode_info *f,
				      struct jffs2_readinode_info *rii)
{
	struct jffs2_tmp_dnode_info *pen, *last, *this_;
	u32 high_ver = 0;
	int ret;

	// The node without data is the first candidate for the metadata; a good data node of a higher
	// version replaces it below.
	if (rii->mdata_tn) {
		high_ver = rii->mdata_tn->version;
		rii->latest_ref = rii->mdata_tn->fn->raw;
	}

	pen = tn_of(rb_last(&rii->tn_root));
	while ((last = pen)) {
		struct rb_root ver_root = RB_ROOT;

		// Collect every node the right-most one overlaps, back to a node that overlaps nothing.
		for (;;) {
			// The predecessor is fetched first: the node is about to leave this tree, and
			// ver_insert uses the same links for the version tree.
			pen = tn_prev(last);
			jffs2_tn_eat_last(&rii->tn_root, last);
			ver_insert(&ver_root, last);
			// With A at 0 to 4096, B at 2048 to 6144 marked overlapped, and C at 8192 unmarked,
			// the first group is C alone and the second is B and A.
			if (last->overlapped) {
				if (pen) {
					last = pen;
					continue;
				}
				last->overlapped = 0;
			}
			break;
		}

		// Oldest first, so that newer data overwrites older where they overlap.
		this_ = tn_of(rb_last(&ver_root));
		while (this_) {
			// Taken before the erase, which unlinks this_.
			struct jffs2_tmp_dnode_info *vers_next = tn_prev(this_);

			rb_erase(&this_->rb, &ver_root);
			ret = check_tn_node(c, this_);
			if (ret == 1) {
				jffs2_kill_tn(c, this_);
			} else if (ret < 0) {
				goto fail;
			} else {
				// Only nodes whose data passed compete here, so a damaged newest node leaves the
				// metadata to the newest good one.
				if (this_->version > high_ver) {
					high_ver = this_->version;
					rii->latest_ref = this_->fn->raw;
				}
				ret = jffs2_add_full_dnode_to_inode(c, f, this_->fn);
				if (ret) {
					jffs2_error("Add node to tree failed %d\n", ret);
					goto fail;
				}
				// The fragment tree now holds the full node; only the temporary record is freed.
				jffs2_free_tmp_dnode_info(this_);
			}
			this_ = vers_next;
			continue;
		fail:
			// The failing node and every one left in the version tree.
			while (this_) {
				(void)check_tn_node(c, this_);
				// Only memory is released here. The good nodes keep their flash space and can be
				// read again.
				jffs2_free_full_dnode(this_->fn);
				jffs2_free_tmp_dnode_info(this_);
				this_ = vers_next;
				if (this_) {
					vers_next = tn_prev(this_);
					rb_erase(&this_->rb, &ver_root);
				}
			}
			return ret;
		}
	}
	return 0;
}

// The first reference of the chain from ref on that is not obsolete; null at the owner.
static struct jffs2_raw_node_ref *jffs2_first_valid_node(struct jffs2_raw_node_ref *ref)
{
	// The chain ends at an entry without next_in_ino, which is the owner and not a node.
	while (ref && ref->next_in_ino) {
		if (!jffs2_ref_is_obsolete(ref))
			return ref;
		ref = ref->next_in_ino;
	}
	return nullptr;
}

// Turns one directory entry into a jffs2_full_dirent on rii's list. A damaged entry is marked
// obsolete and gives 0, so that the inode's other nodes are still read; only lack of memory or a
// failed read is an error.
static int read_direntry(struct jffs2_sb_info *c, struct jffs2_raw_node_ref *ref, const struct jffs2_raw_dirent *rd,
			 size_t read, struct jffs2_readinode_info *rii)
{
	struct jffs2_full_dirent *fd;
	u32 crc = crc32_le(0, rd, JFFS2_DIRENT_CRC_LEN);

	if (crc != be32_to_cpu(rd->node_crc)) {
		jffs2_notice("header CRC failed on dirent node at %#08x: read %#08x, calculated %#08x\n",
			     jffs2_ref_ofs(ref), be32_to_cpu(rd->node_crc), crc);
		jffs2_mark_node_obsolete(c, ref);
		return 0;
	}
	if (jffs2_ref_state(ref) == REF_UNCHECKED) {
		// Both lengths are padded before comparing: a 5-byte name needs 45 bytes, and a totlen of
		// 45 or 48 both match at 48.
		if (PAD(rd->nsize + sizeof(*rd)) != PAD(be32_to_cpu(rd->totlen))) {
			jffs2_error("illegal nsize in node at %#08x: nsize %#02x, totlen %#04x\n", jffs2_ref_ofs(ref),
				    rd->nsize, be32_to_cpu(rd->totlen));
			jffs2_mark_node_obsolete(c, ref);
			return 0;
		}
		// An entry with inode number 0 records the removal of a name, and gets REF_NORMAL rather
		// than REF_PRISTINE.
		ref_checked(c, ref, rd->ino ? REF_PRISTINE : REF_NORMAL);
	}

	fd = jffs2_alloc_full_dirent(rd->nsize + 1);
	if (!fd)
		return -ENOMEM;
	fd->raw = ref;
	fd->version = be32_to_cpu(rd->version);
	fd->ino = be32_to_cpu(rd->ino);
	fd->type = rd->type;
	if (fd->version > rii->highest_version)
		rii->highest_version = fd->version;
	// Entries with a zero mctime are passed over, so they cannot displace a real time.
	if (fd->version > rii->mctime_ver && be32_to_cpu(rd->mctime)) {
		rii->mctime_ver = fd->version;
		rii->latest_mctime = be32_to_cpu(rd->mctime);
	}

	// How much of the name came with the header: a first read of 48 bytes holds 8 of a 20-byte
	// name, and the other 12 are read below. A read of just the 40-byte header holds none.
	size_t have = read > sizeof(*rd) ? read - sizeof(*rd) : 0;
	if (have > rd->nsize)
		have = rd->nsize;
	memcpy(fd->name, rd->name, have);
	if (have < rd->nsize) {
		size_t got = 0;
		int err = jffs2_flash_read(c, jffs2_ref_ofs(ref) + sizeof(*rd) + have, rd->nsize - have, &got,
					   &fd->name[have]);

		if (err) {
			jffs2_error("read remainder of name: error %d\n", err);
			jffs2_free_full_dirent(fd);
			return -EIO;
		}
		if (got != rd->nsize - have) {
			jffs2_error("short read: wanted %d bytes, got %zd\n", (int)(rd->nsize - have), got);
			jffs2_free_full_dirent(fd);
			return -EIO;
		}
		crc = crc32_le(0, fd->name, rd->nsize);
		if (crc != be32_to_cpu(rd->name_crc)) {
			jffs2_notice("name CRC failed on dirent node at%#08x: read %#08x,calculated %#08x\n",
				     jffs2_ref_ofs(ref), be32_to_cpu(rd->name_crc), crc);
			jffs2_mark_node_obsolete(c, ref);
			jffs2_free_full_dirent(fd);
			return 0;
		}
	}
	fd->nhash = full_name_hash(nullptr, (const char *)fd->name, rd->nsize);
	fd->next = nullptr;
	// The allocation was nsize + 1 bytes, which leaves room for this terminator.
	fd->name[rd->nsize] = 0;
	jffs2_add_fd_to_list(c, fd, &rii->fds);
	return 0;
}

// Checks an inode node's header, describes it in a tn and a full node, and hands both to
// jffs2_add_tn_to_tree. The data CRC is mostly put off, because a newer node may yet supersede
// this one; only data that came with the header is summed now. A node found bad is marked obsolete
// and gives 0.
static int read_dnode(struct jffs2_sb_info *c, struct jffs2_raw_node_ref *ref, const struct jffs2_raw_inode *rd,
		      u32 rdlen, struct jffs2_readinode_info *rii)
{
	struct jffs2_tmp_dnode_info *tn;
	struct jffs2_full_dnode *fn;
	u32 crc = crc32_le(0, rd, JFFS2_INODE_CRC_LEN);
	u32 csize = be32_to_cpu(rd->csize);
	u32 totlen = be32_to_cpu(rd->totlen);
	u32 ofs = be32_to_cpu(rd->offset), dsize = be32_to_cpu(rd->dsize);
	int ret;

	if (crc != be32_to_cpu(rd->node_crc)) {
		jffs2_notice("node CRC failed on dnode at %#08x: read %#08x, calculated %#08x\n", jffs2_ref_ofs(ref),
			     be32_to_cpu(rd->node_crc), crc);
		jffs2_mark_node_obsolete(c, ref);
		return 0;
	}
	tn = jffs2_alloc_tmp_dnode_info();
	if (!tn) {
		jffs2_error("failed to allocate tn (%zu bytes).\n", sizeof(*tn));
		return -ENOMEM;
	}
	tn->partial_crc = 0;

	if (jffs2_ref_state(ref) == REF_UNCHECKED) {
		// Lengths are compared so that no sum can wrap; a range past 4 GiB is no file's.
		if (ofs > be32_to_cpu(rd->isize) || totlen < sizeof(*rd) || csize > totlen - sizeof(*rd) ||
		    PAD(csize + sizeof(*rd)) != PAD(totlen) || ofs + dsize < ofs) {
			jffs2_warning("inode node header CRC is corrupted at %#08x\n", jffs2_ref_ofs(ref));
			jffs2_mark_node_obsolete(c, ref);
			jffs2_free_tmp_dnode_info(tn);
			return 0;
		}
		if (jffs2_is_writebuffered(c) && csize) {
			u32 len = rdlen - sizeof(*rd);

			// The read ran to the end of a page and may hold bytes that follow this node's data,
			// so the count is cut to csize.
			if (len > csize)
				len = csize;
			tn->partial_crc = crc32_le(0, rd->data, len);
			// With all the data at hand the verdict is due now: check_node_data later accepts such
			// a node without comparing its CRC again.
			if (len == csize && tn->partial_crc != be32_to_cpu(rd->data_crc)) {
				jffs2_notice("wrong data CRC in data node at 0x%08x: read %#08x, calculated %#08x.\n",
					     jffs2_ref_ofs(ref), be32_to_cpu(rd->data_crc), tn->partial_crc);
				jffs2_mark_node_obsolete(c, ref);
				jffs2_free_tmp_dnode_info(tn);
				return 0;
			}
		} else if (!csize) {
			// With no data left to check, the header CRC settles the node, so its space moves to
			// used at once.
			ref_checked(c, ref, REF_NORMAL);
		}
	}

	fn = jffs2_alloc_full_dnode();
	if (!fn) {
		jffs2_error("alloc fn failed\n");
		jffs2_free_tmp_dnode_info(tn);
		return -ENOMEM;
	}
	fn->ofs = ofs;
	fn->size = dsize;
	fn->frags = 0;
	fn->raw = ref;
	if (rd->compr == JFFS2_COMPR_ZERO && !dsize && csize)
		fn->size = csize;
	tn->version = be32_to_cpu(rd->version);
	tn->data_crc = be32_to_cpu(rd->data_crc);
	tn->csize = csize;
	tn->fn = fn;
	tn->overlapped = 0;
	// Counted before the data is checked, so f->highest_version also covers nodes that are dropped
	// later.
	if (tn->version > rii->highest_version)
		rii->highest_version = tn->version;

	ret = jffs2_add_tn_to_tree(c, rii, tn);
	if (ret) {
		jffs2_free_full_dnode(fn);
		jffs2_free_tmp_dnode_info(tn);
	}
	return ret;
}

// Deals with a node type this reader does not know, by the compatibility class in its top two
// bits: 0x6005 masked with 0xc000 gives 0x4000, a node to be kept, while 0x2005 gives 0, one that
// may be deleted.
static int read_unknown(struct jffs2_sb_info *c, struct jffs2_raw_node_ref *ref, struct jffs2_unknown_node *un)
{
	u16 nodetype;

	if (jffs2_ref_state(ref) == REF_UNCHECKED) {
		jffs2_error("REF_UNCHECKED but unknown node at %#08x\n", jffs2_ref_ofs(ref));
		jffs2_error("Node is {%04x,%04x,%08x,%08x}. Please report this error.\n", be16_to_cpu(un->magic),
			    be16_to_cpu(un->nodetype), be32_to_cpu(un->totlen), be32_to_cpu(un->hdr_crc));
		jffs2_mark_node_obsolete(c, ref);
		return 0;
	}
	nodetype = be16_to_cpu(un->nodetype) | JFFS2_NODE_ACCURATE;
	switch (nodetype & JFFS2_COMPAT_MASK) {
	case JFFS2_FEATURE_INCOMPAT:
		jffs2_error("unknown INCOMPAT nodetype %#04X at %#08x\n", nodetype, jffs2_ref_ofs(ref));
		// An incompatible node means that the medium cannot be understood, so the system stops
		// rather than go on.
		BUG();
		break;
	case JFFS2_FEATURE_ROCOMPAT:
		jffs2_error("unknown ROCOMPAT nodetype %#04X at %#08x\n", nodetype, jffs2_ref_ofs(ref));
		// This class may be ignored only while nothing is written, hence the read-only flag is
		// required.
		BUG_ON(!(c->flags & JFFS2_SB_FLAG_RO));
		break;
	case JFFS2_FEATURE_RWCOMPAT_COPY:
		jffs2_notice("unknown RWCOMPAT_COPY nodetype %#04X at %#08x\n", nodetype, jffs2_ref_ofs(ref));
		break;
	case JFFS2_FEATURE_RWCOMPAT_DELETE:
		jffs2_notice("unknown RWCOMPAT_DELETE nodetype %#04X at %#08x\n", nodetype, jffs2_ref_ofs(ref));
		jffs2_mark_node_obsolete(c, ref);
		break;
	}
	return 0;
}

// Reads the rest of a header the first read did not reach.
static int read_more(struct jffs2_sb_info *c, struct jffs2_raw_node_ref *ref, u32 right_size, u32 *rdlen,
		     unsigned char *buf)
{
	// For a node at 2000 and 2048-byte pages the first read got 48 bytes, so 20 are missing and
	// are rounded up to a whole page; rdlen becomes 2096. The first read ended on a page boundary,
	// so this one starts on one.
	u32 to_read = right_size - *rdlen;
	u32 offs = jffs2_ref_ofs(ref) + *rdlen;
	size_t retlen = 0;
	int ret;

	if (jffs2_is_writebuffered(c))
		to_read = (to_read + c->wbuf_pagesize - 1) / c->wbuf_pagesize * c->wbuf_pagesize;
	ret = jffs2_flash_read(c, offs, to_read, &retlen, buf + *rdlen);
	if (ret) {
		jffs2_error("can not read %d bytes from 0x%08x, error code: %d.\n", to_read, offs, ret);
		return ret;
	}
	if (retlen < to_read) {
		jffs2_error("short read at %#08x: %zu instead of %d.\n", offs, retlen, to_read);
		return -EIO;
	}
	*rdlen += to_read;
	return 0;
}

// Reads the header of each live node in the inode's chain and passes it to the reader for its
// type. On error it has already freed everything in rii, so the caller must not do so again.
static int jffs2_get_inode_nodes(struct jffs2_sb_info *c, struct jffs2_inode_info *f,
				 struct jffs2_readinode_info *rii)
{
	struct jffs2_raw_node_ref *ref, *valid_ref;
	unsigned char *buf;
	int err = 0;

	// Room for the longest case: a first read that falls short of an inode header, followed by one
	// whole page from read_more.
	buf = (unsigned char *)kmalloc(sizeof(struct jffs2_raw_inode) + c->wbuf_pagesize, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;

	valid_ref = jffs2_first_valid_node(f->inocache->nodes);
	if (!valid_ref && f->inocache->ino != 1)
		jffs2_warning("Eep. No valid nodes for ino #%u.\n", f->inocache->ino);
	while (valid_ref) {
		const auto *node = (struct jffs2_unknown_node *)buf;
		u32 len = JFFS2_MIN_NODE_READ;
		size_t retlen = 0;

		ref = valid_ref;
		// The next live node is found before ref is handled, as ref may be marked obsolete on the
		// way. read_dnode can drop only ref itself or nodes filed earlier, so this choice stays
		// valid.
		valid_ref = jffs2_first_valid_node(ref->next_in_ino);
		cond_resched();

		if (jffs2_is_writebuffered(c)) {
			// Up to the end of the page the header starts in.
			u32 end = jffs2_ref_ofs(ref) + len;

			// With 2048-byte pages, a node at 1792 ends its minimum read at 1832, which is rounded
			// up to 2048, giving 256 bytes.
			end = (end + c->wbuf_pagesize - 1) / c->wbuf_pagesize * c->wbuf_pagesize;
			len = end - jffs2_ref_ofs(ref);
		}
		err = jffs2_flash_read(c, jffs2_ref_ofs(ref), len, &retlen, buf);
		if (err) {
			jffs2_error("can not read %d bytes from 0x%08x, error code: %d.\n", len, jffs2_ref_ofs(ref), err);
			goto free_out;
		}
		if (retlen < len) {
			jffs2_error("short read at %#08x: %zu instead of %d.\n", jffs2_ref_ofs(ref), retlen, len);
			err = -EIO;
			goto free_out;
		}

		// The CRC is taken over the type as it stands, unlike in jffs2_hdr_crc: a live node must
		// have its accurate bit set, and one with the bit cleared fails here.
		if (crc32_le(0, node, sizeof(*node) - 4) != be32_to_cpu(node->hdr_crc)) {
			jffs2_notice("Node header CRC failed at %#08x. {%04x,%04x,%08x,%08x}\n", jffs2_ref_ofs(ref),
				     be16_to_cpu(node->magic), be16_to_cpu(node->nodetype), be32_to_cpu(node->totlen),
				     be32_to_cpu(node->hdr_crc));
			jffs2_mark_node_obsolete(c, ref);
			continue;
		}
		if (be16_to_cpu(node->magic) != JFFS2_MAGIC_BITMASK) {
			jffs2_notice("Wrong magic bitmask 0x%04x in node header at %#08x.\n", be16_to_cpu(node->magic),
				     jffs2_ref_ofs(ref));
			jffs2_mark_node_obsolete(c, ref);
			continue;
		}

		switch (be16_to_cpu(node->nodetype)) {
		case JFFS2_NODETYPE_DIRENT:
			err = read_direntry(c, ref, (const struct jffs2_raw_dirent *)buf, len, rii);
			break;
		case JFFS2_NODETYPE_INODE:
			if (len < sizeof(struct jffs2_raw_inode)) {
				err = read_more(c, ref, sizeof(struct jffs2_raw_inode), &len, buf);
				if (err)
					break;
			}
			err = read_dnode(c, ref, (const struct jffs2_raw_inode *)buf, len, rii);
			break;
		default:
			err = read_unknown(c, ref, (struct jffs2_unknown_node *)buf);
			break;
		}
		// Bad nodes have returned 0 by now; what arrives here is a read or memory error, which
		// ends the read.
		if (err)
			goto free_out;
	}
	f->highest_version = rii->highest_version;
	kfree(buf);
	return 0;

free_out:
	free_readinode_info(rii);
	kfree(buf);
	return err;
}

// Lets a later attempt start afresh, as jffs2_do_read_inode accepts an inode in the absent state.
// Any state other than READING, such as the checker's, is left alone.
static void absent_after_failure(struct jffs2_sb_info *c, struct jffs2_inode_info *f)
{
	if (f->inocache->state == INO_STATE_READING)
		jffs2_set_inocache_state(c, f->inocache, INO_STATE_CHECKEDABSENT);
}

// Builds the whole in-memory inode for both a normal read and the checker, which differ in the
// inocache state. The nodes are gathered, the fragment tree is built, and then latest_node is
// filled and adjusted by file type. On a late error f may already hold records, which
// jffs2_do_clear_inode releases.
static int jffs2_do_read_inode_internal(struct jffs2_sb_info *c, struct jffs2_inode_info *f,
					struct jffs2_raw_inode *latest_node)
{
	struct jffs2_readinode_info rii;
	size_t retlen = 0;
	u32 crc, new_size;
	int ret;

	memset(&rii, 0, sizeof(rii));
	ret = jffs2_get_inode_nodes(c, f, &rii);
	if (ret) {
		jffs2_error("cannot read nodes for ino %u, returned error is %d\n", f->inocache->ino, ret);
		absent_after_failure(c, f);
		return ret;
	}
	ret = jffs2_build_inode_fragtree(c, f, &rii);
	if (ret) {
		jffs2_error("Failed to build final fragtree for inode #%u: error %d\n", f->inocache->ino, ret);
		absent_after_failure(c, f);
		free_readinode_info(&rii);
		return ret;
	}

	if (rii.mdata_tn) {
		// The node without data stays as f->metadata only if no newer data node was found;
		// otherwise it is superseded.
		if (rii.mdata_tn->fn->raw == rii.latest_ref) {
			f->metadata = rii.mdata_tn->fn;
			jffs2_free_tmp_dnode_info(rii.mdata_tn);
		} else {
			jffs2_kill_tn(c, rii.mdata_tn);
		}
		rii.mdata_tn = nullptr;
	}
	f->dents = rii.fds;

	if (!rii.latest_ref) {
		if (f->inocache->ino != 1) {
			jffs2_warning("no data nodes found for ino #%u\n", f->inocache->ino);
			if (!rii.fds) {
				absent_after_failure(c, f);
				return -EIO;
			}
			jffs2_notice("but it has children so we fake some modes for it\n");
		}
		// The root may have no inode node yet, and another inode with entries must be a directory,
		// so both are given a plain directory's mode.
		memset(latest_node, 0, sizeof(*latest_node));
		latest_node->mode = cpu_to_be32(S_IFDIR | 0755);
		if (f->inocache->state == INO_STATE_READING)
			jffs2_set_inocache_state(c, f->inocache, INO_STATE_PRESENT);
		return 0;
	}

	// Only the reference was kept, so the header is read once more and its CRC checked again.
	ret = jffs2_flash_read(c, jffs2_ref_ofs(rii.latest_ref), sizeof(*latest_node), &retlen,
			       (unsigned char *)latest_node);
	if (ret || retlen != sizeof(*latest_node)) {
		jffs2_error("failed to read from flash: error %d, %zd of %zd bytes read\n", ret, retlen,
			    sizeof(*latest_node));
		return ret ? ret : -EIO;
	}
	crc = crc32_le(0, latest_node, JFFS2_INODE_CRC_LEN);
	if (crc != be32_to_cpu(latest_node->node_crc)) {
		jffs2_error("CRC failed for read_inode of inode %u at physical location 0x%x\n", f->inocache->ino,
			    jffs2_ref_ofs(rii.latest_ref));
		return -EIO;
	}

	switch (be32_to_cpu(latest_node->mode) & S_IFMT) {
	case S_IFDIR:
		// Adding or removing an entry writes no new inode node of necessity, so a newer entry's
		// time stands for the directory's.
		if (rii.mctime_ver > be32_to_cpu(latest_node->version)) {
			latest_node->ctime = cpu_to_be32(rii.latest_mctime);
			latest_node->mtime = cpu_to_be32(rii.latest_mctime);
		}
		break;
	case S_IFREG:
		// Older nodes may hold data past the newest size, which is cut off here. If the resulting
		// size differs from isize, the result is what the inode gets.
		new_size = jffs2_truncate_fragtree(c, &f->fragtree, be32_to_cpu(latest_node->isize));
		if (new_size != be32_to_cpu(latest_node->isize)) {
			jffs2_warning("Truncating ino #%u to %d bytes failed because it only had %d bytes to start with!\n",
				      f->inocache->ino, be32_to_cpu(latest_node->isize), new_size);
			latest_node->isize = cpu_to_be32(new_size);
		}
		break;
	case S_IFLNK:
		// A link stored without a size takes its data length; both fields are big-endian, so the
		// value is copied as it is.
		if (!latest_node->isize)
			latest_node->isize = latest_node->dsize;
		if (f->inocache->state != INO_STATE_CHECKING) {
			u32 csize = be32_to_cpu(latest_node->csize);

			// This bound also keeps csize + 1 from wrapping: the largest allocation is 255 bytes.
			if (csize > JFFS2_MAX_NAME_LEN)
				return -ENAMETOOLONG;
			f->target = (unsigned char *)kmalloc(csize + 1, GFP_KERNEL);
			if (!f->target) {
				jffs2_error("can't allocate %u bytes of memory for the symlink target path cache\n",
					    csize);
				return -ENOMEM;
			}
			ret = jffs2_flash_read(c, jffs2_ref_ofs(rii.latest_ref) + sizeof(*latest_node), csize, &retlen,
					       f->target);
			if (ret || retlen != csize) {
				kfree(f->target);
				f->target = nullptr;
				return ret ? ret : -EIO;
			}
			f->target[csize] = 0;
		}
		fallthrough;
	case S_IFBLK:
	case S_IFCHR: {
		// A special inode is exactly one node, held as its metadata.
		u32 mode = be32_to_cpu(latest_node->mode);
		struct jffs2_node_frag *frag = jffs2_frag_first(&f->fragtree);

		if (f->metadata) {
			jffs2_error("Argh. Special inode #%u with mode 0%o had metadata node\n", f->inocache->ino, mode);
			return -EIO;
		}
		if (!frag) {
			jffs2_error("Argh. Special inode #%u with mode 0%o has no fragments\n", f->inocache->ino, mode);
			return -EIO;
		}
		if (jffs2_frag_next(frag)) {
			jffs2_error("Argh. Special inode #%u with mode 0x%x had more than one node\n", f->inocache->ino,
				    mode);
			return -EIO;
		}
		// The full node passes from the fragment to f->metadata, so only the fragment is freed and
		// the tree is reset to empty.
		f->metadata = frag->node;
		jffs2_free_node_frag(frag);
		f->fragtree = RB_ROOT;
		break;
	}
	default:
		break;
	}
	if (f->inocache->state == INO_STATE_READING)
		jffs2_set_inocache_state(c, f->inocache, INO_STATE_PRESENT);
	return 0;
}

// Looks the entry up by number each time, because it may be gone by the time the waiter runs. A
// missing entry counts as settled, so that the wait ends and the caller looks again.
static bool inocache_settled(struct jffs2_sb_info *c, u32 ino)
{
	struct jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ino);

	return !ic || (ic->state != INO_STATE_CHECKING && ic->state != INO_STATE_GC);
}

// Claims the inode cache entry by setting it to READING, then reads the inode. On success the
// state becomes PRESENT.
int jffs2_do_read_inode(struct jffs2_sb_info *c, struct jffs2_inode_info *f, u32 ino,
			struct jffs2_raw_inode *latest_node)
{
retry_inocache:
	f->inocache = jffs2_get_ino_cache(c, ino);
	if (f->inocache) {
		switch (f->inocache->state) {
		case INO_STATE_UNCHECKED:
		case INO_STATE_CHECKEDABSENT:
			f->inocache->state = INO_STATE_READING;
			break;
		case INO_STATE_CHECKING:
		case INO_STATE_GC:
			// The checker or the collector has it: wait until it lets go.
			wait_event(c->inocache_wq, inocache_settled(c, ino));
			goto retry_inocache;
		case INO_STATE_READING:
		case INO_STATE_PRESENT:
			jffs2_error("Eep. Trying to read_inode #%u when it's already in state %d!\n", ino,
				    f->inocache->state);
			// An inode already being read or in use is refused: for any number but 1 this leads to
			// -ENOENT below.
			f->inocache = nullptr;
			break;
		default:
			BUG();
		}
	}
	if (!f->inocache && ino == 1) {
		f->inocache = jffs2_alloc_inode_cache();
		if (!f->inocache) {
			jffs2_error("cannot allocate inocache for root inode\n");
			return -ENOMEM;
		}
		memset(f->inocache, 0, sizeof(*f->inocache));
		f->inocache->ino = 1;
		// A link count of 0 would make jffs2_do_clear_inode treat the root as deleted. The nodes
		// pointer to the entry itself means an empty chain.
		f->inocache->pino_nlink = 1;
		f->inocache->nodes = (struct jffs2_raw_node_ref *)f->inocache;
		f->inocache->state = INO_STATE_READING;
		jffs2_add_ino_cache(c, f->inocache);
	}
	if (!f->inocache) {
		jffs2_error("requested to read a nonexistent ino %u\n", ino);
		return -ENOENT;
	}
	return jffs2_do_read_inode_internal(c, f, latest_node);
}

// Checks an inode by reading it in full into a throwaway jffs2_inode_info. What remains is the
// effect on the nodes: good ones become used space, bad and superseded ones obsolete.
int jffs2_do_crccheck_inode(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic)
{
	struct jffs2_raw_inode n;
	struct jffs2_inode_info *f = (struct jffs2_inode_info *)kzalloc(sizeof(*f), GFP_KERNEL);
	int ret;

	if (!f)
		return -ENOMEM;
	mutex_init(&f->sem);
	mutex_lock(&f->sem);
	f->inocache = ic;
	ret = jffs2_do_read_inode_internal(c, f, &n);
	// jffs2_do_clear_inode takes the same lock, so it must be released first. Since f was zeroed,
	// clearing also works when the read failed early.
	mutex_unlock(&f->sem);
	jffs2_do_clear_inode(c, f);
	jffs2_xattr_do_crccheck_inode(c, ic);
	kfree(f);
	return ret;
}

// Releases all that reading an inode attached to f. With a link count of 0 the inode is deleted,
// and its metadata node is given up on flash as well; otherwise its nodes stay for the next read.
void jffs2_do_clear_inode(struct jffs2_sb_info *c, struct jffs2_inode_info *f)
{
	bool deleted;

	jffs2_xattr_delete_inode(c, f->inocache);
	mutex_lock(&f->sem);
	deleted = f->inocache && !f->inocache->pino_nlink;
	// An inode under check keeps its state, here and below, since it belongs to the checker.
	if (f->inocache && f->inocache->state != INO_STATE_CHECKING)
		jffs2_set_inocache_state(c, f->inocache, INO_STATE_CLEARING);
	if (f->metadata) {
		if (deleted)
			jffs2_mark_node_obsolete(c, f->metadata->raw);
		jffs2_free_full_dnode(f->metadata);
		f->metadata = nullptr;
	}
	jffs2_kill_fragtree(&f->fragtree, deleted ? c : nullptr);
	jffs2_free_full_dirent_list(f->dents);
	f->dents = nullptr;
	if (f->inocache && f->inocache->state != INO_STATE_CHECKING) {
		jffs2_set_inocache_state(c, f->inocache, INO_STATE_CHECKEDABSENT);
		// No node refers to this inode any more, so its cache entry has nothing left to describe
		// and is removed.
		if (f->inocache->nodes == (struct jffs2_raw_node_ref *)f->inocache)
			jffs2_del_ino_cache(c, f->inocache);
	}
	mutex_unlock(&f->sem);
}
