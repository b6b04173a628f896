// Garbage collection: the medium is only ever appended to, so space comes
// back by moving the still-valid nodes out of one block (the GC block) to the
// write position until nothing valid is left in it and it can be erased. One
// pass does one step: first the deferred CRC checks (one inode per pass),
// then pending erases, then one node. Nodes known intact are copied as they
// are; the others are rebuilt from their inode's in-memory state, which is
// where small data nodes of a page are merged and dead deletion entries go.
#include <zelvo/bug.h>
#include <zelvo/crc32.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/list.h>
#include <zelvo/pagemap.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>

#include "compr.h"
#include "records.h"
#include "summary.h"
#include "vfs.h"

static int jffs2_garbage_collect_pristine(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic,
					  struct jffs2_raw_node_ref *raw);
static int jffs2_garbage_collect_live(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb,
				      struct jffs2_raw_node_ref *raw, struct jffs2_inode_info *f);

// The owner at the end of a reference's chain: the record whose first word is null.
static void *jffs2_ref_owner(struct jffs2_raw_node_ref *raw)
{
	while (raw->next_in_ino)
		raw = raw->next_in_ino;
	return raw;
}

static struct jffs2_eraseblock *jffs2_take_gc_block(struct jffs2_sb_info *c, struct list_head *head)
{
	struct jffs2_eraseblock *ret = list_first_entry(head, struct jffs2_eraseblock, list);

	list_del(&ret->list);
	c->gcblock = ret;
	ret->gc_node = ret->first_node;
	if (!ret->gc_node) {
		pr_warn("jffs2: Eep. ret->gc_node for block at 0x%08x is NULL\n", ret->offset);
		BUG();
	}
	// Wasted space of the block is collected with it: count it dirty.
	if (ret->wasted_size) {
		ret->dirty_size += ret->wasted_size;
		c->wasted_size -= ret->wasted_size;
		c->dirty_size += ret->wasted_size;
		ret->wasted_size = 0;
	}
	return ret;
}

// The block to collect next; mostly dirty ones, now and then a clean one to spread the wear.
static struct jffs2_eraseblock *jffs2_pick_gc_block(struct jffs2_sb_info *c)
{
	int n = (int)(jiffies % 128);

	for (;;) {
		if (!list_empty(&c->bad_used_list) && c->nr_free_blocks > c->resv_blocks_gcbad)
			return jffs2_take_gc_block(c, &c->bad_used_list);
		if (n < 50 && !list_empty(&c->erasable_list))
			return jffs2_take_gc_block(c, &c->erasable_list);
		if (n < 110 && !list_empty(&c->very_dirty_list))
			return jffs2_take_gc_block(c, &c->very_dirty_list);
		if (n < 126 && !list_empty(&c->dirty_list))
			return jffs2_take_gc_block(c, &c->dirty_list);
		if (!list_empty(&c->clean_list))
			return jffs2_take_gc_block(c, &c->clean_list);
		if (!list_empty(&c->dirty_list))
			return jffs2_take_gc_block(c, &c->dirty_list);
		if (!list_empty(&c->very_dirty_list))
			return jffs2_take_gc_block(c, &c->very_dirty_list);
		if (!list_empty(&c->erasable_list))
			return jffs2_take_gc_block(c, &c->erasable_list);
		if (list_empty(&c->erasable_pending_wbuf_list))
			return nullptr;
		// Those blocks become erasable once the buffer holding their last nodes is out.
		jffs2_flush_wbuf_pad(c);
	}
}

// One step of the deferred CRC checks; true when it decided the pass (*ret holds its result, alloc_sem released).
static bool jffs2_gc_check_step(struct jffs2_sb_info *c, int *ret)
{
	while (c->unchecked_size) {
		struct jffs2_inode_cache *ic = nullptr;
		u32 bucket;

		// Attribute datums are checked first: what is left unchecked then is the inodes'.
		if (!c->xattr_verified)
			c->xattr_verified = jffs2_verify_xattr(c) != 0;
		bucket = c->check_ino % (u32)c->inocache_hashsize;

		for (u32 b = bucket; b < (u32)c->inocache_hashsize && !ic; b++)
			for (struct jffs2_inode_cache *p = c->inocache_list[b]; p; p = p->next) {
				if (b == bucket && p->ino < c->check_ino)
					continue;
				if (p->state != INO_STATE_PRESENT && p->state != INO_STATE_CHECKEDABSENT) {
					ic = p;
					break;
				}
			}
		if (!ic) {
			c->check_ino = ((c->highest_ino + c->inocache_hashsize + 1) & ~(u32)c->inocache_hashsize) - 1;
			pr_crit("jffs2: Checked all inodes but still 0x%x bytes of unchecked space?\n", c->unchecked_size);
			mutex_unlock(&c->alloc_sem);
			*ret = -ENOSPC;
			return true;
		}
		c->check_ino = ic->ino + c->inocache_hashsize;
		if (!ic->pino_nlink) {
			jffs2_xattr_delete_inode(c, ic);
			continue;
		}
		switch (ic->state) {
		case INO_STATE_CHECKEDABSENT:
		case INO_STATE_PRESENT:
			continue;
		case INO_STATE_UNCHECKED:
			break;
		case INO_STATE_READING: {
			// A reader checks it now; wait for that and let the caller come back.
			struct wait_queue_entry wait;

			c->check_ino = ic->ino;
			init_wait_entry(&wait, 0);
			prepare_to_wait(&c->inocache_wq, &wait, TASK_UNINTERRUPTIBLE);
			mutex_unlock(&c->alloc_sem);
			schedule();
			finish_wait(&c->inocache_wq, &wait);
			*ret = 0;
			return true;
		}
		default:
			pr_warn("jffs2: Inode #%u is in state %d during CRC check phase!\n", ic->ino, ic->state);
			BUG();
		}
		jffs2_set_inocache_state(c, ic, INO_STATE_CHECKING);
		*ret = jffs2_do_crccheck_inode(c, ic);
		if (*ret)
			pr_warn("jffs2: Returned error for crccheck of ino #%u. Expect badness...\n", ic->ino);
		jffs2_set_inocache_state(c, ic, INO_STATE_CHECKEDABSENT);
		mutex_unlock(&c->alloc_sem);
		return true;
	}
	return false;
}

