/*
 * The mount scan: every eraseblock is read once, through its summary when
 * it has a good one and node by node otherwise, into node references
 * attached to their owners, with every byte counted and every block filed
 * on one list. Bad media content is accounted dirty and skipped; only
 * memory, read errors and node types this system must not ignore end it.
 */
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/crc32.h>
#include <zelvo/dcache.h>
#include <zelvo/unaligned.h>
#include <zelvo/mtd/mtd.h>

#include "records.h"
#include "summary.h"

// Turns the flash contents into the in-memory records that the rest of the mount builds on.
// jffs2_scan_medium walks the blocks in order, and jffs2_scan_eraseblock reduces each one to a
// SCAN_ state, which decides its list or makes it the write block. Within a block the walk goes
// header by header through a movable read window and hands known node types to one handler per
// type, which links a reference to an owner or counts the bytes as dirty. A handler that returns 0
// has accounted for PAD(totlen) bytes, because the walk then advances by that amount. Negative
// errors end the whole scan.
u32 list_rotation_sum;

#define JFFS2_EOF_MARKER 0xdeadc0deu
#define JFFS2_ERASED_WORD 0xffffffffu
/* The magic as a little-endian writer stores it. */
#define JFFS2_MAGIC_BACKWARDS 0x8519
/* Leading bytes that decide whether a block is empty. */
#define EMPTY_SCAN_SIZE(sector) ((sector) < 256u ? (sector) : 256u)
/* The scan buffer on all but NAND. */
#define JFFS2_SCAN_BUF_SIZE 4096u
/* The smallest room worth writing on in a partly used block: a header and some data. */
#define JFFS2_MIN_FREE 136u

// A partly used block must have more free space than this to become the write block. With a
// 2048-byte write page the result is 2048; without a write buffer it is 136.
static inline u32 scan_min_free(const struct jffs2_sb_info *c)
{
	return c->wbuf_pagesize > JFFS2_MIN_FREE ? c->wbuf_pagesize : JFFS2_MIN_FREE;
}

// Picks the state from the sizes gathered so far, so all space of the block must be accounted for
// before the call. A block with only its clean marker is tested first, since its low live size
// would otherwise make it look partly dirty.
int jffs2_classify_block(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb)
{
	u32 live = jeb->used_size + jeb->unchecked_size;

	if (live == PAD(c->cleanmarker_size) && !jeb->dirty_size &&
	    (!jeb->first_node || !jffs2_ref_successor(jeb->first_node)))
		return SCAN_CLEANMARKER;
	// Everything that is not live counts here, free space included. In a 65536-byte block, 65400
	// live bytes leave 136, which is within the limit of 196, so the block is clean; 65000 live
	// bytes leave 536 and it is partly dirty.
	if (!jffs2_is_dirty(c->sector_size - live)) {
		// Too little dirt to be worth collecting.
		c->dirty_size -= jeb->dirty_size;
		// The block and the mount totals move by the same amount, and the block's dirty_size is
		// cleared last because the three updates before it still read it.
		c->wasted_size += jeb->dirty_size;
		jeb->wasted_size += jeb->dirty_size;
		jeb->dirty_size = 0;
		return SCAN_CLEAN;
	}
	return live ? SCAN_PARTDIRTY : SCAN_ALLDIRTY;
}

// Returns the record for an inode number, creating it on first sight, or null when memory runs
// out. A node may name an inode before any other node of that inode has been met, so directory
// entries use this for their parent as well.
struct jffs2_inode_cache *jffs2_scan_make_ino_cache(struct jffs2_sb_info *c, u32 ino)
{
	struct jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ino);

	if (ic)
		return ic;
	if (ino > c->highest_ino)
		c->highest_ino = ino;
	ic = jffs2_alloc_inode_cache();
	if (!ic) {
		pr_notice("jffs2: %s(): allocation of inode cache failed\n", __func__);
		return nullptr;
	}
	memset(ic, 0, sizeof(*ic));
	ic->ino = ino;
	// An empty chain ends in its owner, not in null, so the pointer back to the record itself
	// marks an inode without nodes.
	ic->nodes = (struct jffs2_raw_node_ref *)ic;
	ic->state = INO_STATE_UNCHECKED;
	jffs2_add_ino_cache(c, ic);
	// Inode 1 is the root directory, which no directory entry names, so its link count starts at
	// 1.
	if (ino == 1)
		ic->pino_nlink = 1;
	return ic;
}

// Wasted space stays collectable while the block is not the write block.
static void wasted_to_dirty(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb)
{
	// wasted_size is the source of all three updates and is therefore cleared last.
	jeb->dirty_size += jeb->wasted_size;
	c->dirty_size += jeb->wasted_size;
	c->wasted_size -= jeb->wasted_size;
	jeb->wasted_size = 0;
}

