/*
 * The node codec (headers, CRCs, padding, checks, sequence numbers) and
 * every flash access of the file system: LEB reads, writes, changes,
 * unmaps and maps through the UBI volume, with the first failed change
 * turning the instance read-only; single-node reads and writes; and the
 * write-buffers through which the journal heads append nodes in whole
 * maximal write units.
 */
#include <zelvo/crc32.h>
#include <zelvo/dump_stack.h>
#include <zelvo/ktime.h>
#include <zelvo/minmax.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/writeback.h>

#include "misc.h"

/* Per-type length bounds; the index node's follow the fanout. */
void ubifs_init_node_ranges(struct ubifs_info *c)
{
	// Needs leb_size, key_len, hash_len and fanout already set in c, since several bounds are
	// computed from them.
	struct ubifs_node_range *r = c->ranges;

	// ubifs_check_node() takes a zero max_len to mean "exactly len bytes", so the clearing is what
	// tells the six fixed-size types below from the ranged ones.
	memset(c->ranges, 0, sizeof(c->ranges));
	r[UBIFS_PAD_NODE].len = UBIFS_PAD_NODE_SZ;
	r[UBIFS_SB_NODE].len = UBIFS_SB_NODE_SZ;
	r[UBIFS_MST_NODE].len = UBIFS_MST_NODE_SZ;
	r[UBIFS_REF_NODE].len = UBIFS_REF_NODE_SZ;
	r[UBIFS_TRUN_NODE].len = UBIFS_TRUN_NODE_SZ;
	r[UBIFS_CS_NODE].len = UBIFS_CS_NODE_SZ;
	r[UBIFS_AUTH_NODE].min_len = UBIFS_AUTH_NODE_SZ;
	r[UBIFS_AUTH_NODE].max_len = UBIFS_AUTH_NODE_SZ + UBIFS_MAX_HMAC_LEN;
	r[UBIFS_SIG_NODE].min_len = UBIFS_SIG_NODE_SZ;
	r[UBIFS_SIG_NODE].max_len = c->leb_size - UBIFS_SB_NODE_SZ;
	r[UBIFS_INO_NODE].min_len = UBIFS_INO_NODE_SZ;
	r[UBIFS_INO_NODE].max_len = UBIFS_MAX_INO_NODE_SZ;
	// An orphan node carries at least one 64-bit entry after its header part.
	r[UBIFS_ORPH_NODE].min_len = UBIFS_ORPH_NODE_SZ + sizeof(__le64);
	r[UBIFS_ORPH_NODE].max_len = c->leb_size;
	r[UBIFS_DENT_NODE].min_len = UBIFS_DENT_NODE_SZ;
	r[UBIFS_DENT_NODE].max_len = UBIFS_MAX_DENT_NODE_SZ;
	r[UBIFS_XENT_NODE].min_len = UBIFS_XENT_NODE_SZ;
	r[UBIFS_XENT_NODE].max_len = UBIFS_MAX_XENT_NODE_SZ;
	r[UBIFS_DATA_NODE].min_len = UBIFS_DATA_NODE_SZ;
	r[UBIFS_DATA_NODE].max_len = UBIFS_MAX_DATA_NODE_SZ;
	// The shortest index node has one branch with its key and hash; the longest is filled to the
	// fanout.
	r[UBIFS_IDX_NODE].min_len = UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len + c->hash_len;
	r[UBIFS_IDX_NODE].max_len = ubifs_idx_node_sz(c, c->fanout);
}

// The counter is raised before it is read, under cnt_lock, so concurrent callers get distinct
// numbers and the first one handed out is max_sqnum + 1. A number is returned even past the limits
// below; the caller learns of the end only when its later write is refused with -EROFS.
unsigned long long ubifs_next_sqnum(struct ubifs_info *c)
{
	unsigned long long sqnum;

	spin_lock(&c->cnt_lock);
	sqnum = ++c->max_sqnum;
	spin_unlock(&c->cnt_lock);

	// The warnings start 2^32 numbers before the counter would wrap; the instance turns read-only
	// when 2^24, about 16.7 million, are left. Both happen after cnt_lock is dropped, so nothing
	// is printed under the spinlock.
	if (unlikely(sqnum >= 0xFFFFFFFF00000000ULL)) {
		if (sqnum >= 0xFFFFFFFFFF000000ULL) {
			ubifs_err(c, "sequence number overflow %llu, end of life", sqnum);
			ubifs_ro_mode(c, -EINVAL);
		}
		ubifs_warn(c, "running out of sequence numbers, end of life soon");
	}
	return sqnum;
}