static void jffs2_gc_wait_inocache(struct jffs2_sb_info *c)
{
	struct wait_queue_entry wait;

	init_wait_entry(&wait, 0);
	prepare_to_wait(&c->inocache_wq, &wait, TASK_UNINTERRUPTIBLE);
	mutex_unlock(&c->alloc_sem);
	schedule();
	finish_wait(&c->inocache_wq, &wait);
}

int jffs2_garbage_collect_pass(struct jffs2_sb_info *c)
{
	struct jffs2_eraseblock *jeb;
	struct jffs2_raw_node_ref *raw;
	struct jffs2_inode_cache *ic;
	struct jffs2_inode_info *f;
	u32 gcblock_dirty;
	int ret = 0;

	if (mutex_lock_interruptible(&c->alloc_sem))
		return -EINTR;
	if (jffs2_gc_check_step(c, &ret))
		return ret;

	if (!list_empty(&c->erase_complete_list) || !list_empty(&c->erase_pending_list)) {
		mutex_unlock(&c->alloc_sem);
		if (jffs2_erase_pending_blocks(c, 1))
			return 0;
		mutex_lock(&c->alloc_sem);
	}

	jeb = c->gcblock;
	if (!jeb)
		jeb = jffs2_pick_gc_block(c);
	if (!jeb) {
		mutex_unlock(&c->alloc_sem);
		return c->nr_erasing_blocks ? -EAGAIN : -EIO;
	}
	if (!jeb->used_size) {
		mutex_unlock(&c->alloc_sem);
		goto eraseit;
	}

	gcblock_dirty = jeb->dirty_size;
	raw = jeb->gc_node;
	while (jffs2_ref_is_obsolete(raw)) {
		raw = jffs2_ref_successor(raw);
		if (!raw) {
			pr_warn("jffs2: eep. End of raw list while still supposedly nodes to GC\n");
			pr_warn("jffs2: erase block at 0x%08x. free_size 0x%08x, dirty_size 0x%08x, used_size 0x%08x\n",
				jeb->offset, jeb->free_size, jeb->dirty_size, jeb->used_size);
			jeb->gc_node = nullptr;
			mutex_unlock(&c->alloc_sem);
			BUG();
		}
	}
	jeb->gc_node = raw;

	if (!raw->next_in_ino) {
		// A clean marker, or a node of a kind this system keeps only by copying.
		if (jffs2_ref_state(raw) == REF_PRISTINE)
			ret = jffs2_garbage_collect_pristine(c, nullptr, raw);
		else
			jffs2_mark_node_obsolete(c, raw);
		mutex_unlock(&c->alloc_sem);
		goto eraseit;
	}

	ic = (struct jffs2_inode_cache *)jffs2_ref_owner(raw);
	if (ic->class_ == RAWNODE_CLASS_XATTR_DATUM) {
		ret = jffs2_garbage_collect_xattr_datum(c, (struct jffs2_xattr_datum *)ic, raw);
		goto test_gcnode;
	}
	if (ic->class_ == RAWNODE_CLASS_XATTR_REF) {
		ret = jffs2_garbage_collect_xattr_ref(c, (struct jffs2_xattr_ref *)ic, raw);
		goto test_gcnode;
	}

	switch (ic->state) {
	case INO_STATE_CHECKEDABSENT:
		if (jffs2_ref_state(raw) == REF_PRISTINE) {
			// No one may read the inode while its node moves.
			jffs2_set_inocache_state(c, ic, INO_STATE_GC);
			ret = jffs2_garbage_collect_pristine(c, ic, raw);
			jffs2_set_inocache_state(c, ic, INO_STATE_CHECKEDABSENT);
			wake_up(&c->inocache_wq);
			if (ret != -EBADFD)
				goto test_gcnode;
		}
		break;
	case INO_STATE_PRESENT:
		break;
	case INO_STATE_READING:
		jffs2_gc_wait_inocache(c);
		return 0;
	case INO_STATE_UNCHECKED:
	case INO_STATE_CHECKING:
	case INO_STATE_GC:
		pr_crit("jffs2: Inode #%u already in state %d in jffs2_garbage_collect_pass()!\n", ic->ino, ic->state);
		mutex_unlock(&c->alloc_sem);
		BUG();
	default:
		break;
	}

	{
		u32 inum = ic->ino;
		int unlinked = !ic->pino_nlink;

		// The fetch may wait for an inode lock whose holder waits for alloc_sem (a new
		// inode is locked until its name is written): never hold it across.
		mutex_unlock(&c->alloc_sem);
		f = jffs2_gc_fetch_inode(c, (int)inum, unlinked);
		mutex_lock(&c->alloc_sem);
		if (IS_ERR_OR_NULL(f)) {
			ret = IS_ERR(f) ? (int)PTR_ERR(f) : 0;
			mutex_unlock(&c->alloc_sem);
			goto eraseit;
		}
		ret = jffs2_garbage_collect_live(c, jeb, raw, f);
		jffs2_gc_release_inode(c, f);
	}

test_gcnode:
	if (c->gcblock == jeb && jeb->dirty_size == gcblock_dirty && !jffs2_ref_is_obsolete(jeb->gc_node)) {
		pr_err("jffs2: Error garbage collecting node at %08x!\n", jffs2_ref_ofs(jeb->gc_node));
		ret = -ENOSPC;
	}
	mutex_unlock(&c->alloc_sem);

eraseit:
	if (c->gcblock && !c->gcblock->used_size) {
		mutex_lock(&c->alloc_sem);
		// The block may have been taken away meanwhile; look again under the lock.
		if (c->gcblock && !c->gcblock->used_size) {
			list_add_tail(&c->gcblock->list, &c->erase_pending_list);
			c->gcblock = nullptr;
			c->nr_erasing_blocks++;
			jffs2_gc_trigger(c);
		}
		mutex_unlock(&c->alloc_sem);
	}
	return ret;
}

