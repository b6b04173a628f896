// Eraseblock summaries (see summary.h): collecting records while nodes are
// written, writing them out when the block is closed, and building a
// block's references from its summary at mount.
#include <zelvo/bug.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>

#include "records.h"
#include "summary.h"

// Collects a short record for each described node written to the current block, and serialises the
// records into one summary node that fills the block's remaining space when it is closed. At mount
// the process runs backwards: the summary's CRCs and then its records are checked, and only then
// are the block's node references built from them. The state shared on the write side is
// c->summary: a linked list of records, its running on-flash size and one output buffer. A size of
// JFFS2_SUMMARY_NOSUM_SIZE means that the block goes without a summary until the next reset.
int jffs2_sum_init(struct jffs2_sb_info *c)
{
	// A summary never needs more than one block, and jffs2_sum_write_data gives up on data above
	// MAX_SUMMARY_SIZE, so the smaller of the two is enough.
	u32 sum_size = c->sector_size < MAX_SUMMARY_SIZE ? c->sector_size : MAX_SUMMARY_SIZE;

	c->summary = (struct jffs2_summary *)kzalloc(sizeof(struct jffs2_summary), GFP_KERNEL);
	if (!c->summary) {
		jffs2_warning("Can't allocate memory for summary information!\n");
		return -ENOMEM;
	}
	// If this fails, the structure is freed and c->summary cleared, so a non-null c->summary
	// always leaves here with a buffer.
	c->summary->sum_buf = (u8 *)kmalloc(sum_size, GFP_KERNEL);
	if (!c->summary->sum_buf) {
		jffs2_warning("Can't allocate buffer for writing out summary information!\n");
		kfree(c->summary);
		c->summary = nullptr;
		return -ENOMEM;
	}
	return 0;
}

// Frees the records and clears the counts but leaves sum_size alone. The two callers differ just
// in what they set it to: 0 to start collecting afresh, or the marker that turns collecting off.
static void jffs2_sum_clean_collected(struct jffs2_summary *s)
{
	struct jffs2_sum_record *temp;

	while (s->sum_list_head) {
		temp = s->sum_list_head;
		s->sum_list_head = temp->next;
		kfree(temp);
	}
	s->sum_list_tail = nullptr;
	s->sum_num = 0;
	s->sum_padded = 0;
}

// Called when a free block becomes nextblock, which also turns collecting back on if the previous
// block had disabled it.
void jffs2_sum_reset_collected(struct jffs2_summary *s)
{
	if (!s)
		return;
	jffs2_sum_clean_collected(s);
	s->sum_size = 0;
}

// Gives up the summary for the current block. The records already collected are dropped, since a
// summary that lacked some live nodes would have them counted as dirty space at mount.
void jffs2_sum_disable_collecting(struct jffs2_summary *s)
{
	if (!s)
		return;
	jffs2_sum_clean_collected(s);
	s->sum_size = JFFS2_SUMMARY_NOSUM_SIZE;
}

void jffs2_sum_exit(struct jffs2_sb_info *c)
{
	if (!c->summary)
		return;
	// Frees the records, which are separate allocations, while the structure that leads to them
	// still exists.
	jffs2_sum_disable_collecting(c->summary);
	kfree(c->summary->sum_buf);
	kfree(c->summary);
	c->summary = nullptr;
}

// Gives the bytes a record takes on flash, not in memory. The sizes must match what
// jffs2_sum_write_data emits and what the mount code steps over: a dirent with a 5-byte name takes
// 24 + 5 = 29 bytes.
static u32 jffs2_sum_record_size(const struct jffs2_sum_record *item)
{
	switch (item->nodetype) {
	case JFFS2_NODETYPE_INODE:
		return JFFS2_SUMMARY_INODE_SIZE;
	case JFFS2_NODETYPE_DIRENT:
		return JFFS2_SUMMARY_DIRENT_SIZE(item->nsize);
	case JFFS2_NODETYPE_XATTR:
		return JFFS2_SUMMARY_XATTR_SIZE;
	case JFFS2_NODETYPE_XREF:
		return JFFS2_SUMMARY_XREF_SIZE;
	default:
		return 0;
	}
}