// Closes a block that will not be written on: its remaining free space is given up, wasted space
// becomes dirty, and the block goes on a dirty list. It must not be on a list already. Returns 0
// or a negative error, and after an error the block has not been filed.
int jffs2_file_dirty_block(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb)
{
	int ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);

	if (ret)
		return ret;
	ret = jffs2_scan_dirty_space(c, jeb, jeb->free_size);
	if (ret)
		return ret;
	// This has to come before the list is chosen, because the choice looks at the sum. In a
	// 65536-byte block, 20000 dirty and 15000 wasted bytes give 35000, above the half of 32768, so
	// the block is very dirty.
	wasted_to_dirty(c, jeb);
	if (jffs2_very_dirty(c, jeb->dirty_size))
		list_add(&jeb->list, &c->very_dirty_list);
	else
		list_add(&jeb->list, &c->dirty_list);
	return 0;
}

// Reads exactly len bytes or fails: a short read without an error code becomes -EIO, so callers
// never parse bytes left from an earlier read.
static int jffs2_scan_read(struct jffs2_sb_info *c, unsigned char *buf, u32 ofs, u32 len)
{
	size_t retlen = 0;
	int ret = jffs2_flash_read(c, ofs, len, &retlen, buf);

	if (ret)
		return ret;
	if (retlen < len)
		return -EIO;
	return 0;
}

/* Where the walk reads: window [buf_ofs, buf_ofs + buf_len) of the flash at buf. */
struct scan_window {
	unsigned char *buf;
	u32 buf_size; /* 0: the whole block is mapped */
	u32 buf_ofs;
	u32 buf_len;
	// Takes an absolute flash offset, which must lie in the window. With buf_ofs 0x20000, offset
	// 0x20040 is at buf + 0x40. A pointer obtained here is good only until the window is next
	// refilled, as the same buffer is overwritten.
	const unsigned char *at(u32 ofs) const { return buf + (ofs - buf_ofs); }
	bool holds(u32 ofs, u32 len) const { return ofs >= buf_ofs && ofs + len <= buf_ofs + buf_len; }
};

// Makes the window start at ofs when fewer than need bytes from there lie in it.
static int scan_need(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, struct scan_window *w, u32 ofs,
		     u32 need)
{
	// The refill is cut at the block's end: with a 4096-byte buffer and 100 bytes left, 100 are
	// read. The caller must keep need within both the block and the buffer, since only one read is
	// made.
	u32 left = jeb->offset + c->sector_size - ofs;

	if (!w->buf_size || w->holds(ofs, need))
		return 0;
	w->buf_len = w->buf_size < left ? w->buf_size : left;
	w->buf_ofs = ofs;
	return jffs2_scan_read(c, w->buf, ofs, w->buf_len);
}