// The time fields of a node, as the medium stores them.
static void jffs2_gc_fill_times(struct jffs2_raw_inode *ri, const struct inode *inode)
{
	ri->atime = cpu_to_be32(jffs2_clamp_time(inode->i_atime_ts.tv_sec));
	ri->ctime = cpu_to_be32(jffs2_clamp_time(inode->i_ctime_ts.tv_sec));
	ri->mtime = cpu_to_be32(jffs2_clamp_time(inode->i_mtime_ts.tv_sec));
}

static void jffs2_gc_fill_attrs(struct jffs2_raw_inode *ri, const struct inode *inode)
{
	ri->mode = cpu_to_be32(inode->i_mode);
	ri->uid = cpu_to_be16((u16)from_kuid(&init_user_ns, inode->i_owner_uid));
	ri->gid = cpu_to_be16((u16)from_kgid(&init_user_ns, inode->i_owner_gid));
	jffs2_gc_fill_times(ri, inode);
}

// The size a node states: the end of the last fragment, or the inode's size without fragments.
static u32 jffs2_gc_isize(struct jffs2_inode_info *f)
{
	struct jffs2_node_frag *last = jffs2_frag_last(&f->fragtree);

	return last ? last->ofs + last->size : (u32)f->vfs_inode.i_size;
}

static void jffs2_gc_drop_metadata(struct jffs2_sb_info *c, struct jffs2_inode_info *f)
{
	if (f->metadata) {
		jffs2_mark_node_obsolete(c, f->metadata->raw);
		jffs2_free_full_dnode(f->metadata);
		f->metadata = nullptr;
	}
}

static int jffs2_garbage_collect_metadata(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb,
					  struct jffs2_inode_info *f, struct jffs2_full_dnode *fn)
{
	struct jffs2_full_dnode *new_fn;
	struct jffs2_raw_inode ri;
	union jffs2_device_node dev;
	unsigned char *mdata = nullptr;
	u32 mdatalen = 0, alloclen;
	int ret;

	(void)jeb;
	if (S_ISBLK(OFNI_MODE(f)) || S_ISCHR(OFNI_MODE(f))) {
		mdatalen = (u32)jffs2_encode_dev(&dev, f->vfs_inode.i_devno);
		mdata = (unsigned char *)&dev;
	} else if (S_ISLNK(OFNI_MODE(f))) {
		mdatalen = fn->size;
		mdata = (unsigned char *)kmalloc(fn->size ? fn->size : 1, GFP_KERNEL);
		if (!mdata) {
			pr_warn("jffs2: kmalloc of mdata failed in jffs2_garbage_collect_metadata()\n");
			return -ENOMEM;
		}
		ret = jffs2_read_dnode(c, f, fn, mdata, 0, (int)mdatalen);
		if (ret) {
			pr_warn("jffs2: read of old metadata failed in jffs2_garbage_collect_metadata(): %d\n", ret);
			kfree(mdata);
			return ret;
		}
	}

	ret = jffs2_reserve_space_gc(c, sizeof(ri) + mdatalen, &alloclen, JFFS2_SUMMARY_INODE_SIZE);
	if (ret) {
		pr_warn("jffs2: jffs2_reserve_space_gc of %zd bytes for garbage_collect_metadata failed: %d\n",
			sizeof(ri) + mdatalen, ret);
		goto out;
	}