// Takes over the record, which is freed once it is written out or dropped. Appending at the tail
// keeps records in the order the nodes were written, and jffs2_sum_check_records relies on that:
// it rejects a record whose offset lies before the end of the previous node.
int jffs2_sum_add_mem(struct jffs2_summary *s, struct jffs2_sum_record *item)
{
	u32 size;

	item->next = nullptr;
	if (!s->sum_list_head)
		s->sum_list_head = item;
	if (s->sum_list_tail)
		s->sum_list_tail->next = item;
	s->sum_list_tail = item;

	size = jffs2_sum_record_size(item);
	if (!size) {
		jffs2_warning("UNKNOWN node type %u\n", item->nodetype);
		return 1;
	}
	s->sum_size += size;
	s->sum_num++;
	return 0;
}

// Padding gets no record of its own. Its byte total goes into the padded field of the summary
// header.
int jffs2_sum_add_padding_mem(struct jffs2_summary *s, u32 size)
{
	s->sum_padded += size;
	return 0;
}

// The name of a dirent is stored directly behind the structure, so namelen bytes are allocated
// with it; other kinds pass 0.
static struct jffs2_sum_record *new_record(u16 nodetype, u32 namelen)
{
	auto *r = (struct jffs2_sum_record *)kzalloc(sizeof(struct jffs2_sum_record) + namelen, GFP_KERNEL);

	if (r)
		r->nodetype = nodetype;
	return r;
}

// Converts the big-endian node fields to CPU order for keeping in memory. The offset is relative
// to the block, and totlen stays unpadded here; the mount code rounds it up with PAD.
int jffs2_sum_add_inode_mem(struct jffs2_summary *s, const struct jffs2_raw_inode *ri, u32 ofs)
{
	struct jffs2_sum_record *r = new_record(JFFS2_NODETYPE_INODE, 0);

	if (!r)
		return -ENOMEM;
	r->a = be32_to_cpu(ri->ino);
	r->version = be32_to_cpu(ri->version);
	r->offset = ofs;
	r->totlen = be32_to_cpu(ri->totlen);
	return jffs2_sum_add_mem(s, r);
}

// The name comes as a separate pointer because a writer may hold it in a second vector instead of
// right behind the node header.
static int add_dirent(struct jffs2_summary *s, const struct jffs2_raw_dirent *rd, const u8 *name, u32 ofs)
{
	struct jffs2_sum_record *r = new_record(JFFS2_NODETYPE_DIRENT, rd->nsize);

	if (!r)
		return -ENOMEM;
	r->totlen = be32_to_cpu(rd->totlen);
	r->offset = ofs;
	r->pino = be32_to_cpu(rd->pino);
	r->version = be32_to_cpu(rd->version);
	r->ino = be32_to_cpu(rd->ino);
	r->nsize = rd->nsize;
	r->type = rd->type;
	memcpy(r->name, name, rd->nsize);
	return jffs2_sum_add_mem(s, r);
}

int jffs2_sum_add_dirent_mem(struct jffs2_summary *s, const struct jffs2_raw_dirent *rd, u32 ofs)
{
	return add_dirent(s, rd, rd->name, ofs);
}

int jffs2_sum_add_xattr_mem(struct jffs2_summary *s, const struct jffs2_raw_xattr *rx, u32 ofs)
{
	struct jffs2_sum_record *r = new_record(JFFS2_NODETYPE_XATTR, 0);

	if (!r)
		return -ENOMEM;
	r->a = be32_to_cpu(rx->xid);
	r->version = be32_to_cpu(rx->version);
	r->offset = ofs;
	r->totlen = be32_to_cpu(rx->totlen);
	return jffs2_sum_add_mem(s, r);
}

// The node's contents are not needed: an xref record on flash holds just the type and the offset,
// and the mount code takes the length from the fixed size of the node.
int jffs2_sum_add_xref_mem(struct jffs2_summary *s, const struct jffs2_raw_xref *rr, u32 ofs)
{
	struct jffs2_sum_record *r = new_record(JFFS2_NODETYPE_XREF, 0);

	(void)rr;
	if (!r)
		return -ENOMEM;
	r->a = ofs;
	r->offset = ofs;
	return jffs2_sum_add_mem(s, r);
}