// Fills pad bytes with something a scan can recognise: a padding node followed by zeroes if one
// fits, otherwise a run of padding bytes. Zero does nothing.
void ubifs_pad(const struct ubifs_info *c, void *buf, int pad)
{
	ubifs_assert(c, pad >= 0);

	if (pad >= UBIFS_PAD_NODE_SZ) {
		struct ubifs_ch *ch = (struct ubifs_ch *)buf;
		struct ubifs_pad_node *pad_node = (struct ubifs_pad_node *)buf;

		ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
		ch->node_type = UBIFS_PAD_NODE;
		ch->group_type = UBIFS_NO_NODE_GROUP;
		ch->padding[0] = ch->padding[1] = 0;
		// Padding takes no sequence number from the counter, which is also why c can be const
		// here.
		ch->sqnum = 0;
		ch->len = cpu_to_le32(UBIFS_PAD_NODE_SZ);
		pad -= UBIFS_PAD_NODE_SZ;
		// pad_len counts only the bytes after the padding node, so the node's own size is taken
		// off first.
		pad_node->pad_len = cpu_to_le32(pad);
		// The CRC comes after every other header field and pad_len, because it covers them. The
		// first 8 bytes, which hold the CRC itself, are left out.
		ch->crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, (u8 *)buf + 8, UBIFS_PAD_NODE_SZ - 8));
		memset((u8 *)buf + UBIFS_PAD_NODE_SZ, 0, pad);
	} else if (pad > 0) {
		/* Too small for a padding node. */
		memset(buf, UBIFS_PADDING_BYTE, pad);
	}
}

// Call this last: the CRC covers the header from byte 8 on as well as the payload, so a later
// change to either makes ubifs_check_node() reject the node. len is the true node length, without
// alignment padding.
void ubifs_crc_node(struct ubifs_info *, void *node, int len)
{
	struct ubifs_ch *ch = (struct ubifs_ch *)node;

	ch->crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, (u8 *)node + 8, len - 8));
}

// Fills the common header but not the CRC, which the callers add once the header is final. With
// pad set, the buffer must have room for len rounded up to min_io_size.
void ubifs_init_node(struct ubifs_info *c, void *node, int len, int pad)
{
	struct ubifs_ch *ch = (struct ubifs_ch *)node;
	unsigned long long sqnum = ubifs_next_sqnum(c);

	ubifs_assert(c, len >= UBIFS_CH_SZ);

	ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
	ch->len = cpu_to_le32(len);
	ch->group_type = UBIFS_NO_NODE_GROUP;
	ch->sqnum = cpu_to_le64(sqnum);
	ch->padding[0] = ch->padding[1] = 0;

	// pad comes in as a flag and is reused as a byte count. With len 61 and a min_io_size of 2048,
	// len becomes 64 and pad 1984. The header still says 61, and the up to 7 bytes between the
	// node's end and the 8-byte boundary are not written here.
	if (pad) {
		len = ALIGN(len, 8);
		pad = ALIGN(len, c->min_io_size) - len;
		ubifs_pad(c, (u8 *)node + len, pad);
	}
}

int ubifs_prepare_node_hmac(struct ubifs_info *c, void *node, int len, int, int pad)
{
	/* No authentication codes are written: the offset is not used. */
	ubifs_init_node(c, node, len, pad);
	ubifs_crc_node(c, node, len);
	return 0;
}

int ubifs_prepare_node(struct ubifs_info *c, void *node, int len, int pad)
{
	return ubifs_prepare_node_hmac(c, node, len, 0, pad);
}

// For nodes that must be recognised as one group: each is marked as inside the group except the
// last, which closes it.
void ubifs_prep_grp_node(struct ubifs_info *c, void *node, int len, int last)
{
	struct ubifs_ch *ch = (struct ubifs_ch *)node;

	ubifs_init_node(c, node, len, 0);
	// Set between the two calls on purpose: ubifs_init_node() has just written "no group", and the
	// CRC must cover the new value.
	ch->group_type = last ? UBIFS_LAST_OF_NODE_GROUP : UBIFS_IN_NODE_GROUP;
	ubifs_crc_node(c, node, len);
}