	memset(&ri, 0, sizeof(ri));
	jffs2_start_inode_node(&ri, f->inocache->ino, ++f->highest_version, sizeof(ri) + mdatalen);
	jffs2_gc_fill_attrs(&ri, &f->vfs_inode);
	ri.isize = cpu_to_be32(jffs2_gc_isize(f));
	ri.offset = cpu_to_be32(0);
	ri.csize = cpu_to_be32(mdatalen);
	ri.dsize = cpu_to_be32(mdatalen);
	ri.compr = JFFS2_COMPR_NONE;
	ri.node_crc = cpu_to_be32(crc32_le(0, &ri, JFFS2_INODE_CRC_LEN));
	ri.data_crc = cpu_to_be32(crc32_le(0, mdata, mdatalen));

	new_fn = jffs2_write_dnode(c, f, &ri, mdata, mdatalen, ALLOC_GC);
	if (IS_ERR(new_fn)) {
		pr_warn("jffs2: Error writing new dnode: %ld\n", PTR_ERR(new_fn));
		ret = (int)PTR_ERR(new_fn);
		goto out;
	}
	jffs2_mark_node_obsolete(c, fn->raw);
	jffs2_free_full_dnode(fn);
	f->metadata = new_fn;
out:
	if (S_ISLNK(OFNI_MODE(f)))
		kfree(mdata);
	return ret;
}

static int jffs2_garbage_collect_dirent(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb,
					struct jffs2_inode_info *f, struct jffs2_full_dirent *fd)
{
	struct jffs2_full_dirent *new_fd;
	struct jffs2_raw_dirent rd;
	u32 alloclen;
	int ret;
	u32 namelen = (u8)strlen((const char *)fd->name);

	(void)jeb;
	memset(&rd, 0, sizeof(rd));
	rd.magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	rd.nodetype = cpu_to_be16(JFFS2_NODETYPE_DIRENT);
	rd.nsize = (u8)namelen;
	rd.totlen = cpu_to_be32(sizeof(rd) + namelen);
	rd.hdr_crc = cpu_to_be32(crc32_le(0, &rd, sizeof(struct jffs2_unknown_node) - 4));
	rd.pino = cpu_to_be32(f->inocache->ino);
	rd.version = cpu_to_be32(++f->highest_version);
	rd.ino = cpu_to_be32(fd->ino);
	// Times set explicitly on the directory are not spread onto its entries.
	if (f->vfs_inode.i_mtime_ts.tv_sec == f->vfs_inode.i_ctime_ts.tv_sec)
		rd.mctime = cpu_to_be32(jffs2_clamp_time(f->vfs_inode.i_mtime_ts.tv_sec));
	rd.type = fd->type;
	rd.node_crc = cpu_to_be32(crc32_le(0, &rd, JFFS2_DIRENT_CRC_LEN));
	rd.name_crc = cpu_to_be32(crc32_le(0, fd->name, namelen));

	ret = jffs2_reserve_space_gc(c, sizeof(rd) + namelen, &alloclen, JFFS2_SUMMARY_DIRENT_SIZE(namelen));
	if (ret) {
		pr_warn("jffs2: jffs2_reserve_space_gc of %zd bytes for garbage_collect_dirent failed: %d\n",
			sizeof(rd) + namelen, ret);
		return ret;
	}
	new_fd = jffs2_write_dirent(c, f, &rd, fd->name, namelen, ALLOC_GC);
	if (IS_ERR(new_fd)) {
		pr_warn("jffs2: jffs2_write_dirent in garbage_collect_dirent failed: %ld\n", PTR_ERR(new_fd));
		return (int)PTR_ERR(new_fd);
	}
	jffs2_add_fd_to_list(c, new_fd, &f->dents);
	return 0;
}

// Whether an obsolete entry of this name, living in another block, would come back if the deletion went.
static bool jffs2_deletion_shadows(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb,
				   struct jffs2_inode_info *f, struct jffs2_full_dirent *fd, u32 name_crc,
				   u32 namelen, u32 rawlen, struct jffs2_raw_dirent *rd)
{
	for (struct jffs2_raw_node_ref *raw = f->inocache->nodes; raw != (struct jffs2_raw_node_ref *)f->inocache;
	     raw = raw->next_in_ino) {
		size_t retlen;
		int ret;

		cond_resched();
		if (!jffs2_ref_is_obsolete(raw))
			continue;
		if (ref_totlen(c, nullptr, raw) != rawlen)
			continue;
		if (jffs2_ref_ofs(raw) / c->sector_size == jeb->offset / c->sector_size)
			continue;
		ret = jffs2_flash_read(c, jffs2_ref_ofs(raw), rawlen, &retlen, (u8 *)rd);
		if (ret) {
			pr_warn("jffs2: %s(): Read error (%d) reading obsolete node at %08x\n",
				"jffs2_garbage_collect_deletion_dirent", ret, jffs2_ref_ofs(raw));
			continue;
		}
		if (retlen != rawlen) {
			pr_warn("jffs2: %s(): Short read (%zd not %u) reading header from obsolete node at %08x\n",
				"jffs2_garbage_collect_deletion_dirent", retlen, rawlen, jffs2_ref_ofs(raw));
			continue;
		}
		if (be16_to_cpu(rd->nodetype) != JFFS2_NODETYPE_DIRENT || be32_to_cpu(rd->name_crc) != name_crc ||
		    rd->nsize != namelen || !be32_to_cpu(rd->ino) ||
		    sizeof(*rd) + namelen > rawlen || memcmp(rd->name, fd->name, namelen))
			continue;
		return true;
	}
	return false;
}