// Hands the list of s over to c->summary without copying. The target must hold no records of its
// own, as its pointers are overwritten, and the list pointers of s are cleared so that cleaning s
// later cannot free records that now belong to c.
void jffs2_sum_move_collected(struct jffs2_sb_info *c, struct jffs2_summary *s)
{
	c->summary->sum_size = s->sum_size;
	c->summary->sum_num = s->sum_num;
	c->summary->sum_padded = s->sum_padded;
	c->summary->sum_list_head = s->sum_list_head;
	c->summary->sum_list_tail = s->sum_list_tail;
	s->sum_list_head = s->sum_list_tail = nullptr;
}

// Records a node from the vectors it is written with. The first vector must hold the whole fixed
// part of the node, as its fields are read straight from there.
int jffs2_sum_add_kvec(struct jffs2_sb_info *c, const struct kvec *invecs, unsigned long count, u32 ofs)
{
	auto *node = (const struct jffs2_unknown_node *)invecs[0].iov_base;
	struct jffs2_eraseblock *jeb;
	int ret;

	if (jffs2_sum_is_disabled(c->summary))
		return 0;
	jeb = &c->blocks[ofs / c->sector_size];
	// Records hold offsets within the block. With 64 KiB blocks, a node at 0x21040 lies in block
	// 2, which starts at 0x20000, and is recorded at 0x1040.
	ofs -= jeb->offset;

	switch (be16_to_cpu(node->nodetype)) {
	case JFFS2_NODETYPE_INODE:
		ret = jffs2_sum_add_inode_mem(c->summary, (const struct jffs2_raw_inode *)node, ofs);
		break;
	case JFFS2_NODETYPE_DIRENT: {
		auto *rd = (const struct jffs2_raw_dirent *)node;

		// A dirent comes either in one piece, with the name behind the header, or as header and
		// name; further vectors would leave part of it unrecorded.
		BUG_ON(count > 2);
		ret = add_dirent(c->summary, rd, count == 1 ? rd->name : (const u8 *)invecs[1].iov_base, ofs);
		break;
	}
	case JFFS2_NODETYPE_XATTR:
		ret = jffs2_sum_add_xattr_mem(c->summary, (const struct jffs2_raw_xattr *)node, ofs);
		break;
	case JFFS2_NODETYPE_XREF:
		ret = jffs2_sum_add_xref_mem(c->summary, (const struct jffs2_raw_xref *)node, ofs);
		break;
	case JFFS2_NODETYPE_PADDING:
		return jffs2_sum_add_padding_mem(c->summary, be32_to_cpu(node->totlen));
	// Neither needs a record: the summary header carries the clean marker's size, and the mount
	// code links the summary node itself.
	case JFFS2_NODETYPE_CLEANMARKER:
	case JFFS2_NODETYPE_SUMMARY:
		return 0;
	default:
		// An unknown node copied as it is cannot be described.
		if ((be16_to_cpu(node->nodetype) & JFFS2_COMPAT_MASK) == JFFS2_FEATURE_RWCOMPAT_COPY) {
			jffs2_sum_disable_collecting(c->summary);
			return 0;
		}
		BUG();
	}
	if (ret == -ENOMEM) {
		jffs2_warning("MEMORY ALLOCATION ERROR!\n");
		return -ENOMEM;
	}
	return 0;
}

// Records follow names of any length: the fields may sit at any address.
static void put_be16(u8 *&p, u16 v)
{
	// The pointer is taken by reference, so each call moves the caller's write position past the
	// field.
	__be16 b = cpu_to_be16(v);

	memcpy(p, &b, 2);
	p += 2;
}
static void put_be32(u8 *&p, u32 v)
{
	__be32 b = cpu_to_be32(v);

	memcpy(p, &b, 4);
	p += 4;
}