/* Damage messages of one block share a budget. */
#define noisy_printk(noise, fmt, ...)                                                                       \
	do {                                                                                                \
		if (*(noise)) {                                                                             \
			pr_notice(fmt, ##__VA_ARGS__);                                                      \
			if (!--*(noise))                                                                    \
				pr_notice("jffs2: Further such events for this erase block will not be printed\n"); \
		}                                                                                           \
	} while (0)

// Checks the header CRC only. The data is not read at mount, which is why the node is linked as
// unchecked. A bad CRC costs the node's space, not the mount; only a failed allocation returns an
// error.
static int jffs2_scan_inode_node(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb,
				 const struct jffs2_raw_inode *ri, u32 ofs, struct jffs2_summary *s)
{
	u32 totlen = be32_to_cpu(ri->totlen);
	u32 crc = crc32_le(0, ri, JFFS2_INODE_CRC_LEN);
	struct jffs2_inode_cache *ic;
	u32 ino = be32_to_cpu(ri->ino);

	if (crc != be32_to_cpu(ri->node_crc)) {
		pr_notice("jffs2: %s(): CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n", __func__,
			  ofs, be32_to_cpu(ri->node_crc), crc);
		return jffs2_scan_dirty_space(c, jeb, PAD(totlen));
	}
	ic = jffs2_get_ino_cache(c, ino);
	if (!ic)
		ic = jffs2_scan_make_ino_cache(c, ino);
	if (!ic)
		return -ENOMEM;
	// The state shares a word with the offset, which works because nodes start on 4-byte
	// boundaries and leave the two low bits zero. The result is not tested, so the slot must have
	// been reserved by the walk beforehand.
	jffs2_link_node_ref(c, jeb, ofs | REF_UNCHECKED, PAD(totlen), ic);
	list_rotation_sum += be32_to_cpu(ri->version);
	if (!jffs2_sum_is_disabled(s))
		(void)jffs2_sum_add_inode_mem(s, ri, ofs - jeb->offset);
	return 0;
}

// Builds the in-memory directory entry from the node and hangs it on the parent inode's scan_dents
// list. Until it is put on that list the entry belongs to this function, which frees it on each
// failing path.
static int jffs2_scan_dirent_node(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb,
				  const struct jffs2_raw_dirent *rd, u32 ofs, struct jffs2_summary *s)
{
	u32 totlen = be32_to_cpu(rd->totlen);
	u32 crc = crc32_le(0, rd, JFFS2_DIRENT_CRC_LEN);
	struct jffs2_full_dirent *fd;
	struct jffs2_inode_cache *ic;
	u32 checkedlen;

	if (crc != be32_to_cpu(rd->node_crc)) {
		pr_notice("jffs2: %s(): Node CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
			  __func__, ofs, be32_to_cpu(rd->node_crc), crc);
		return jffs2_scan_dirty_space(c, jeb, PAD(totlen));
	}
	// The name must lie inside the node: a longer one is damage, not a name.
	if (sizeof(*rd) + rd->nsize > totlen)
		return jffs2_scan_dirty_space(c, jeb, PAD(totlen));
	list_rotation_sum += be32_to_cpu(rd->version);

	checkedlen = (u32)strnlen((const char *)rd->name, rd->nsize);
	if (checkedlen < rd->nsize)
		pr_err("jffs2: Dirent at %08x has zeroes in name. Truncating to %d chars\n", ofs, checkedlen);
	// One byte more than the name, for the terminating zero. The name CRC below is then computed
	// over this copy, so a name cut at an embedded zero must match the CRC in its shortened form.
	fd = jffs2_alloc_full_dirent((int)checkedlen + 1);
	if (!fd)
		return -ENOMEM;
	memcpy(&fd->name, rd->name, checkedlen);
	fd->name[checkedlen] = 0;

	crc = crc32_le(0, fd->name, checkedlen);
	if (crc != be32_to_cpu(rd->name_crc)) {
		pr_notice("jffs2: %s(): Name CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
			  __func__, ofs, be32_to_cpu(rd->name_crc), crc);
		jffs2_free_full_dirent(fd);
		return jffs2_scan_dirty_space(c, jeb, PAD(totlen));
	}
	ic = jffs2_scan_make_ino_cache(c, be32_to_cpu(rd->pino));
	if (!ic) {
		jffs2_free_full_dirent(fd);
		return -ENOMEM;
	}
	// An entry with inode number 0 records a deletion and is linked as normal, others as pristine.
	// Zero reads the same in either byte order, so the test needs no conversion. At offset 0x20040
	// a pristine reference is stored as 0x20042.
	fd->raw = jffs2_link_node_ref(c, jeb, ofs | (rd->ino ? REF_PRISTINE : REF_NORMAL), PAD(totlen), ic);
	fd->next = nullptr;
	fd->version = be32_to_cpu(rd->version);
	fd->ino = be32_to_cpu(rd->ino);
	fd->nhash = full_name_hash(nullptr, (const char *)fd->name, checkedlen);
	fd->type = rd->type;
	jffs2_add_fd_to_list(c, fd, &ic->scan_dents);
	if (!jffs2_sum_is_disabled(s))
		(void)jffs2_sum_add_dirent_mem(s, rd, ofs - jeb->offset);
	return 0;
}

// Links an attribute node to the datum with its xid. Several versions of one datum can be on flash
// in any order, so the version decides whether this copy supplies the datum's fields or is only
// kept on its chain.
static int jffs2_scan_xattr_node(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb,
				 const struct jffs2_raw_xattr *rx, u32 ofs, struct jffs2_summary *s)
{
	u32 totlen = be32_to_cpu(rx->totlen);
	u32 crc = crc32_le(0, rx, JFFS2_XATTR_CRC_LEN);
	u32 version = be32_to_cpu(rx->version);
	struct jffs2_xattr_datum *xd;
	u32 expected;

	if (crc != be32_to_cpu(rx->node_crc)) {
		jffs2_warning("node CRC failed at %#08x, read=%#08x, calc=%#08x\n", ofs, be32_to_cpu(rx->node_crc),
			      crc);
		return jffs2_scan_dirty_space(c, jeb, PAD(totlen));
	}
	expected = jffs2_xattr_totlen(rx->name_len, be16_to_cpu(rx->value_len));
	if (totlen != expected) {
		jffs2_warning("node length mismatch at %#08x, read=%u, calc=%u\n", ofs, totlen, expected);
		return jffs2_scan_dirty_space(c, jeb, PAD(totlen));
	}
	xd = jffs2_setup_xattr_datum(c, be32_to_cpu(rx->xid), version);
	if (IS_ERR(xd))
		return (int)PTR_ERR(xd);
	if (xd->version > version) {
		// An older copy: kept on the datum's chain behind the node in use.
		struct jffs2_raw_node_ref *raw = jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, expected, nullptr);

		raw->next_in_ino = xd->nodes->next_in_ino;
		xd->nodes->next_in_ino = raw;
	} else {
		// Taken for an equal or newer version. The fields are overwritten together with the link,
		// so that the description in memory matches the node in use.
		xd->version = version;
		xd->xprefix = rx->xprefix;
		xd->name_len = rx->name_len;
		xd->value_len = be16_to_cpu(rx->value_len);
		xd->data_crc = be32_to_cpu(rx->data_crc);
		jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, expected, (struct jffs2_inode_cache *)xd);
	}
	if (!jffs2_sum_is_disabled(s))
		(void)jffs2_sum_add_xattr_mem(s, rx, ofs - jeb->offset);
	return 0;
}