static int jffs2_garbage_collect_deletion_dirent(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb,
						 struct jffs2_inode_info *f, struct jffs2_full_dirent *fd)
{
	struct jffs2_full_dirent **fdp;
	u32 namelen = (u32)strlen((const char *)fd->name);
	u32 name_crc = crc32_le(0, fd->name, namelen);
	u32 rawlen = ref_totlen(c, jeb, fd->raw);
	bool shadows;
	auto *rd = (struct jffs2_raw_dirent *)kmalloc(rawlen, GFP_KERNEL);

	if (!rd)
		return -ENOMEM;
	// Erasing frees references: not while they are looked at.
	mutex_lock(&c->erase_free_sem);
	shadows = jffs2_deletion_shadows(c, jeb, f, fd, name_crc, namelen, rawlen, rd);
	mutex_unlock(&c->erase_free_sem);
	kfree(rd);
	if (shadows)
		return jffs2_garbage_collect_dirent(c, jeb, f, fd);

	// Nothing older of this name is left on another block: the deletion entry has done its work.
	for (fdp = &f->dents; *fdp; fdp = &(*fdp)->next)
		if (*fdp == fd)
			break;
	if (!*fdp) {
		pr_warn("jffs2: Deletion dirent \"%s\" not found in list for ino #%u\n", fd->name, f->inocache->ino);
		jffs2_mark_node_obsolete(c, fd->raw);
		jffs2_free_full_dirent(fd);
		return 0;
	}
	/*
	 * Its node goes, but the record stays in the list, without a node, until
	 * the directory is read from the medium again: directory positions count
	 * the records, and taking one out would make a listing under way skip the
	 * names after it.
	 */
	jffs2_mark_node_obsolete(c, fd->raw);
	fd->raw = nullptr;
	return 0;
}

static int jffs2_garbage_collect_hole(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb,
				      struct jffs2_inode_info *f, struct jffs2_full_dnode *fn, u32 start, u32 end)
{
	struct jffs2_raw_inode ri;
	struct jffs2_node_frag *frag;
	struct jffs2_full_dnode *new_fn;
	u32 alloclen, ilen;
	size_t readlen;
	int ret;

	(void)jeb;
	if (fn->frags > 1) {
		// Partly overwritten: the new node must keep the old version, or it would cover the newer data.
		ret = jffs2_flash_read(c, jffs2_ref_ofs(fn->raw), sizeof(ri), &readlen, (u8 *)&ri);
		if (ret || readlen != sizeof(ri)) {
			pr_warn("jffs2: Node read failed in jffs2_garbage_collect_hole. Ret %d, retlen %zd. Data will be lost by writing new hole node\n",
				ret, readlen);
			goto fill;
		}
		if (be16_to_cpu(ri.nodetype) != JFFS2_NODETYPE_INODE) {
			pr_warn("jffs2: %s(): Node at 0x%08x had node type 0x%04x instead of JFFS2_NODETYPE_INODE(0x%04x)\n",
				__func__, jffs2_ref_ofs(fn->raw), be16_to_cpu(ri.nodetype), JFFS2_NODETYPE_INODE);
			return -EIO;
		}
		if (be32_to_cpu(ri.totlen) != sizeof(ri)) {
			pr_warn("jffs2: %s(): Node at 0x%08x had totlen 0x%x instead of expected 0x%zx\n", __func__,
				jffs2_ref_ofs(fn->raw), be32_to_cpu(ri.totlen), sizeof(ri));
			return -EIO;
		}
		u32 crc = crc32_le(0, &ri, JFFS2_INODE_CRC_LEN);
		if (crc != be32_to_cpu(ri.node_crc)) {
			pr_warn("jffs2: %s: Node at 0x%08x had CRC 0x%08x which doesn't match calculated CRC 0x%08x\n",
				__func__, jffs2_ref_ofs(fn->raw), be32_to_cpu(ri.node_crc), crc);
			pr_warn("jffs2: Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start, end,
				f->inocache->ino);
			goto fill;
		}
		if (ri.compr != JFFS2_COMPR_ZERO) {
			pr_warn("jffs2: %s(): Node 0x%08x wasn't a hole node!\n", __func__, jffs2_ref_ofs(fn->raw));
			pr_warn("jffs2: Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start, end,
				f->inocache->ino);
			goto fill;
		}
	} else {
	fill:
		memset(&ri, 0, sizeof(ri));
		jffs2_start_inode_node(&ri, f->inocache->ino, ++f->highest_version, sizeof(ri));
		ri.offset = cpu_to_be32(start);
		ri.dsize = cpu_to_be32(end - start);
		ri.csize = cpu_to_be32(0);
		ri.compr = JFFS2_COMPR_ZERO;
	}