// The messages name the writer of the node's data part.
#define sum_write_warning(fmt, ...)                                                                   \
	pr_warn("jffs2: warning: (%d) %s: " fmt, task_pid_nr(current), "jffs2_sum_write_data", ##__VA_ARGS__)

// Fills the rest of the block with the summary node. A summary that does not fit or fails to write
// is not an error: collecting is disabled and 0 returned, so the caller must test
// jffs2_sum_is_disabled to learn whether the block was really completed.
static int jffs2_sum_write_data(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, u32 infosize, u32 datasize,
				int padsize)
{
	struct jffs2_raw_summary isum = {};
	struct jffs2_summary *s = c->summary;
	struct jffs2_sum_marker sm;
	struct kvec vecs[2];
	u32 sum_ofs;
	size_t retlen;
	u8 *wpage;
	int ret;

	if ((long long)padsize + datasize > MAX_SUMMARY_SIZE) {
		// A summary this big would outgrow the buffer: the block goes without.
		sum_write_warning("Summary too big (%d data, %d pad) in eraseblock at %08x\n", datasize, padsize,
				  jeb->offset);
		jffs2_sum_disable_collecting(s);
		return 0;
	}
	if (padsize < 0) {
		sum_write_warning("Not enough space for summary, padsize = %d\n", padsize);
		jffs2_sum_disable_collecting(s);
		return 0;
	}

	// Bytes that no record or marker overwrites stay 0xff, the erased state of flash.
	memset(s->sum_buf, 0xff, datasize);
	isum.magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	isum.nodetype = cpu_to_be16(JFFS2_NODETYPE_SUMMARY);
	isum.totlen = cpu_to_be32(infosize);
	// The header CRC covers the fields before hdr_crc itself, so magic, nodetype and totlen have
	// to be set first.
	isum.hdr_crc = cpu_to_be32(crc32_le(0, &isum, sizeof(struct jffs2_unknown_node) - 4));
	isum.padded = cpu_to_be32(s->sum_padded);
	isum.cln_mkr = cpu_to_be32(c->cleanmarker_size);
	isum.sum_num = cpu_to_be32(s->sum_num);

	wpage = s->sum_buf;
	// Each record is freed as soon as it is serialised, so the list cannot be written a second
	// time. That is why a failed write below ends in disabling the summary rather than in a retry.
	while (s->sum_num) {
		struct jffs2_sum_record *r = s->sum_list_head;

		put_be16(wpage, r->nodetype);
		switch (r->nodetype) {
		case JFFS2_NODETYPE_INODE:
		case JFFS2_NODETYPE_XATTR:
			put_be32(wpage, r->a);
			put_be32(wpage, r->version);
			put_be32(wpage, r->offset);
			put_be32(wpage, r->totlen);
			break;
		case JFFS2_NODETYPE_DIRENT:
			put_be32(wpage, r->totlen);
			put_be32(wpage, r->offset);
			put_be32(wpage, r->pino);
			put_be32(wpage, r->version);
			put_be32(wpage, r->ino);
			*wpage++ = r->nsize;
			*wpage++ = r->type;
			memcpy(wpage, r->name, r->nsize);
			wpage += r->nsize;
			break;
		case JFFS2_NODETYPE_XREF:
			put_be32(wpage, r->offset);
			break;
		default:
			BUG();
		}
		s->sum_list_head = r->next;
		kfree(r);
		s->sum_num--;
	}
	// The padding total and record count must already be in isum, since this clears them.
	jffs2_sum_reset_collected(s);

	// The records took sum_size bytes, so skipping padsize puts the marker in the last bytes of
	// the data, at the very end of the block. Its offset field tells where in the block the
	// summary starts.
	wpage += padsize;
	sm.offset = cpu_to_be32(c->sector_size - jeb->free_size);
	sm.magic = cpu_to_be32(JFFS2_SUM_MAGIC);
	memcpy(wpage, &sm, sizeof(sm));

	// Taken after the marker is in place, as datasize includes it. The node CRC leaves out the
	// last two fields of the header, sum_crc and node_crc.
	isum.sum_crc = cpu_to_be32(crc32_le(0, s->sum_buf, datasize));
	isum.node_crc = cpu_to_be32(crc32_le(0, &isum, sizeof(isum) - 8));

	vecs[0].iov_base = &isum;
	vecs[0].iov_len = sizeof(isum);
	vecs[1].iov_base = s->sum_buf;
	vecs[1].iov_len = datasize;

	// Read before the summary is linked, because linking takes the space from jeb->free_size and
	// so moves the write position.
	sum_ofs = jffs2_write_pos(c, jeb);
	retlen = 0;
	ret = jffs2_flash_writev(c, vecs, 2, sum_ofs, &retlen, 0);
	if (ret || retlen != infosize) {
		sum_write_warning("Write of %u bytes at 0x%08x failed. returned %d, retlen %zd\n", infosize, sum_ofs,
				  ret, (ssize_t)retlen);
		// If part of the node reached the flash, the whole range is given up as obsolete. If
		// nothing was written, the space stays free and the block can still take nodes without a
		// summary.
		if (retlen)
			jffs2_link_node_ref(c, jeb, sum_ofs | REF_OBSOLETE, infosize, nullptr);
		jffs2_sum_disable_collecting(s);
		return 0;
	}
	jffs2_link_node_ref(c, jeb, sum_ofs | REF_NORMAL, infosize, nullptr);
	return 0;
}

// Closes nextblock with a summary; the block must exist and have at least one record. The
// reference is allocated before anything is written, so that a shortage of memory is reported
// while the flash is still untouched.
int jffs2_sum_write_sumnode(struct jffs2_sb_info *c)
{
	struct jffs2_eraseblock *jeb = c->nextblock;
	u32 datasize, infosize;
	int padsize, ret;

	ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);
	if (ret)
		return ret;
	if (!c->summary->sum_num || !c->summary->sum_list_head) {
		jffs2_warning("Empty summary info!!!\n");
		BUG();
	}
	// The summary takes the whole remaining space. With 4096 bytes free and ten inode records of
	// 18 bytes, the 32-byte header leaves datasize 4064, and padsize is 4096 - 40 - 180 = 3876;
	// records, padding and the 8-byte marker add up to 4064 again.
	infosize = jeb->free_size;
	datasize = infosize - sizeof(struct jffs2_raw_summary);
	padsize = (int)infosize - (int)JFFS2_SUMMARY_FRAME_SIZE - (int)c->summary->sum_size;
	return jffs2_sum_write_data(c, jeb, infosize, datasize, padsize);
}