static int jffs2_scan_xref_node(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb,
				const struct jffs2_raw_xref *rr, u32 ofs, struct jffs2_summary *s)
{
	u32 totlen = be32_to_cpu(rr->totlen);
	u32 crc = crc32_le(0, rr, JFFS2_XREF_CRC_LEN);
	struct jffs2_xattr_ref *ref;

	if (crc != be32_to_cpu(rr->node_crc)) {
		jffs2_warning("node CRC failed at %#08x, read=%#08x, calc=%#08x\n", ofs, be32_to_cpu(rr->node_crc),
			      crc);
		return jffs2_scan_dirty_space(c, jeb, PAD(totlen));
	}
	if (PAD(sizeof(*rr)) != totlen) {
		jffs2_warning("node length mismatch at %#08x, read=%u, calc=%zd\n", ofs, totlen, sizeof(*rr));
		return jffs2_scan_dirty_space(c, jeb, PAD(totlen));
	}
	ref = jffs2_alloc_xattr_ref();
	if (!ref)
		return -ENOMEM;
	// Inode and datum are stored as bare numbers, because either may lie in a block that has not
	// been scanned yet. The reference waits on c->xref_temp until they can be paired.
	ref->ino = be32_to_cpu(rr->ino);
	ref->xid = be32_to_cpu(rr->xid);
	ref->xseqno = be32_to_cpu(rr->xseqno);
	// The lowest bit is dropped from the recorded maximum, so meeting 7 leaves 6. Meeting 7 again
	// then stores 6 once more, which changes nothing.
	if (ref->xseqno > c->highest_xseqno)
		c->highest_xseqno = ref->xseqno & ~1u;
	ref->next = c->xref_temp;
	c->xref_temp = ref;
	jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, PAD(totlen), (struct jffs2_inode_cache *)ref);
	if (!jffs2_sum_is_disabled(s))
		(void)jffs2_sum_add_xref_mem(s, rr, ofs - jeb->offset);
	return 0;
}

// The summary at the block's end, when the block has one that can be used; 0 sends it to the full scan.
static int scan_summary(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, struct scan_window *w)
{
	unsigned char *sumptr, *sumbuf = nullptr;
	const struct jffs2_sum_marker *sm;
	u32 tail, sumlen, sumofs;
	int ret;

	if (!w->buf_size) {
		sm = (const struct jffs2_sum_marker *)(w->buf + c->sector_size - sizeof(*sm));
		tail = 0;
	} else {
		// The tail is read into the end of the buffer, so the marker, the last thing in the block,
		// is also the last thing in the buffer. With a write buffer a whole page is read. A tail
		// that does not fit simply means no summary is used.
		tail = c->wbuf_pagesize ? c->wbuf_pagesize : (u32)sizeof(*sm);
		if (tail > w->buf_size || tail > c->sector_size)
			return 0;
		ret = jffs2_scan_read(c, w->buf + w->buf_size - tail, jeb->offset + c->sector_size - tail, tail);
		if (ret)
			return ret;
		sm = (const struct jffs2_sum_marker *)(w->buf + w->buf_size - sizeof(*sm));
	}
	if (get_unaligned_be32(&sm->magic) != JFFS2_SUM_MAGIC)
		return 0;
	sumofs = get_unaligned_be32(&sm->offset);
	// Room for a summary header and the marker, inside the block and where a node can start, or no summary.
	if (c->sector_size < JFFS2_SUMMARY_FRAME_SIZE || sumofs > c->sector_size - JFFS2_SUMMARY_FRAME_SIZE ||
	    sumofs & 3)
		return 0;
	sumlen = c->sector_size - sumofs;

	if (!w->buf_size) {
		sumptr = w->buf + sumofs;
	} else {
		// The tail already read is reused and only the part before it is fetched. With a 4096-byte
		// buffer and a 512-byte tail, a 3000-byte summary starts at buf + 1096 and needs 2488 more
		// bytes. One of 5536 bytes exceeds the buffer, so it gets its own allocation, the tail is
		// copied to its end and 5024 bytes are read in front.
		if (sumlen > w->buf_size) {
			sumbuf = (unsigned char *)kmalloc(sumlen, GFP_KERNEL);
			if (!sumbuf)
				return -ENOMEM;
			memcpy(sumbuf + sumlen - tail, w->buf + w->buf_size - tail, tail);
			sumptr = sumbuf;
		} else {
			sumptr = w->buf + w->buf_size - sumlen;
		}
		if (sumlen > tail) {
			ret = jffs2_scan_read(c, sumptr, jeb->offset + sumofs, sumlen - tail);
			if (ret) {
				kfree(sumbuf);
				return ret;
			}
		}
	}
	ret = jffs2_sum_scan_sumnode(c, jeb, (struct jffs2_raw_summary *)sumptr, sumlen, &list_rotation_sum);
	kfree(sumbuf);
	return ret;
}

// Returns a SCAN_ state or a negative error, and does not file the block itself. A buf_size of 0
// means buf points at the mapped block; otherwise buf is a work buffer of that size. Cheap answers
// are tried first: bad block, summary, erased start. Only then are the nodes walked one by one.
int jffs2_scan_eraseblock(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, unsigned char *buf, u32 buf_size,
			  struct jffs2_summary *s)
{
	struct scan_window w = {buf, buf_size, jeb->offset, 0};
	u32 empty = EMPTY_SCAN_SIZE(c->sector_size);
	u32 end = jeb->offset + c->sector_size;
	u32 ofs, prevofs, max_ofs;
	int cleanmarkerfound = 0;
	int noise = 10;
	int ret;