	jffs2_gc_fill_attrs(&ri, &f->vfs_inode);
	ilen = jffs2_gc_isize(f);
	ri.isize = cpu_to_be32(ilen);
	ri.data_crc = cpu_to_be32(0);
	ri.node_crc = cpu_to_be32(crc32_le(0, &ri, JFFS2_INODE_CRC_LEN));

	ret = jffs2_reserve_space_gc(c, sizeof(ri), &alloclen, JFFS2_SUMMARY_INODE_SIZE);
	if (ret) {
		pr_warn("jffs2: jffs2_reserve_space_gc of %zd bytes for garbage_collect_hole failed: %d\n",
			sizeof(ri), ret);
		return ret;
	}
	new_fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, ALLOC_GC);
	if (IS_ERR(new_fn)) {
		pr_warn("jffs2: Error writing new hole node: %ld\n", PTR_ERR(new_fn));
		return (int)PTR_ERR(new_fn);
	}
	if (be32_to_cpu(ri.version) == f->highest_version) {
		ret = jffs2_add_full_dnode_to_inode(c, f, new_fn);
		jffs2_gc_drop_metadata(c, f);
		return ret;
	}

	// The old version kept: the node overlaps newer data and must never be copied verbatim.
	jffs2_ref_set_normal(new_fn->raw);
	for (frag = jffs2_lookup_node_frag(&f->fragtree, fn->ofs); frag; frag = jffs2_frag_next(frag)) {
		if (frag->ofs > fn->size + fn->ofs)
			break;
		if (frag->node == fn) {
			frag->node = new_fn;
			new_fn->frags++;
			fn->frags--;
		}
	}
	if (fn->frags) {
		pr_warn("jffs2: %s(): Old node still has frags!\n", __func__);
		BUG();
	}
	if (!new_fn->frags) {
		pr_warn("jffs2: %s(): New node has no frags!\n", __func__);
		BUG();
	}
	jffs2_mark_node_obsolete(c, fn->raw);
	jffs2_free_full_dnode(fn);
	return 0;
}

// Whether the fragment at a page's edge is worth rewriting with its neighbours: not a hole, not in a clean block.
static bool jffs2_gc_merge_edge(struct jffs2_sb_info *c, const struct jffs2_node_frag *frag)
{
	struct jffs2_eraseblock *jeb;

	if (!frag->node || !frag->node->raw)
		return false;
	jeb = &c->blocks[frag->node->raw->flash_offset / c->sector_size];
	if (jeb == c->gcblock)
		return true;
	return jeb->dirty_size + jeb->wasted_size > JFFS2_DIRTY_LIMIT;
}

static int jffs2_garbage_collect_dnode(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb,
				       struct jffs2_inode_info *f, struct jffs2_full_dnode *fn, u32 start, u32 end)
{
	struct inode *inode = &f->vfs_inode;
	struct jffs2_full_dnode *new_fn;
	struct jffs2_raw_inode ri;
	u32 alloclen, offset, orig_end = end, orig_start = start;
	struct page *pg;
	unsigned char *pg_ptr;
	int ret = 0;

	(void)jeb;
	(void)fn;
	memset(&ri, 0, sizeof(ri));

	if (c->nr_free_blocks + c->nr_erasing_blocks > c->resv_blocks_gcmerge) {
		struct jffs2_node_frag *frag;
		u32 min = start & ~(JFFS2_PAGE_SIZE - 1);
		u32 max = min + JFFS2_PAGE_SIZE;

		frag = jffs2_lookup_node_frag(&f->fragtree, start);
		BUG_ON(frag->ofs != start);
		// Down to the page's start.
		while ((frag = jffs2_frag_prev(frag)) && frag->ofs >= min) {
			if (frag->ofs > min) {
				start = frag->ofs;
				continue;
			}
			if (jffs2_gc_merge_edge(c, frag))
				start = frag->ofs;
			break;
		}
		// Up to the page's end.
		frag = jffs2_lookup_node_frag(&f->fragtree, end - 1);
		while ((frag = jffs2_frag_next(frag)) && frag->ofs + frag->size <= max) {
			if (frag->ofs + frag->size < max) {
				end = frag->ofs + frag->size;
				continue;
			}
			if (jffs2_gc_merge_edge(c, frag))
				end = frag->ofs + frag->size;
			break;
		}
		BUG_ON(end < orig_end);
		BUG_ON(start > orig_start);
	}

	// Page lock before sem.
	mutex_unlock(&f->sem);
	pg = read_cache_page(inode->i_map, start >> 12, jffs2_gc_read_folio, nullptr);
	if (IS_ERR(pg)) {
		pr_warn("jffs2: read_cache_page() returned error: %ld\n", PTR_ERR(pg));
		mutex_lock(&f->sem);
		return (int)PTR_ERR(pg);
	}
	pg_ptr = (unsigned char *)page_address(pg);
	mutex_lock(&f->sem);