// ---- Reading a summary at mount ----

static u32 get_be32(const u8 *p)
{
	__be32 b;

	memcpy(&b, p, 4);
	return be32_to_cpu(b);
}
static u16 get_be16(const u8 *p)
{
	__be16 b;

	memcpy(&b, p, 2);
	return be16_to_cpu(b);
}

// Space the summary does not describe (obsolete nodes) lies before ofs: dirty.
static int sum_skip_gap(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, u32 ofs)
{
	// The position up to which the block is accounted for. With 64 KiB blocks and 65000 bytes free
	// it is 536, so a node at 600 makes the 64 bytes between them dirty.
	u32 pos = c->sector_size - jeb->free_size;

	if ((ofs & ~3u) > pos)
		return jffs2_scan_dirty_space(c, jeb, (ofs & ~3u) - pos);
	return 0;
}

// A record kind this system does not know: the block is scanned in full.
static void sum_undo_block(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb)
{
	// The filesystem totals are corrected from the block's own counters, so this must come before
	// those are zeroed. If a 12-byte clean marker was linked, 12 bytes go from used back to free.
	// Releasing the references lets the full scan start again from an empty block.
	c->wasted_size -= jeb->wasted_size;
	c->free_size += c->sector_size - jeb->free_size;
	c->used_size -= jeb->used_size;
	c->dirty_size -= jeb->dirty_size;
	c->unchecked_size -= jeb->unchecked_size;
	jeb->wasted_size = jeb->used_size = jeb->dirty_size = jeb->unchecked_size = 0;
	jeb->free_size = c->sector_size;
	jffs2_release_block_refs(c, jeb);
}

// The function name is a parameter because jffs2_sum_check_records reports under the name of
// jffs2_sum_process_sum_data.
#define sum_notice(fn, fmt, ...) pr_notice("jffs2: notice: (%d) %s: " fmt, task_pid_nr(current), fn, ##__VA_ARGS__)
#define sum_warning(fn, fmt, ...) pr_warn("jffs2: warning: (%d) %s: " fmt, task_pid_nr(current), fn, ##__VA_ARGS__)

// Damage the CRCs did not catch, or records this system does not summarise:
// the block is read node by node instead.
#define SUM_FULL_SCAN (-ENOTRECOVERABLE)