	if (mtd_type_nand(c->mtd)) {
		if (mtd_block_isbad(c->mtd, jeb->offset) > 0)
			return SCAN_BADBLOCK;
		ret = jffs2_check_oob_cleanmarker(c, jeb);
		// Of the non-negative results, 0 means the marker was found and 1 that it was not;
		// anything else goes straight back to the caller.
		if (ret < 0 || ret > 1)
			return ret;
		cleanmarkerfound = !ret;
	}

	ret = scan_summary(c, jeb, &w);
	if (ret)
		return ret;

	// The summary attempt may have left the block's end in the buffer, so the start is read now.
	// Only the part needed for the erased test is fetched, which keeps an empty block down to one
	// small read here.
	if (!buf_size) {
		w.buf_len = c->sector_size;
	} else {
		w.buf_len = empty;
		ret = jffs2_scan_read(c, buf, jeb->offset, w.buf_len);
		if (ret)
			return ret;
	}

	// The flag makes jffs2_scan_medium treat the blocks after this one as erased, apart from bad
	// ones, without reading them.
	if (get_unaligned_be32(buf) == JFFS2_EOF_MARKER) {
		printk("%s(): End of filesystem marker found at 0x%x\n", __func__, jeb->offset);
		c->flags |= JFFS2_SB_FLAG_EOF_MARKER;
		return SCAN_ALLFF;
	}