	offset = start;
	while (offset < orig_end) {
		u32 datalen, cdatalen;
		u16 comprtype;
		unsigned char *comprbuf = nullptr, *writebuf;

		ret = jffs2_reserve_space_gc(c, JFFS2_MIN_NODE_RESERVE, &alloclen, JFFS2_SUMMARY_INODE_SIZE);
		if (ret) {
			pr_warn("jffs2: jffs2_reserve_space_gc of %zd bytes for garbage_collect_dnode failed: %d\n",
				(size_t)JFFS2_MIN_NODE_RESERVE, ret);
			break;
		}
		cdatalen = min_t(u32, alloclen - sizeof(ri), end - offset);
		datalen = end - offset;
		writebuf = pg_ptr + (offset & (JFFS2_PAGE_SIZE - 1));
		comprtype = jffs2_compress(c, f, writebuf, &comprbuf, &datalen, &cdatalen);

		jffs2_start_inode_node(&ri, f->inocache->ino, ++f->highest_version, sizeof(ri) + cdatalen);
		jffs2_gc_fill_attrs(&ri, inode);
		ri.isize = cpu_to_be32((u32)inode->i_size);
		ri.offset = cpu_to_be32(offset);
		ri.csize = cpu_to_be32(cdatalen);
		ri.dsize = cpu_to_be32(datalen);
		ri.compr = comprtype & 0xff;
		ri.usercompr = (comprtype >> 8) & 0xff;
		ri.node_crc = cpu_to_be32(crc32_le(0, &ri, JFFS2_INODE_CRC_LEN));
		ri.data_crc = cpu_to_be32(crc32_le(0, comprbuf, cdatalen));

		new_fn = jffs2_write_dnode(c, f, &ri, comprbuf, cdatalen, ALLOC_GC);
		jffs2_free_comprbuf(comprbuf, writebuf);
		if (IS_ERR(new_fn)) {
			pr_warn("jffs2: Error writing new dnode: %ld\n", PTR_ERR(new_fn));
			ret = (int)PTR_ERR(new_fn);
			break;
		}
		ret = jffs2_add_data_node(c, f, new_fn);
		offset += datalen;
		if (ret || !datalen)
			break;
	}
	put_page(pg);
	return ret;
}

static int jffs2_garbage_collect_live(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb,
				      struct jffs2_raw_node_ref *raw, struct jffs2_inode_info *f)
{
	struct jffs2_node_frag *frag;
	struct jffs2_full_dnode *fn = nullptr;
	struct jffs2_full_dirent *fd;
	u32 start = 0, end = 0, nrfrags = 0;
	int ret = 0;

	mutex_lock(&f->sem);
	// Another pass or a writer may have moved or obsoleted the node while the inode was fetched.
	if (c->gcblock != jeb || jffs2_ref_is_obsolete(raw))
		goto upnout;

	if (f->metadata && f->metadata->raw == raw) {
		ret = jffs2_garbage_collect_metadata(c, jeb, f, f->metadata);
		goto upnout;
	}

	for (frag = jffs2_frag_first(&f->fragtree); frag; frag = jffs2_frag_next(frag)) {
		if (frag->node && frag->node->raw == raw) {
			fn = frag->node;
			end = frag->ofs + frag->size;
			if (!nrfrags++)
				start = frag->ofs;
			if (nrfrags == frag->node->frags)
				break;
		}
	}
	if (fn) {
		if (jffs2_ref_state(raw) == REF_PRISTINE) {
			ret = jffs2_garbage_collect_pristine(c, f->inocache, raw);
			if (!ret) {
				// The copy is the newest reference of the inode.
				fn->raw = f->inocache->nodes;
			}
			if (ret != -EBADFD)
				goto upnout;
		}
		if (start / JFFS2_PAGE_SIZE < (end - 1) / JFFS2_PAGE_SIZE)
			ret = jffs2_garbage_collect_hole(c, jeb, f, fn, start, end);
		else
			ret = jffs2_garbage_collect_dnode(c, jeb, f, fn, start, end);
		goto upnout;
	}

	for (fd = f->dents; fd; fd = fd->next)
		if (fd->raw == raw)
			break;
	if (fd && fd->ino) {
		ret = jffs2_garbage_collect_dirent(c, jeb, f, fd);
	} else if (fd) {
		ret = jffs2_garbage_collect_deletion_dirent(c, jeb, f, fd);
	} else {
		pr_warn("jffs2: Raw node at 0x%08x wasn't in node lists for ino #%u\n", jffs2_ref_ofs(raw),
			f->inocache->ino);
		if (jffs2_ref_is_obsolete(raw)) {
			pr_warn("jffs2: But it's obsolete so we don't mind too much\n");
		} else {
			mutex_unlock(&f->sem);
			BUG();
		}
	}
upnout:
	mutex_unlock(&f->sem);
	return ret;
}