// Every record is checked before any is used, so that falling back to the
// full scan never has to take apart what a record built.
static int jffs2_sum_check_records(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, const u8 *data,
				   u32 datalen, u32 sum_num, u32 sum_ofs)
{
	// The end lies before the marker, so the marker's bytes are never taken for a record.
	const u8 *sp = data, *end = data + datalen;
	u32 pos = c->sector_size - jeb->free_size;

	for (u32 i = 0; i < sum_num; i++) {
		u32 ofs, totlen, size;
		u16 nodetype;

		if (end - sp < 2)
			return SUM_FULL_SCAN;
		nodetype = get_be16(sp);
		switch (nodetype) {
		case JFFS2_NODETYPE_INODE:
			size = JFFS2_SUMMARY_INODE_SIZE;
			if (end - sp < (long)size)
				return SUM_FULL_SCAN;
			ofs = get_be32(sp + 10);
			totlen = get_be32(sp + 14);
			break;
		case JFFS2_NODETYPE_DIRENT: {
			// The fixed 24 bytes must be there before the name length at byte 22 can be read; the
			// second test then covers the name itself.
			if (end - sp < (long)JFFS2_SUMMARY_DIRENT_SIZE(0))
				return SUM_FULL_SCAN;
			u8 nsize = sp[22];

			size = JFFS2_SUMMARY_DIRENT_SIZE(nsize);
			if (end - sp < (long)size)
				return SUM_FULL_SCAN;
			totlen = get_be32(sp + 2);
			ofs = get_be32(sp + 6);
			// Unlike the other damage found here, a missing name fails with -EIO instead of
			// falling back to the full scan.
			if (!nsize || !sp[24]) {
				pr_err("jffs2: Dirent at %08x has zero at start of name. Aborting mount.\n", jeb->offset + ofs);
				return -EIO;
			}
			break;
		}
		case JFFS2_NODETYPE_XATTR:
			size = JFFS2_SUMMARY_XATTR_SIZE;
			if (end - sp < (long)size)
				return SUM_FULL_SCAN;
			ofs = get_be32(sp + 10);
			totlen = get_be32(sp + 14);
			break;
		case JFFS2_NODETYPE_XREF:
			size = JFFS2_SUMMARY_XREF_SIZE;
			if (end - sp < (long)size)
				return SUM_FULL_SCAN;
			ofs = get_be32(sp + 2);
			totlen = PAD(sizeof(struct jffs2_raw_xref));
			break;
		default:
			sum_warning("jffs2_sum_process_sum_data", "Unsupported node type %x found in summary! Exiting...\n",
				    nodetype);
			// The compatibility bits of the type decide: an incompatible node forbids going on,
			// while other unknown kinds are left to the full scan.
			if ((nodetype & JFFS2_COMPAT_MASK) == JFFS2_FEATURE_INCOMPAT)
				return -EIO;
			return SUM_FULL_SCAN;
		}
		// Each node after the ones before it, and before the summary.
		if ((ofs & 3) || ofs < pos || ofs >= sum_ofs || !totlen || PAD(totlen) > sum_ofs - ofs)
			return SUM_FULL_SCAN;
		// The next node may start here at the earliest. A node at 12 with totlen 70 is padded to
		// 72 and ends at 84, so a following record with offset 80 is refused.
		pos = ofs + PAD(totlen);
		sp += size;
	}
	return 0;
}