	// For blocks of 256 bytes or more, 64 erased words at the start are enough to call the block
	// empty. ofs is relative to the block here and becomes a flash offset further down.
	max_ofs = empty;
	ofs = 0;
	while (ofs < max_ofs && get_unaligned_be32(buf + ofs) == JFFS2_ERASED_WORD)
		ofs += 4;
	if (ofs == max_ofs) {
		if (mtd_type_nand(c->mtd)) {
			ret = jffs2_oob_is_empty(c, jeb, cleanmarkerfound);
			if (ret == 0)
				return cleanmarkerfound ? SCAN_CLEANMARKER : SCAN_ALLFF;
			if (ret == 1)
				return SCAN_ALLDIRTY;
			return ret;
		}
		// Without clean markers an erased block is free as it is.
		return c->cleanmarker_size ? SCAN_ALLFF : SCAN_CLEANMARKER;
	}
	// Erased words followed by data cannot be written on, so they are counted as dirty. If the
	// first other word is at 8, 8 bytes are given up and the walk starts there.
	if (ofs) {
		ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);
		if (ret)
			return ret;
		ret = jffs2_scan_dirty_space(c, jeb, ofs);
		if (ret)
			return ret;
	}

	ofs += jeb->offset;
	// A value the first offset cannot equal. For the block at 0 it wraps to 0xffffffff, which is
	// not word-aligned and so matches no offset that reaches the comparison.
	prevofs = jeb->offset - 1;

	while (ofs < end) {
		const struct jffs2_unknown_node *node;
		u32 totlen;
		u16 magic, nodetype;

		// Reserved on every pass, before the node is known, because the code below links
		// references without an allocation failure path of its own.
		ret = jffs2_prealloc_raw_node_refs(c, jeb, 2);
		if (ret)
			return ret;
		cond_resched();

		if (ofs & 3) {
			pr_warn("jffs2: Eep. ofs 0x%08x not word-aligned!\n", ofs);
			ofs = PAD(ofs);
			continue;
		}
		// Guarantees progress. A node with a valid header but length 0 leaves ofs unchanged, and
		// without this test the loop would meet it forever; the second visit skips 4 bytes
		// instead.
		if (ofs == prevofs) {
			pr_warn("jffs2: ofs 0x%08x has already been seen. Skipping\n", ofs);
			ret = jffs2_scan_dirty_space(c, jeb, 4);
			if (ret)
				return ret;
			ofs += 4;
			continue;
		}
		prevofs = ofs;

		if (end - ofs < sizeof(*node)) {
			ret = jffs2_scan_dirty_space(c, jeb, end - ofs);
			if (ret)
				return ret;
			break;
		}
		ret = scan_need(c, jeb, &w, ofs, sizeof(*node));
		if (ret)
			return ret;
		node = (const struct jffs2_unknown_node *)w.at(ofs);

		if (get_unaligned_be32(node) == JFFS2_ERASED_WORD) {
			u32 empty_start = ofs, scan_end, inbuf_ofs;

			ofs += 4;
			// A first short look, measured from the window's start: 256 / 8 gives 32 bytes. That
			// is enough to get past a small clean marker and see erased words behind it, so the
			// test below can finish a free block early.
			scan_end = empty / 8 < w.buf_len ? empty / 8 : w.buf_len;
		more_empty:
			inbuf_ofs = ofs - w.buf_ofs;
			while (inbuf_ofs < scan_end) {
				if (get_unaligned_be32(w.buf + inbuf_ofs) != JFFS2_ERASED_WORD) {
					// Data after the gap means the gap is lost space. Only the erased run is
					// counted here; the word at ofs is left for the next pass of the walk.
					pr_warn("jffs2: Empty flash at 0x%08x ends at 0x%08x\n", empty_start, ofs);
					ret = jffs2_scan_dirty_space(c, jeb, ofs - empty_start);
					if (ret)
						return ret;
					goto scan_more;
				}
				inbuf_ofs += 4;
				ofs += 4;
			}
			// A block holding its clean marker and nothing else is not read further.
			if (w.buf_ofs == jeb->offset && c->cleanmarker_size &&
			    jeb->used_size == PAD(c->cleanmarker_size) && !jeb->dirty_size && jeb->first_node &&
			    !jffs2_ref_successor(jeb->first_node))
				return SCAN_CLEANMARKER;
			// With the block mapped, the short look is extended once to the whole block. When that
			// too is erased, the walk ends and the run stays counted as free, which is how a
			// partly written block keeps its room.
			if (!buf_size) {
				if (scan_end != w.buf_len) {
					scan_end = w.buf_len;
					goto more_empty;
				}
				break;
			}
			// The window slides on from ofs until other data turns up or nothing is left of the
			// block. A length of 0 means the erased run reached the end, and the run stays free.
			w.buf_len = buf_size < end - ofs ? buf_size : end - ofs;
			if (!w.buf_len)
				break;
			w.buf_ofs = ofs;
			ret = jffs2_scan_read(c, buf, ofs, w.buf_len);
			if (ret)
				return ret;
			scan_end = w.buf_len;
			goto more_empty;
		}

		magic = be16_to_cpu(node->magic);
		if (ofs == jeb->offset && magic == JFFS2_MAGIC_BACKWARDS) {
			pr_warn("jffs2: Magic bitmask is backwards at offset 0x%08x. Wrong endian filesystem?\n", ofs);
			goto dirty_word;
		}
		if (magic == JFFS2_DIRTY_BITMASK)
			goto dirty_word;
		if (magic == JFFS2_OLD_MAGIC_BITMASK) {
			pr_warn("jffs2: Old JFFS2 bitmask found at 0x%08x\n", ofs);
			pr_warn("jffs2: You cannot use older JFFS2 filesystems with newer kernels\n");
			goto dirty_word;
		}
		if (magic != JFFS2_MAGIC_BITMASK) {
			noisy_printk(&noise, "jffs2: %s(): Magic bitmask 0x%04x not found at 0x%08x: 0x%04x instead\n",
				     __func__, JFFS2_MAGIC_BITMASK, ofs, magic);
			goto dirty_word;
		}
		nodetype = be16_to_cpu(node->nodetype);
		totlen = be32_to_cpu(node->totlen);
		if (jffs2_hdr_crc(node) != be32_to_cpu(node->hdr_crc)) {
			noisy_printk(&noise,
				     "jffs2: %s(): Node at 0x%08x {0x%04x, 0x%04x, 0x%08x) has invalid CRC 0x%08x (calculated 0x%08x)\n",
				     __func__, ofs, magic, nodetype, totlen, be32_to_cpu(node->hdr_crc),
				     jffs2_hdr_crc(node));
			goto dirty_word;
		}
		// Comparing with the space left avoids the overflow that adding totlen to ofs could cause.
		// Both ends are word-aligned, so a length that passes still fits after PAD rounds it up.
		if (totlen > end - ofs) {
			pr_warn("jffs2: Node at 0x%08x with length 0x%08x would run over the end of the erase block\n",
				ofs, totlen);
			pr_warn("jffs2: Perhaps the file system was created with the wrong erase size?\n");
			goto dirty_word;
		}
		// A cleared accurate bit marks a node that was made obsolete on flash. Its length is still
		// valid, so the whole node is skipped at once.
		if (!(nodetype & JFFS2_NODE_ACCURATE)) {
			ret = jffs2_scan_dirty_space(c, jeb, PAD(totlen));
			if (ret)
				return ret;
			ofs += PAD(totlen);
			continue;
		}

		switch (nodetype) {
		case JFFS2_NODETYPE_INODE:
		case JFFS2_NODETYPE_DIRENT:
		case JFFS2_NODETYPE_XATTR:
		case JFFS2_NODETYPE_XREF: {
			// Each handler reads its fixed header, a dirent its name too: all of it inside the node.
			u32 fixed = nodetype == JFFS2_NODETYPE_INODE	 ? sizeof(struct jffs2_raw_inode)
				    : nodetype == JFFS2_NODETYPE_DIRENT ? sizeof(struct jffs2_raw_dirent)
				    : nodetype == JFFS2_NODETYPE_XATTR	 ? sizeof(struct jffs2_raw_xattr)
									 : sizeof(struct jffs2_raw_xref);
			u32 need = nodetype == JFFS2_NODETYPE_INODE ? fixed : totlen;

			if (totlen < fixed) {
				ret = jffs2_scan_dirty_space(c, jeb, PAD(totlen));
				break;
			}
			if (buf_size && need > buf_size)
				need = fixed + JFFS2_MAX_NAME_LEN + 1 < totlen ? fixed + JFFS2_MAX_NAME_LEN + 1 : totlen;
			// This may refill the buffer and leave node pointing at other bytes. Type and length
			// were copied out before, and the handlers get a fresh pointer from w.at(ofs).
			ret = scan_need(c, jeb, &w, ofs, need);
			if (ret)
				return ret;
			if (nodetype == JFFS2_NODETYPE_INODE)
				ret = jffs2_scan_inode_node(c, jeb, (const struct jffs2_raw_inode *)w.at(ofs), ofs, s);
			else if (nodetype == JFFS2_NODETYPE_DIRENT)
				ret = jffs2_scan_dirent_node(c, jeb, (const struct jffs2_raw_dirent *)w.at(ofs), ofs, s);
			else if (nodetype == JFFS2_NODETYPE_XATTR)
				ret = jffs2_scan_xattr_node(c, jeb, (const struct jffs2_raw_xattr *)w.at(ofs), ofs, s);
			else
				ret = jffs2_scan_xref_node(c, jeb, (const struct jffs2_raw_xref *)w.at(ofs), ofs, s);
			break;
		}
		case JFFS2_NODETYPE_CLEANMARKER:
			if (totlen != c->cleanmarker_size || totlen < sizeof(*node)) {
				pr_notice("jffs2: CLEANMARKER node found at 0x%08x has totlen 0x%x != normal 0x%x\n", ofs,
					  totlen, c->cleanmarker_size);
			} else if (jeb->first_node) {
				pr_notice("jffs2: CLEANMARKER node found at 0x%08x, not first node in block (0x%08x)\n",
					  ofs, jeb->offset);
			} else {
				jffs2_link_node_ref(c, jeb, ofs | REF_NORMAL, c->cleanmarker_size, nullptr);
				ofs += PAD(c->cleanmarker_size);
				continue;
			}
			// A marker that does not fit gives up its header only, not its stated length, so nodes
			// directly behind the header are still found.
			ret = jffs2_scan_dirty_space(c, jeb, sizeof(*node));
			if (ret)
				return ret;
			ofs += sizeof(*node);
			continue;
		case JFFS2_NODETYPE_PADDING:
			if (!jffs2_sum_is_disabled(s))
				(void)jffs2_sum_add_padding_mem(s, totlen);
			ret = jffs2_scan_dirty_space(c, jeb, PAD(totlen));
			break;
		default:
			// The type itself says how a system that does not know it must behave: allow only a
			// read-only mount, refuse the mount, drop the node, or keep it. A kept node is linked
			// without an owner, as nothing here can tell whose it is.
			switch (nodetype & JFFS2_COMPAT_MASK) {
			case JFFS2_FEATURE_ROCOMPAT:
				pr_notice("jffs2: Read-only compatible feature node (0x%04x) found at offset 0x%08x\n",
					  nodetype, ofs);
				c->flags |= JFFS2_SB_FLAG_RO;
				if (!jffs2_is_readonly(c))
					return -EROFS;
				ret = jffs2_scan_dirty_space(c, jeb, PAD(totlen));
				break;
			case JFFS2_FEATURE_INCOMPAT:
				pr_notice("jffs2: Incompatible feature node (0x%04x) found at offset 0x%08x\n", nodetype,
					  ofs);
				return -EINVAL;
			case JFFS2_FEATURE_RWCOMPAT_DELETE:
				ret = jffs2_scan_dirty_space(c, jeb, PAD(totlen));
				break;
			case JFFS2_FEATURE_RWCOMPAT_COPY:
				jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, PAD(totlen), nullptr);
				// Nodes of a kind a summary cannot hold.
				jffs2_sum_disable_collecting(s);
				ret = 0;
				break;
			}
		}
		if (ret)
			return ret;
		ofs += PAD(totlen);
		continue;

	dirty_word:
		// Gives up one word and tries again at the next, so a valid header 4 bytes further on is
		// not missed.
		ret = jffs2_scan_dirty_space(c, jeb, 4);
		if (ret)
			return ret;
		ofs += 4;
	scan_more:;
	}

	// The collected entries are useful only if the summary can still be written into this block's
	// free space. If they no longer fit with the frame, collecting stops for the block.
	if (!jffs2_sum_is_disabled(s) && PAD(s->sum_size + JFFS2_SUMMARY_FRAME_SIZE) > jeb->free_size)
		jffs2_sum_disable_collecting(s);
	// Must precede the classification, which looks at dirty_size; a block that turns out clean
	// gets the amount moved back to wasted.
	if (jeb->wasted_size)
		wasted_to_dirty(c, jeb);
	return jffs2_classify_block(c, jeb);
}