// The checks a node must pass before it is copied as it is; false (with the warning) when it must be rebuilt.
static bool jffs2_pristine_intact(struct jffs2_inode_cache *ic, struct jffs2_raw_node_ref *raw, const u8 *node,
				  u32 len)
{
	auto *un = (const struct jffs2_unknown_node *)node;
	u32 ofs = jffs2_ref_ofs(raw);
	u32 crc = crc32_le(0, node, sizeof(*un) - 4);

	if (crc != be32_to_cpu(un->hdr_crc)) {
		pr_warn("jffs2: Header CRC failed on REF_PRISTINE node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
			ofs, be32_to_cpu(un->hdr_crc), crc);
		return false;
	}
	switch (be16_to_cpu(un->nodetype)) {
	case JFFS2_NODETYPE_INODE: {
		auto *ri = (const struct jffs2_raw_inode *)node;

		if (len < sizeof(*ri))
			return false;
		crc = crc32_le(0, ri, JFFS2_INODE_CRC_LEN);
		if (crc != be32_to_cpu(ri->node_crc)) {
			pr_warn("jffs2: Node CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
				ofs, be32_to_cpu(ri->node_crc), crc);
			return false;
		}
		if (be32_to_cpu(ri->dsize)) {
			u32 csize = be32_to_cpu(ri->csize);

			// A stated size past the node is not read beyond it: such a node is rebuilt.
			if (csize > len - sizeof(*ri))
				return false;
			crc = crc32_le(0, ri->data, csize);
			if (crc != be32_to_cpu(ri->data_crc)) {
				pr_warn("jffs2: Data CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
					ofs, be32_to_cpu(ri->data_crc), crc);
				return false;
			}
		}
		return true;
	}
	case JFFS2_NODETYPE_DIRENT: {
		auto *rd = (const struct jffs2_raw_dirent *)node;

		if (len < sizeof(*rd))
			return false;
		crc = crc32_le(0, rd, JFFS2_DIRENT_CRC_LEN);
		if (crc != be32_to_cpu(rd->node_crc)) {
			pr_warn("jffs2: Node CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
				ofs, be32_to_cpu(rd->node_crc), crc);
			return false;
		}
		if (rd->nsize > len - sizeof(*rd))
			return false;
		if (strnlen((const char *)rd->name, rd->nsize) != rd->nsize) {
			pr_warn("jffs2: Name in dirent node at 0x%08x contains zeroes\n", ofs);
			return false;
		}
		if (rd->nsize) {
			crc = crc32_le(0, rd->name, rd->nsize);
			if (crc != be32_to_cpu(rd->name_crc)) {
				pr_warn("jffs2: Name CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
					ofs, be32_to_cpu(rd->name_crc), crc);
				return false;
			}
		}
		return true;
	}
	default:
		if (ic) {
			pr_warn("jffs2: Unknown node type for REF_PRISTINE node at 0x%08x: 0x%04x\n", ofs,
				be16_to_cpu(un->nodetype));
			return false;
		}
		// A node of no inode is copied unchecked.
		return true;
	}
}

static int jffs2_garbage_collect_pristine(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic,
					  struct jffs2_raw_node_ref *raw)
{
	u32 rawlen = ref_totlen(c, nullptr, raw), alloclen, phys_ofs;
	struct jffs2_inode_cache *owner = ic;
	int ret, retried = 0;
	size_t retlen;
	u8 *node;

	// Attribute records keep their chain: the copy goes on it as well.
	if (!owner && raw->next_in_ino)
		owner = (struct jffs2_inode_cache *)jffs2_ref_owner(raw);

	// With an inode to rebuild from, a block's end is not given up for one big copy.
	ret = jffs2_reserve_space_gc(c, ic ? min_t(u32, rawlen, JFFS2_DIRTY_LIMIT) : rawlen, &alloclen, rawlen);
	if (ret)
		return ret;
	if (alloclen < rawlen)
		return -EBADFD;

	node = (u8 *)kmalloc(rawlen, GFP_KERNEL);
	if (!node)
		return -ENOMEM;
	ret = jffs2_flash_read(c, jffs2_ref_ofs(raw), rawlen, &retlen, node);
	if (!ret && retlen != rawlen)
		ret = -EIO;
	if (ret)
		goto out;
	if (!jffs2_pristine_intact(ic, raw, node, rawlen)) {
		ret = -EBADFD;
		goto out;
	}

retry:
	phys_ofs = jffs2_write_pos(c, c->nextblock);
	ret = jffs2_flash_write(c, phys_ofs, rawlen, &retlen, node);
	if (ret || retlen != rawlen) {
		pr_notice("jffs2: Write of %d bytes at 0x%08x failed. returned %d, retlen %zd\n", (int)rawlen, phys_ofs,
			  ret, retlen);
		jffs2_account_failed_write(c, phys_ofs, rawlen, retlen);
		if (!retried) {
			retried = 1;
			jffs2_dbg_acct_sanity_check(c, &c->blocks[phys_ofs / c->sector_size]);
			ret = jffs2_reserve_space_gc(c, rawlen, &alloclen, rawlen);
			if (!ret) {
				jffs2_dbg_acct_sanity_check(c, &c->blocks[jffs2_write_pos(c, c->nextblock) /
									  c->sector_size]);
				goto retry;
			}
		}
		if (!ret)
			ret = -EIO;
		goto out;
	}
	{
		struct jffs2_raw_node_ref *copy =
			jffs2_add_physical_node_ref(c, phys_ofs | REF_PRISTINE, rawlen, owner);

		if (IS_ERR(copy)) {
			ret = (int)PTR_ERR(copy);
			goto out;
		}
	}
	jffs2_mark_node_obsolete(c, raw);
	ret = 0;
out:
	kfree(node);
	return ret;
}