// Builds references and in-memory objects from the records. It reads without bounds checks, so
// jffs2_sum_check_records must have accepted the same data first. Values from the records are also
// added to pseudo_random along the way.
static int jffs2_sum_process_sum_data(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, const u8 *data,
				      u32 sum_num, u32 *pseudo_random)
{
	static const char fn[] = "jffs2_sum_process_sum_data";
	const u8 *sp = data;
	int err;

	for (u32 i = 0; i < sum_num; i++) {
		cond_resched();
		// One record can use two references: one for a dirty gap before the node and one for the
		// node.
		err = jffs2_prealloc_raw_node_refs(c, jeb, 2);
		if (err)
			return err;
		u16 nodetype = get_be16(sp);

		if (nodetype == JFFS2_NODETYPE_XATTR) {
			u32 xid = get_be32(sp + 2), version = get_be32(sp + 6), ofs = get_be32(sp + 10),
			    totlen = get_be32(sp + 14);
			struct jffs2_xattr_datum *xd;

			err = sum_skip_gap(c, jeb, ofs);
			if (err)
				return err;
			xd = jffs2_setup_xattr_datum(c, xid, version);
			if (IS_ERR(xd))
				return (int)PTR_ERR(xd);
			if (xd->version > version) {
				// An older copy: kept on the datum's chain behind the node in use.
				struct jffs2_raw_node_ref *raw =
					jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED, PAD(totlen), nullptr);

				// The reference was linked with no owner, so it is put into the chain by hand,
				// right after the first node.
				raw->next_in_ino = xd->nodes->next_in_ino;
				xd->nodes->next_in_ino = raw;
			} else {
				// The rest of the datum is read from the node when it is checked.
				xd->version = version;
				jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED, PAD(totlen),
						    (struct jffs2_inode_cache *)xd);
			}
			*pseudo_random += xid;
			sp += JFFS2_SUMMARY_XATTR_SIZE;
		} else if (nodetype == JFFS2_NODETYPE_XREF) {
			u32 ofs = get_be32(sp + 2);
			struct jffs2_xattr_ref *ref;
			struct jffs2_raw_node_ref *raw;

			err = sum_skip_gap(c, jeb, ofs);
			if (err)
				return err;
			// Inode, datum and sequence number come from the node itself at the build.
			ref = jffs2_alloc_xattr_ref();
			if (!ref) {
				sum_notice(fn, "allocation of xattr_datum failed\n");
				return -ENOMEM;
			}
			ref->next = c->xref_temp;
			c->xref_temp = ref;
			raw = jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED,
						  PAD(sizeof(struct jffs2_raw_xref)), (struct jffs2_inode_cache *)ref);
			*pseudo_random += raw->flash_offset;
			sp += JFFS2_SUMMARY_XREF_SIZE;
		} else if (nodetype == JFFS2_NODETYPE_INODE) {
			u32 inode = get_be32(sp + 2), version = get_be32(sp + 6), ofs = get_be32(sp + 10),
			    totlen = get_be32(sp + 14);
			struct jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(c, inode);

			if (!ic) {
				sum_notice(fn, "scan_make_ino_cache failed\n");
				return -ENOMEM;
			}
			err = sum_skip_gap(c, jeb, ofs);
			if (err)
				return err;
			jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED, PAD(totlen), ic);
			*pseudo_random += version;
			sp += JFFS2_SUMMARY_INODE_SIZE;
		} else {
			u32 totlen = get_be32(sp + 2), ofs = get_be32(sp + 6), pino = get_be32(sp + 10),
			    version = get_be32(sp + 14), ino = get_be32(sp + 18);
			u8 nsize = sp[22], type = sp[23];
			const u8 *name = sp + 24;
			// The name in a record has no terminator, hence the bounded search. With nsize 8 and a
			// zero at index 5, the entry keeps 5 characters, while the position still moves on by
			// the full 24 + 8 bytes.
			u32 checkedlen = (u32)strnlen((const char *)name, nsize);
			struct jffs2_full_dirent *fd;
			struct jffs2_inode_cache *ic;

			if (checkedlen < nsize)
				pr_err("jffs2: Dirent at %08x has zeroes in name. Truncating to %d chars\n",
				       jeb->offset + ofs, checkedlen);
			fd = jffs2_alloc_full_dirent((int)checkedlen + 1);
			if (!fd)
				return -ENOMEM;
			memcpy(&fd->name, name, checkedlen);
			fd->name[checkedlen] = 0;
			ic = jffs2_scan_make_ino_cache(c, pino);
			if (!ic) {
				jffs2_free_full_dirent(fd);
				return -ENOMEM;
			}
			// Until the entry is on the parent's scan_dents list, nothing else refers to it, so
			// the error paths have to free it here.
			err = sum_skip_gap(c, jeb, ofs);
			if (err) {
				jffs2_free_full_dirent(fd);
				return err;
			}
			fd->raw = jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED, PAD(totlen), ic);
			fd->next = nullptr;
			fd->version = version;
			fd->ino = ino;
			fd->nhash = full_name_hash(nullptr, (const char *)fd->name, checkedlen);
			fd->type = type;
			jffs2_add_fd_to_list(c, fd, &ic->scan_dents);
			*pseudo_random += version;
			sp += JFFS2_SUMMARY_DIRENT_SIZE(nsize);
		}
	}
	return 0;
}