// Returns -EUCLEAN for a bad magic or CRC and -EINVAL for a bad type or length, so callers can
// tell them apart. quiet silences the messages and dumps, but the error statistics are still
// counted. len is how many bytes buf holds, which may be more than the node takes.
int ubifs_check_node(const struct ubifs_info *c, const void *buf, int len, int lnum, int offs, int quiet,
		     int must_chk_crc)
{
	int err = -EINVAL, type, node_len;
	u32 crc, node_crc, magic;
	const struct ubifs_ch *ch = (const struct ubifs_ch *)buf;

	ubifs_assert(c, lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
	ubifs_assert(c, !(offs & 7) && offs < c->leb_size);

	magic = le32_to_cpu(ch->magic);
	if (magic != UBIFS_NODE_MAGIC) {
		if (!quiet)
			ubifs_err(c, "bad magic %#08x, expected %#08x", magic, UBIFS_NODE_MAGIC);
		if (c->stats)
			c->stats->magic_errors++;
		err = -EUCLEAN;
		goto out;
	}

	// The type indexes c->ranges further down, so it has to be in bounds first.
	type = ch->node_type;
	if (type < 0 || type >= UBIFS_NODE_TYPES_CNT) {
		if (!quiet)
			ubifs_err(c, "bad node type %d", type);
		if (c->stats)
			c->stats->node_errors++;
		goto out;
	}

	node_len = (int)le32_to_cpu(ch->len);
	/*
	 * A length past the LEB end (or negative as a signed number), or past
	 * the bytes the caller holds (an index branch shorter than the node
	 * claims), is refused before the CRC is computed over it.
	 */
	if (node_len < 0 || node_len > c->leb_size - offs || node_len > len)
		goto out_len;

	// Fixed-size types must match len exactly; the others must lie within their inclusive range.
	if (c->ranges[type].max_len == 0) {
		if (node_len != c->ranges[type].len)
			goto out_len;
	} else if (node_len < c->ranges[type].min_len || node_len > c->ranges[type].max_len) {
		goto out_len;
	}

	// The CRC is skipped only for data nodes, only when the no_chk_data_crc option is on, and
	// never during a mount or a remount to read-write. must_chk_crc overrides the option.
	if (!must_chk_crc && type == UBIFS_DATA_NODE && !c->mounting && !c->remounting_rw && c->no_chk_data_crc)
		return 0;

	// Computed over the length the node claims, not over len, because the buffer may go on past
	// the node. The checks above have already bounded that length.
	crc = crc32_le(UBIFS_CRC32_INIT, (const u8 *)buf + 8, node_len - 8);
	node_crc = le32_to_cpu(ch->crc);
	if (crc != node_crc) {
		if (!quiet)
			ubifs_err(c, "bad CRC: calculated %#08x, read %#08x", crc, node_crc);
		if (c->stats)
			c->stats->crc_errors++;
		err = -EUCLEAN;
		goto out;
	}
	return 0;

out_len:
	if (!quiet)
		ubifs_err(c, "bad node length %d", node_len);
out:
	if (!quiet) {
		ubifs_err(c, "bad node at LEB %d:%d", lnum, offs);
		ubifs_dump_node(c, buf, len);
		dump_stack();
	}
	return err;
}

// Only the first call acts, so the printed error is the original cause and not one of the failures
// that follow from it. ro_error is not cleared here; once it is set, the LEB change helpers return
// -EROFS.
void ubifs_ro_mode(struct ubifs_info *c, int err)
{
	if (!c->ro_error) {
		c->ro_error = 1;
		/* Data is verified again from here on. */
		c->no_chk_data_crc = 0;
		// The superblock may not be attached yet, in which case only ro_error records the switch.
		if (c->vfs_sb)
			c->vfs_sb->s_flags |= SB_RDONLY;
		ubifs_warn(c, "switched to read-only mode, error %d", err);
		dump_stack();
	}
}

// even_ebadmsg decides only whether -EBADMSG is reported in the log; the code is returned either
// way. A failed read, unlike a failed change, does not turn the instance read-only.
int ubifs_leb_read(const struct ubifs_info *c, int lnum, void *buf, int offs, int len, int even_ebadmsg)
{
	int err = ubi_leb_read(c->ubi, lnum, (char *)buf, offs, len, 0);

	/* Uncorrectable data is left to the caller, typically the scanner. */
	if (err && (err != -EBADMSG || even_ebadmsg)) {
		ubifs_err(c, "reading %d bytes from LEB %d:%d failed, error %d", len, lnum, offs, err);
		dump_stack();
	}
	return err;
}

/* Every change needs a writable mount and is refused after the switch to read-only. */
static int leb_may_change(struct ubifs_info *c)
{
	// Changing a read-only mount is a caller's mistake and is asserted, while ro_error can appear
	// at run time under a correct caller and is therefore returned as an error.
	ubifs_assert(c, !c->ro_media && !c->ro_mount);
	return c->ro_error ? -EROFS : 0;
}

/* A failed change (its message printed): read-only from here on. */
static int leb_change_failed(struct ubifs_info *c, int err)
{
	ubifs_ro_mode(c, err);
	dump_stack();
	return err;
}

// The pattern shared by the four change helpers: refuse if read-only, go through the debugging
// variant while recovery is being tested or straight to UBI otherwise, and on failure switch to
// read-only. Callers need not call ubifs_ro_mode() for a write that failed here.
int ubifs_leb_write(struct ubifs_info *c, int lnum, const void *buf, int offs, int len)
{
	int err = leb_may_change(c);

	if (err)
		return err;
	err = dbg_is_tst_rcvry(c) ? dbg_leb_write(c, lnum, buf, offs, len) : ubi_leb_write(c->ubi, lnum, buf, offs, len);
	if (err) {
		ubifs_err(c, "writing %d bytes to LEB %d:%d failed, error %d", len, lnum, offs, err);
		return leb_change_failed(c, err);
	}
	return 0;
}

// Replaces the whole contents of the LEB with len bytes, where ubifs_leb_write() only adds data at
// an offset.
int ubifs_leb_change(struct ubifs_info *c, int lnum, const void *buf, int len)
{
	int err = leb_may_change(c);

	if (err)
		return err;
	err = dbg_is_tst_rcvry(c) ? dbg_leb_change(c, lnum, buf, len) : ubi_leb_change(c->ubi, lnum, buf, len);
	if (err) {
		ubifs_err(c, "changing %d bytes in LEB %d failed, error %d", len, lnum, err);
		return leb_change_failed(c, err);
	}
	return 0;
}

int ubifs_leb_unmap(struct ubifs_info *c, int lnum)
{
	int err = leb_may_change(c);

	if (err)
		return err;
	err = dbg_is_tst_rcvry(c) ? dbg_leb_unmap(c, lnum) : ubi_leb_unmap(c->ubi, lnum);
	if (err) {
		ubifs_err(c, "unmap LEB %d failed, error %d", lnum, err);
		return leb_change_failed(c, err);
	}
	return 0;
}

int ubifs_leb_map(struct ubifs_info *c, int lnum)
{
	int err = leb_may_change(c);

	if (err)
		return err;
	err = dbg_is_tst_rcvry(c) ? dbg_leb_map(c, lnum) : ubi_leb_map(c->ubi, lnum);
	if (err) {
		ubifs_err(c, "mapping LEB %d failed, error %d", lnum, err);
		return leb_change_failed(c, err);
	}
	return 0;
}

// Positive means mapped, zero unmapped and negative an error, so the result must not be tested as
// a plain boolean.
int ubifs_is_mapped(const struct ubifs_info *c, int lnum)
{
	int err = ubi_is_mapped(c->ubi, lnum);

	if (err < 0) {
		ubifs_err(c, "ubi_is_mapped failed for LEB %d, error %d", lnum, err);
		dump_stack();
	}
	return err;
}

// Writes one node directly, past the write-buffers. The node starts on a min_io_size boundary and
// buf must have room for len rounded up to that unit: a 160-byte node with a 512-byte unit writes
// 512 bytes.
int ubifs_write_node_hmac(struct ubifs_info *c, void *buf, int len, int lnum, int offs, int hmac_offs)
{
	int err, buf_len = ALIGN(len, c->min_io_size);

	ubifs_assert(c, lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
	ubifs_assert(c, offs % c->min_io_size == 0 && offs < c->leb_size);
	ubifs_assert(c, !c->ro_media && !c->ro_mount);
	ubifs_assert(c, !c->space_fixup);

	// Tested before the node is prepared, so a refused write uses up no sequence number.
	if (c->ro_error)
		return -EROFS;

	// The final 1 asks for padding up to the minimal I/O unit, which fills the rest of the buf_len
	// bytes written below.
	err = ubifs_prepare_node_hmac(c, buf, len, hmac_offs, 1);
	if (err)
		return err;

	err = ubifs_leb_write(c, lnum, buf, offs, buf_len);
	if (err)
		ubifs_dump_node(c, buf, len);
	return err;
}

int ubifs_write_node(struct ubifs_info *c, void *buf, int len, int lnum, int offs)
{
	return ubifs_write_node_hmac(c, buf, len, lnum, offs, -1);
}

/* Checks 1 to 3 of a node read into buf; the messages after 1 or 3 are the caller's. */
static int check_read_node(const struct ubifs_info *c, const void *buf, int type, int len, int lnum, int offs,
			   bool *dump)
{
	const struct ubifs_ch *ch = (const struct ubifs_ch *)buf;
	int err;

	*dump = true;
	if (type != ch->node_type) {
		ubifs_errc(c, "bad node type (%d but expected %d)", ch->node_type, type);
		return -EINVAL;
	}
	err = ubifs_check_node(c, buf, len, lnum, offs, 0, 0);
	if (err) {
		// ubifs_check_node() was not quiet and has already dumped the node, so the caller is told
		// not to dump it again.
		ubifs_errc(c, "expected node type %d", type);
		*dump = false;
		return err;
	}
	// The check above accepts a node shorter than the bytes held; here the caller knows the exact
	// length, and anything else means it is not the node that was asked for.
	if ((int)le32_to_cpu(ch->len) != len) {
		ubifs_errc(c, "bad node length %d, expected %d", (int)le32_to_cpu(ch->len), len);
		return -EINVAL;
	}
	return 0;
}

int ubifs_read_node(const struct ubifs_info *c, void *buf, int type, int len, int lnum, int offs)
{
	int err;
	bool dump;

	ubifs_assert(c, lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
	ubifs_assert(c, len >= UBIFS_CH_SZ && offs + len <= c->leb_size);
	ubifs_assert(c, !(offs & 7) && offs < c->leb_size);
	ubifs_assert(c, type >= 0 && type < UBIFS_NODE_TYPES_CNT);

	err = ubifs_leb_read(c, lnum, buf, offs, len, 0);
	// After -EBADMSG the read goes on: the damaged bits may lie outside this node, and the checks
	// that follow decide whether its contents are usable.
	if (err && err != -EBADMSG)
		return err;

	err = check_read_node(c, buf, type, len, lnum, offs, &dump);
	if (!err)
		return 0;
	if (dump && !c->probing) {
		ubifs_err(c, "bad node at LEB %d:%d, LEB mapping status %d", lnum, offs, ubi_is_mapped(c->ubi, lnum));
		ubifs_dump_node(c, buf, len);
		dump_stack();
	}
	return err;
}

// Reads a node that may be on the flash, in the write-buffer or split between them. Nodes wholly
// on the flash are passed to ubifs_read_node().
int ubifs_read_node_wbuf(struct ubifs_wbuf *wbuf, void *buf, int type, int len, int lnum, int offs)
{
	const struct ubifs_info *c = wbuf->c;
	int err, rlen, overlap;

	ubifs_assert(c, wbuf && lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
	ubifs_assert(c, !(offs & 7) && offs < c->leb_size);
	ubifs_assert(c, type >= 0 && type < UBIFS_NODE_TYPES_CNT);

	spin_lock(&wbuf->lock);
	// wbuf->offs is where the buffer's contents will land, so a node that ends at or before it is
	// already on the flash.
	overlap = (lnum == wbuf->lnum && offs + len > wbuf->offs);
	if (!overlap) {
		spin_unlock(&wbuf->lock);
		return ubifs_read_node(c, buf, type, len, lnum, offs);
	}

	/* The tail of the node is still in the write-buffer. */
	rlen = wbuf->offs - offs;
	if (rlen < 0)
		rlen = 0;
	// With wbuf->offs 4096, a 200-byte node at 4000 has rlen 96: 104 bytes come from the start of
	// the buffer and the first 96 from the flash. A node at 4160 gives a negative rlen, taken as
	// 0, and is copied from byte 64 of the buffer. The copy is made under the lock because a
	// writer may refill the buffer as soon as it is released.
	memcpy((u8 *)buf + rlen, (u8 *)wbuf->buf + offs + rlen - wbuf->offs, len - rlen);
	spin_unlock(&wbuf->lock);

	if (rlen > 0) {
		err = ubifs_leb_read(c, lnum, buf, offs, rlen, 0);
		if (err && err != -EBADMSG)
			return err;
	}

	bool dump;
	err = check_read_node(c, buf, type, len, lnum, offs, &dump);
	if (!err)
		return 0;
	if (dump) {
		ubifs_err(c, "bad node at LEB %d:%d", lnum, offs);
		ubifs_dump_node(c, buf, len);
		dump_stack();
	}
	return err;
}

/* Expiry of a write-buffer's timer: ask the background thread for a sync. */
static enum hrtimer_restart wbuf_timer_callback_nolock(struct hrtimer *timer)
{
	struct ubifs_wbuf *wbuf = container_of(timer, struct ubifs_wbuf, timer);
	struct ubifs_info *c = wbuf->c;

	// A timer callback cannot sleep, so it does no I/O. It marks this buffer and the instance, and
	// ubifs_bg_wbufs_sync() later looks at both flags.
	wbuf->need_sync = 1;
	c->need_wbuf_sync = 1;
	// need_bgt keeps several expiring timers from waking the thread again for the same request.
	if (c->bgt && !c->need_bgt) {
		c->need_bgt = 1;
		wake_up_process(c->bgt);
	}
	return HRTIMER_NORESTART;
}

static void new_wbuf_timer_nolock(struct ubifs_info *c, struct ubifs_wbuf *wbuf)
{
	/* The writeback interval is in centiseconds; a tenth of it is the slack. */
	ktime_t softlimit = ns_to_ktime((u64)dirty_writeback_interval * 10 * NSEC_PER_MSEC);
	// With an interval of 500 the timer may fire between 5 and 5.5 seconds from now; the slack
	// lets the kernel group it with other wakeups.
	unsigned long long delta = (unsigned long long)dirty_writeback_interval * NSEC_PER_MSEC;

	// The previous timer must have been cancelled, as ubifs_wbuf_write_nolock() does before it
	// adds data.
	ubifs_assert(c, !hrtimer_active(&wbuf->timer));
	ubifs_assert(c, delta <= 0xFFFFFFFFULL * 1000);

	if (wbuf->no_timer)
		return;
	hrtimer_start_range_ns(&wbuf->timer, softlimit, delta, HRTIMER_MODE_REL);
}

static void cancel_wbuf_timer_nolock(struct ubifs_wbuf *wbuf)
{
	if (wbuf->no_timer)
		return;
	wbuf->need_sync = 0;
	// Waits for a callback that is already running, so this must not be called with a lock the
	// callback needs.
	hrtimer_cancel(&wbuf->timer);
}

/* The buffer size up to the next maximal-write-unit boundary or the LEB end. */
static int wbuf_size_at(const struct ubifs_info *c, int offs)
{
	if (c->leb_size - offs < c->max_write_size)
		return c->leb_size - offs;
	// With a max_write_size of 16384 and offs 4096 the size is 12288, so the next full flush ends
	// on 16384 and later ones are whole aligned units.
	if (offs & (c->max_write_size - 1))
		return ALIGN(offs, c->max_write_size) - offs;
	return c->max_write_size;
}

/* The buffer's state after its contents reached the flash. */
static void wbuf_emptied(struct ubifs_wbuf *wbuf, int size)
{
	// Callers move offs on first, so a reader looking for the flushed nodes is already sent to the
	// flash. The inode list is dropped too, since those inodes no longer wait for this buffer.
	spin_lock(&wbuf->lock);
	wbuf->size = size;
	wbuf->avail = size;
	wbuf->used = 0;
	wbuf->next_ino = 0;
	wbuf->inodes_full = 0;
	spin_unlock(&wbuf->lock);
}

static void wbuf_invariants(const struct ubifs_info *c, const struct ubifs_wbuf *wbuf)
{
	ubifs_assert(c, wbuf->size >= c->min_io_size);
	ubifs_assert(c, wbuf->size <= c->max_write_size);
	ubifs_assert(c, wbuf->size % c->min_io_size == 0);
	ubifs_assert(c, !c->ro_media && !c->ro_mount);
	// Unless the LEB end is nearer, the buffer must end on a maximal-write-unit boundary.
	if (c->leb_size - wbuf->offs >= c->max_write_size)
		ubifs_assert(c, !((wbuf->offs + wbuf->size) % c->max_write_size));
}

// Flushes a partly filled buffer; the callers here hold io_mutex. An empty buffer, or one not yet
// placed on a LEB, is a success with nothing written. If the write fails, offs and used stay as
// they were and the data can still be read from the buffer.
int ubifs_wbuf_sync_nolock(struct ubifs_wbuf *wbuf)
{
	struct ubifs_info *c = wbuf->c;
	int err, dirt, sync_len;

	cancel_wbuf_timer_nolock(wbuf);
	if (!wbuf->used || wbuf->lnum == -1)
		return 0;

	ubifs_assert(c, !(wbuf->avail & 7));
	ubifs_assert(c, wbuf->offs + wbuf->size <= c->leb_size);
	wbuf_invariants(c, wbuf);

	if (c->ro_error)
		return -EROFS;

	/* Only the minimal I/O units the data reaches are written. */
	sync_len = ALIGN(wbuf->used, c->min_io_size);
	// With used 2200 and a min_io_size of 2048, sync_len is 4096 and 1896 bytes are padding.
	dirt = sync_len - wbuf->used;
	if (dirt)
		ubifs_pad(c, (u8 *)wbuf->buf + wbuf->used, dirt);
	err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, sync_len);
	if (err)
		return err;

	spin_lock(&wbuf->lock);
	// Moves by what was written, not by the buffer size, so the rest of the maximal unit stays
	// usable: from offs 0 with sync_len 4096 and a 16384-byte unit, the new buffer covers 4096 to
	// 16384.
	wbuf->offs += sync_len;
	spin_unlock(&wbuf->lock);
	wbuf_emptied(wbuf, wbuf_size_at(c, wbuf->offs));

	// The callback learns the free space left and the bytes lost to padding. Its error is returned
	// although the data is already on the flash.
	if (wbuf->sync_callback)
		err = wbuf->sync_callback(c, wbuf->lnum, c->leb_size - wbuf->offs, dirt);
	return err;
}

// Places an empty buffer on another LEB. Any pending data must be synced first, as it would
// otherwise end up at the new position.
int ubifs_wbuf_seek_nolock(struct ubifs_wbuf *wbuf, int lnum, int offs)
{
	const struct ubifs_info *c = wbuf->c;

	ubifs_assert(c, lnum >= 0 && lnum < c->leb_cnt);
	ubifs_assert(c, offs >= 0 && offs <= c->leb_size);
	ubifs_assert(c, offs % c->min_io_size == 0 && !(offs & 7));
	ubifs_assert(c, lnum != wbuf->lnum);
	ubifs_assert(c, wbuf->used == 0);

	spin_lock(&wbuf->lock);
	wbuf->lnum = lnum;
	wbuf->offs = offs;
	spin_unlock(&wbuf->lock);
	wbuf_emptied(wbuf, wbuf_size_at(c, offs));
	return 0;
}

// Appends one prepared node, or several laid out back to back, with io_mutex held. Space is used
// in steps of 8 bytes so that the next node starts aligned. Data that fits stays in the buffer;
// longer data fills and flushes the buffer, goes out in whole units, and leaves its tail buffered.
int ubifs_wbuf_write_nolock(struct ubifs_wbuf *wbuf, void *buf, int len)
{
	struct ubifs_info *c = wbuf->c;
	int err, n, written = 0, aligned_len = ALIGN(len, 8);
	u8 *node = (u8 *)buf;
	u8 *wb = (u8 *)wbuf->buf;

	ubifs_assert(c, len > 0 && wbuf->lnum >= 0 && wbuf->lnum < c->leb_cnt);
	ubifs_assert(c, wbuf->offs >= 0 && wbuf->offs % c->min_io_size == 0);
	ubifs_assert(c, !(wbuf->offs & 7) && wbuf->offs <= c->leb_size);
	ubifs_assert(c, wbuf->avail > 0 && wbuf->avail <= wbuf->size);
	ubifs_assert(c, mutex_is_locked(&wbuf->io_mutex));
	ubifs_assert(c, !c->space_fixup);
	wbuf_invariants(c, wbuf);

	// Tested before the timer is cancelled, so data already buffered keeps its pending sync when
	// the new node is refused.
	if (c->leb_size - wbuf->offs - wbuf->used < aligned_len) {
		err = -ENOSPC;
		goto out;
	}

	cancel_wbuf_timer_nolock(wbuf);

	if (c->ro_error)
		return -EROFS;

	if (aligned_len <= wbuf->avail) {
		/* The node fits the buffer. */
		memcpy(wb + wbuf->used, node, len);
		if (aligned_len > len)
			ubifs_pad(c, wb + wbuf->used + len, aligned_len - len);

		// An exactly full buffer is written at once instead of waiting with no room left. offs
		// then lies on a unit boundary or at the LEB end, so the new size is a plain minimum.
		if (aligned_len == wbuf->avail) {
			err = ubifs_leb_write(c, wbuf->lnum, wb, wbuf->offs, wbuf->size);
			if (err)
				goto out;
			spin_lock(&wbuf->lock);
			wbuf->offs += wbuf->size;
			spin_unlock(&wbuf->lock);
			wbuf_emptied(wbuf, min(c->max_write_size, c->leb_size - wbuf->offs));
		} else {
			spin_lock(&wbuf->lock);
			wbuf->avail -= aligned_len;
			wbuf->used += aligned_len;
			spin_unlock(&wbuf->lock);
		}
		goto exit;
	}

	// As an example, take a 4096-byte unit, offs 0, used 4000, avail 96 and len 10005, aligned to
	// 10008. This branch writes 96 bytes of the node with the buffer, leaving len 9909,
	// aligned_len 9912 and offs 4096.
	if (wbuf->used) {
		/* Fill the buffer and write it out. */
		memcpy(wb + wbuf->used, node, wbuf->avail);
		err = ubifs_leb_write(c, wbuf->lnum, wb, wbuf->offs, wbuf->size);
		if (err)
			goto out;
		spin_lock(&wbuf->lock);
		wbuf->offs += wbuf->size;
		spin_unlock(&wbuf->lock);
		// aligned_len exceeds avail and both are multiples of 8, so they differ by at least 8; len
		// is at most 7 below aligned_len and therefore stays positive.
		len -= wbuf->avail;
		aligned_len -= wbuf->avail;
		written += wbuf->avail;
	} else if (wbuf->offs & (c->max_write_size - 1)) {
		/* Up to the next maximal-unit boundary straight from the node. */
		err = ubifs_leb_write(c, wbuf->lnum, node, wbuf->offs, wbuf->size);
		if (err)
			goto out;
		spin_lock(&wbuf->lock);
		wbuf->offs += wbuf->size;
		spin_unlock(&wbuf->lock);
		len -= wbuf->size;
		aligned_len -= wbuf->size;
		written += wbuf->size;
	}

	// In the example 9912 holds two whole units: one is written straight from the node at 96, the
	// other through the buffer.
	n = aligned_len >> c->max_write_shift;
	if (n) {
		// The last unit is held back because its final bytes may be alignment padding. With len
		// 4093 and aligned_len 4096, writing straight from the node would read 3 bytes past its
		// end.
		int m = n - 1;

		if (m) {
			/* Whole units straight from the caller's memory. */
			m <<= c->max_write_shift;
			err = ubifs_leb_write(c, wbuf->lnum, node + written, wbuf->offs, m);
			if (err)
				goto out;
			spin_lock(&wbuf->lock);
			wbuf->offs += m;
			spin_unlock(&wbuf->lock);
			aligned_len -= m;
			len -= m;
			written += m;
		}

		/* The last whole unit goes through the buffer, padded to its end. */
		n = 1 << c->max_write_shift;
		memcpy(wb, node + written, min(len, n));
		if (n > len) {
			ubifs_assert(c, n - len < 8);
			ubifs_pad(c, wb + len, n - len);
		}
		err = ubifs_leb_write(c, wbuf->lnum, wb, wbuf->offs, n);
		if (err)
			goto out;
		spin_lock(&wbuf->lock);
		wbuf->offs += n;
		spin_unlock(&wbuf->lock);
		aligned_len -= n;
		// len can be up to 7 bytes short of the unit, so no more than len is taken off and it ends
		// at 0 instead of going negative.
		len -= min(len, n);
		written += n;
	}

	spin_lock(&wbuf->lock);
	// In the example 1717 bytes are left. They are copied with 3 bytes of padding, giving used
	// 1720 and avail 2376 at offs 12288.
	if (aligned_len) {
		memcpy(wb, node + written, len);
		if (aligned_len > len)
			ubifs_pad(c, wb + len, aligned_len - len);
	}
	wbuf->size = min(c->max_write_size, c->leb_size - wbuf->offs);
	wbuf->avail = wbuf->size - aligned_len;
	wbuf->used = aligned_len;
	// Listed inodes belonged to contents now on the flash. The inodes of this write are to be
	// added after it returns.
	wbuf->next_ino = 0;
	wbuf->inodes_full = 0;
	spin_unlock(&wbuf->lock);

exit:
	if (wbuf->sync_callback) {
		// Buffered bytes count as taken, although they have not reached the flash yet.
		int free = c->leb_size - wbuf->offs - wbuf->used;

		err = wbuf->sync_callback(c, wbuf->lnum, free, 0);
		if (err)
			goto out;
	}
	// Armed only if something is left to sync, and started afresh by each such write, so it
	// measures the time since the last one.
	if (wbuf->used)
		new_wbuf_timer_nolock(c, wbuf);
	return 0;

out:
	ubifs_err(c, "cannot write %d bytes to LEB %d:%d, error %d", len, wbuf->lnum, wbuf->offs, err);
	ubifs_dump_node(c, buf, written + len);
	dump_stack();
	dbg_print_leb(c, wbuf->lnum);
	return err;
}

/* Room for the inode numbers of the smallest nodes that fit one unit. */
static int wbuf_inodes_room(const struct ubifs_info *c) { return c->max_write_size / UBIFS_CH_SZ + 1; }

int ubifs_wbuf_init(struct ubifs_info *c, struct ubifs_wbuf *wbuf)
{
	wbuf->buf = kmalloc(c->max_write_size, GFP_KERNEL);
	if (!wbuf->buf)
		return -ENOMEM;
	wbuf->inodes = (unsigned long *)kmalloc_array(wbuf_inodes_room(c), sizeof(unsigned long), GFP_KERNEL);
	if (!wbuf->inodes) {
		kfree(wbuf->buf);
		// ubifs_wbuf_add_ino_nolock() takes a null buf to mean that there is no buffer.
		wbuf->buf = nullptr;
		return -ENOMEM;
	}

	wbuf->used = 0;
	// No LEB yet: a sync returns at once, and ubifs_wbuf_seek_nolock() has to place the buffer
	// before the first write.
	wbuf->lnum = wbuf->offs = -1;
	/* Writes end on maximal-unit boundaries of the physical eraseblock. */
	wbuf->size = c->max_write_size - (c->leb_start % c->max_write_size);
	wbuf->avail = wbuf->size;
	wbuf->sync_callback = nullptr;
	wbuf->next_ino = 0;
	wbuf->inodes_full = 0;
	wbuf->need_sync = 0;
	mutex_init(&wbuf->io_mutex);
	spin_lock_init(&wbuf->lock);
	wbuf->c = c;

	hrtimer_init(&wbuf->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	wbuf->timer.function = wbuf_timer_callback_nolock;
	return 0;
}

// Records that inum has data in the buffer, so that ubifs_sync_wbufs_by_inode() can find it. To be
// called after the write, since an empty buffer means the data is already on the flash and nothing
// needs recording.
void ubifs_wbuf_add_ino_nolock(struct ubifs_wbuf *wbuf, unsigned long inum)
{
	if (!wbuf->buf)
		return;

	spin_lock(&wbuf->lock);
	if (wbuf->used) {
		/*
		 * One journal write may name more inodes than there is room
		 * for (a rename names four, with only its last bytes left
		 * here): past the room the buffer counts as holding every inode.
		 */
		if (wbuf->next_ino < wbuf_inodes_room(wbuf->c))
			wbuf->inodes[wbuf->next_ino++] = inum;
		else
			wbuf->inodes_full = 1;
	}
	spin_unlock(&wbuf->lock);
}

// May answer yes for an inode that is not there once the list has overflowed; that costs an extra
// sync, whereas a false no would leave data unsynced.
static int wbuf_has_ino(struct ubifs_wbuf *wbuf, unsigned long inum)
{
	int i, ret = 0;

	spin_lock(&wbuf->lock);
	if (wbuf->inodes_full && wbuf->used)
		ret = 1;
	for (i = 0; !ret && i < wbuf->next_ino; i++)
		if (inum == wbuf->inodes[i])
			ret = 1;
	spin_unlock(&wbuf->lock);
	return ret;
}

// Flushes the journal heads that still buffer data of this inode, and leaves the others alone so
// that their partly filled units are not padded out.
int ubifs_sync_wbufs_by_inode(struct ubifs_info *c, struct inode *inode)
{
	int i, err = 0;

	/* The GC head holds only copies of nodes that are on the flash elsewhere. */
	for (i = 0; i < c->jhead_cnt; i++) {
		struct ubifs_wbuf *wbuf = &c->jheads[i].wbuf;

		if (i == GCHD)
			continue;
		if (!wbuf_has_ino(wbuf, inode->i_number))
			continue;

		mutex_lock(&wbuf->io_mutex);
		// Asked again under io_mutex: the first look held only the spinlock, and another thread
		// may have flushed the buffer while this one waited.
		if (wbuf_has_ino(wbuf, inode->i_number))
			err = ubifs_wbuf_sync_nolock(wbuf);
		mutex_unlock(&wbuf->io_mutex);

		if (err) {
			// A failed flash write has already switched the mode; this also covers an error
			// returned by the sync callback.
			ubifs_ro_mode(c, err);
			return err;
		}
	}
	return 0;
}

int ubifs_bg_wbufs_sync(struct ubifs_info *c)
{
	int err, i;

	ubifs_assert(c, !c->ro_media && !c->ro_mount);
	if (!c->need_wbuf_sync)
		return 0;
	// Cleared before the scan, so a timer that expires during it sets the flag again and the
	// request is not lost.
	c->need_wbuf_sync = 0;

	if (c->ro_error) {
		err = -EROFS;
		goto out_timers;
	}

	for (i = 0; i < c->jhead_cnt; i++) {
		struct ubifs_wbuf *wbuf = &c->jheads[i].wbuf;

		cond_resched();

		/* A head being written is synchronised by its writer anyway. */
		if (mutex_is_locked(&wbuf->io_mutex))
			continue;

		mutex_lock(&wbuf->io_mutex);
		// need_sync is cleared whenever the timer is cancelled, so a buffer synced or written to
		// since its timer expired is passed over.
		if (!wbuf->need_sync) {
			mutex_unlock(&wbuf->io_mutex);
			continue;
		}
		err = ubifs_wbuf_sync_nolock(wbuf);
		mutex_unlock(&wbuf->io_mutex);
		if (err) {
			ubifs_err(c, "cannot sync write-buffer, error %d", err);
			ubifs_ro_mode(c, err);
			goto out_timers;
		}
	}
	return 0;

out_timers:
	/* Nothing can be written now: the timers have no more work. */
	for (i = 0; i < c->jhead_cnt; i++) {
		struct ubifs_wbuf *wbuf = &c->jheads[i].wbuf;

		// Unlike the scan above, this waits for a busy head, because each head's timer has to be
		// stopped.
		mutex_lock(&wbuf->io_mutex);
		cancel_wbuf_timer_nolock(wbuf);
		mutex_unlock(&wbuf->io_mutex);
	}
	return err;
}