// Scans the device and leaves each block on a list, except the one chosen as c->nextblock. Returns
// 0 or a negative error; the buffer or mapping is released on either path, while records already
// built stay attached to the mount.
int jffs2_scan_medium(struct jffs2_sb_info *c)
{
	unsigned char *flashbuf = nullptr;
	u32 buf_size = 0, empty_blocks = 0, bad_blocks = 0;
	struct jffs2_summary *s;
	size_t pointlen = 0;
	void *virt = nullptr;
	int ret;

	// Pointed mode only when the whole device is mapped.
	ret = mtd_point(c->mtd, 0, c->mtd->size, &pointlen, &virt, nullptr);
	if (!ret && pointlen >= c->mtd->size) {
		flashbuf = (unsigned char *)virt;
	} else if (!ret) {
		mtd_unpoint(c->mtd, 0, pointlen);
	}
	if (!flashbuf) {
		size_t try_size = mtd_type_nand(c->mtd) ? c->sector_size : JFFS2_SCAN_BUF_SIZE;

		flashbuf = (unsigned char *)mtd_kmalloc_up_to(c->mtd, &try_size);
		if (!flashbuf)
			return -ENOMEM;
		// The allocator may grant less than was asked for, so the granted size is used. Zero is
		// kept for the mapped case and also tells the exit path whether to free or to unmap.
		buf_size = (u32)try_size;
	}

	s = (struct jffs2_summary *)kzalloc(sizeof(*s), GFP_KERNEL);
	if (!s) {
		jffs2_warning("Can't allocate memory for summary\n");
		ret = -ENOMEM;
		goto out_buf;
	}

	for (u32 i = 0; i < c->nr_blocks; i++) {
		struct jffs2_eraseblock *jeb = &c->blocks[i];

		cond_resched();
		jffs2_sum_reset_collected(s);
		if (c->flags & JFFS2_SB_FLAG_EOF_MARKER)
			ret = mtd_block_isbad(c->mtd, jeb->offset) > 0 ? SCAN_BADBLOCK : SCAN_ALLFF;
		else
			ret = jffs2_scan_eraseblock(c, jeb, buf_size ? flashbuf : flashbuf + jeb->offset, buf_size, s);
		if (ret < 0)
			goto out;

		switch (ret) {
		case SCAN_ALLFF:
			empty_blocks++;
			list_add(&jeb->list, &c->erase_pending_list);
			c->nr_erasing_blocks++;
			break;
		case SCAN_CLEANMARKER:
			if (!jeb->dirty_size) {
				list_add(&jeb->list, &c->free_list);
				c->nr_free_blocks++;
			} else {
				list_add(&jeb->list, &c->erase_pending_list);
				c->nr_erasing_blocks++;
			}
			break;
		case SCAN_CLEAN:
			list_add(&jeb->list, &c->clean_list);
			break;
		case SCAN_PARTDIRTY:
			// The block with the most room is written on next; on a tie the first one met.
			if (jeb->free_size > scan_min_free(c) &&
			    (!c->nextblock || c->nextblock->free_size < jeb->free_size)) {
				// The former candidate loses its place and is closed. With free sizes of 1000,
				// 3000 and 3000, the second block displaces the first, which is filed as dirty,
				// and the third is filed directly. c->summary describes the write block, so it is
				// emptied and then takes over what s collected for the new one.
				if (c->nextblock) {
					ret = jffs2_file_dirty_block(c, c->nextblock);
					if (ret)
						goto out;
					if (c->summary)
						jffs2_sum_reset_collected(c->summary);
				}
				c->nextblock = jeb;
				if (c->summary)
					jffs2_sum_move_collected(c, s);
			} else {
				ret = jffs2_file_dirty_block(c, jeb);
				if (ret)
					goto out;
			}
			break;
		case SCAN_ALLDIRTY:
			list_add(&jeb->list, &c->erase_pending_list);
			c->nr_erasing_blocks++;
			break;
		case SCAN_BADBLOCK:
			list_add(&jeb->list, &c->bad_list);
			// The block leaves the free total as it joins the bad total, so the mount's sizes
			// still add up to the flash size.
			c->bad_size += c->sector_size;
			c->free_size -= c->sector_size;
			bad_blocks++;
			break;
		default:
			pr_warn("jffs2: %s(): unknown block state\n", __func__);
			BUG();
		}
	}

	// The space before the write position cannot be reclaimed now.
	if (c->nextblock && c->nextblock->dirty_size) {
		c->nextblock->wasted_size += c->nextblock->dirty_size;
		c->wasted_size += c->nextblock->dirty_size;
		c->dirty_size -= c->nextblock->dirty_size;
		c->nextblock->dirty_size = 0;
	}
	// Writing resumes on a page boundary.
	if (c->wbuf_pagesize && c->nextblock && c->nextblock->free_size % c->wbuf_pagesize) {
		// The block ends on a page boundary, so the write position is on one exactly when the free
		// size is a multiple of the page. With 5000 bytes free and 512-byte pages, 392 are skipped
		// and 4608 remain, nine pages.
		u32 skip = c->nextblock->free_size % c->wbuf_pagesize;

		ret = jffs2_prealloc_raw_node_refs(c, c->nextblock, 1);
		if (ret)
			goto out;
		ret = jffs2_scan_dirty_space(c, c->nextblock, skip);
		if (ret)
			goto out;
	}
	if (c->nr_erasing_blocks) {
		// Guards a device that holds something else. If 64 blocks contain only foreign data,
		// nothing is live and 0 + 0 + 0 differs from 64, so the mount fails before any erase is
		// triggered. A blank device with 64 empty blocks passes.
		if (!c->used_size && !c->unchecked_size && empty_blocks + bad_blocks + c->nr_free_blocks != c->nr_blocks) {
			pr_notice("jffs2: Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes\n");
			pr_notice("jffs2: empty_blocks %d, bad_blocks %d, c->nr_blocks %d\n", empty_blocks, bad_blocks,
				  c->nr_blocks);
			ret = -EIO;
			goto out;
		}
		jffs2_gc_trigger(c);
	}
	ret = 0;
out:
	jffs2_sum_reset_collected(s);
	kfree(s);
out_buf:
	if (buf_size)
		kfree(flashbuf);
	else
		mtd_unpoint(c->mtd, 0, c->mtd->size);
	return ret;
}