// Returns 0 when the summary cannot be used and the block must be read in full, a negative value
// on errors that end the attempt, and otherwise the result of jffs2_classify_block.
int jffs2_sum_scan_sumnode(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, struct jffs2_raw_summary *summary,
			   u32 sumsize, u32 *pseudo_random)
{
	static const char fn[] = "jffs2_sum_scan_sumnode";
	struct jffs2_unknown_node crcnode;
	u32 ofs, crc, cln_mkr;
	int ret;

	// Checked first because the subtractions below and the length of the data CRC depend on it.
	if (sumsize < JFFS2_SUMMARY_FRAME_SIZE || sumsize > c->sector_size) {
		sum_warning(fn, "Summary node crc error, skipping summary information.\n");
		return 0;
	}
	ofs = c->sector_size - sumsize;
	crcnode.magic = summary->magic;
	crcnode.nodetype = summary->nodetype;
	crcnode.totlen = summary->totlen;
	crc = crc32_le(0, &crcnode, sizeof(crcnode) - 4);
	if (be32_to_cpu(summary->hdr_crc) != crc || be32_to_cpu(summary->totlen) != sumsize ||
	    be32_to_cpu(summary->node_crc) != crc32_le(0, summary, sizeof(*summary) - 8) ||
	    be32_to_cpu(summary->sum_crc) != crc32_le(0, (u8 *)summary + sizeof(*summary), sumsize - sizeof(*summary))) {
		sum_warning(fn, "Summary node crc error, skipping summary information.\n");
		return 0;
	}

	// The raw size is compared before the padded one because PAD of a value near 0xffffffff wraps
	// round to 0 and would pass the second test alone.
	cln_mkr = be32_to_cpu(summary->cln_mkr);
	// A clean marker reaching into the summary is damage: read the block in full.
	if (cln_mkr > ofs || PAD(cln_mkr) > ofs)
		return 0;
	if (cln_mkr) {
		ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);
		if (ret)
			return ret;
		// A marker of another size than this mount uses, or one in a block that already has a
		// node, is of no use and counts as dirty space.
		if (cln_mkr != c->cleanmarker_size || jeb->first_node) {
			ret = jffs2_scan_dirty_space(c, jeb, PAD(cln_mkr));
			if (ret)
				return ret;
		} else {
			jffs2_link_node_ref(c, jeb, jeb->offset | REF_NORMAL, cln_mkr, nullptr);
		}
	}

	ret = jffs2_sum_check_records(c, jeb, (const u8 *)summary + sizeof(*summary),
				      sumsize - (u32)JFFS2_SUMMARY_FRAME_SIZE, be32_to_cpu(summary->sum_num), ofs);
	if (ret == SUM_FULL_SCAN) {
		// So far at most the clean marker has been accounted for, since the check itself builds
		// nothing; that is all there is to take back.
		sum_undo_block(c, jeb);
		return 0;
	}
	if (ret)
		return ret;
	ret = jffs2_sum_process_sum_data(c, jeb, (const u8 *)summary + sizeof(*summary), be32_to_cpu(summary->sum_num),
					 pseudo_random);
	if (ret)
		return ret;

	// Again two references: one for space between the last node and the summary, one for the
	// summary node.
	ret = jffs2_prealloc_raw_node_refs(c, jeb, 2);
	if (ret)
		return ret;
	ret = sum_skip_gap(c, jeb, ofs);
	if (ret)
		return ret;
	jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_NORMAL, sumsize, nullptr);

	// Gap and summary should have used up the block. Any remainder is booked as wasted in both the
	// block and the totals, so the block is not classified as having room.
	if (jeb->free_size) {
		sum_warning(fn, "Free size 0x%x bytes in eraseblock @0x%08x with summary?\n", jeb->free_size,
			    jeb->offset);
		jeb->wasted_size += jeb->free_size;
		c->wasted_size += jeb->free_size;
		c->free_size -= jeb->free_size;
		jeb->free_size = 0;
	}
	return jffs2_classify_block(c, jeb);
}
