/*
 * The superblock and the area geometry: what mount takes from the UBI
 * volume, the superblock's validation with its exact refusals, the default
 * file system written onto an empty volume, and the one-time free-space
 * fix-up that rewrites every partly used LEB.
 */
#include <zelvo/log2.h>
#include <zelvo/math64.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>
#include <zelvo/uuid.h>

#include "key.h"
#include "misc.h"

// Turns the UBI volume's description and the superblock into the geometry fields of ubifs_info,
// refusing values that do not fit together. init_constants_early comes first, since the I/O unit
// and aligned node sizes it sets are used by all later steps; ubifs_read_superblock then loads the
// on-flash values, and init_constants_sb and init_constants_master derive limits and reported
// sizes from them. Superblock changes are made in c->sup_node and flagged by
// superblock_need_write, while ubifs_write_sb_node does the writing. The free-space fix-up walks
// the same areas, holding the LEB properties throughout.
int ubifs_default_version = UBIFS_FORMAT_VERSION;

/* UBI's type code of a static volume in its volume information. */
#define UBI_STATIC_VOLUME_TYPE 4

// Relies on c->vi and c->di being filled in. A corrupted or static volume or a read-only device
// does not fail the mount but sets ro_media; an impossible geometry gives -EINVAL.
int init_constants_early(struct ubifs_info *c)
{
	if (c->vi.corrupted) {
		ubifs_warn(c, "UBI volume is corrupted - read-only mode");
		c->ro_media = 1;
	}
	if (c->di.ro_mode) {
		ubifs_msg(c, "read-only UBI device");
		c->ro_media = 1;
	}
	if (c->vi.vol_type == UBI_STATIC_VOLUME_TYPE) {
		ubifs_msg(c, "static UBI volume - read-only mode");
		c->ro_media = 1;
	}
	// Provisional: ubifs_read_superblock replaces leb_cnt with the superblock's count, and
	// c->vi.size stays the upper bound it is checked against.
	c->leb_cnt = c->vi.size;
	c->leb_size = c->vi.usable_leb_size;
	c->leb_start = c->di.leb_start;
	c->half_leb_size = c->leb_size / 2;
	c->min_io_size = c->di.min_io_size;
	c->max_write_size = c->di.max_write_size;

	if (c->leb_size < UBIFS_MIN_LEB_SZ) {
		ubifs_errc(c, "too small LEBs (%d bytes), min. is %d bytes", c->leb_size, UBIFS_MIN_LEB_SZ);
		return -EINVAL;
	}
	if (c->leb_cnt < UBIFS_MIN_LEB_CNT) {
		ubifs_errc(c, "too few LEBs (%d), min. is %d", c->leb_cnt, UBIFS_MIN_LEB_CNT);
		return -EINVAL;
	}
	// The power of two is needed by the ilog2 shifts below and by mask tests such as the offset
	// check in valid_ref, offs & (min_io_size - 1).
	if (c->min_io_size <= 0 || !is_power_of_2(c->min_io_size)) {
		ubifs_errc(c, "bad min. I/O size %d", c->min_io_size);
		return -EINVAL;
	}
	if (c->max_write_size < c->min_io_size || c->max_write_size % c->min_io_size ||
	    !is_power_of_2(c->max_write_size)) {
		ubifs_errc(c, "bad write buffer size %d for %d min. I/O unit", c->max_write_size, c->min_io_size);
		return -EINVAL;
	}
	/* Nodes are 8-aligned: smaller units are rounded to 8. */
	if (c->min_io_size < 8) {
		// The write size is raised only if it is now the smaller one: units of 1 and 4 become 8
		// and 8, while 1 and 16 become 8 and 16. Both stay powers of two, so the write size is
		// still a multiple of the I/O unit. The shifts are taken after this, or they would
		// describe the old units.
		c->min_io_size = 8;
		if (c->max_write_size < c->min_io_size)
			c->max_write_size = c->min_io_size;
	}
	c->min_io_shift = ilog2(c->min_io_size);
	c->max_write_shift = ilog2(c->max_write_size);

	c->ref_node_alsz = ALIGN(UBIFS_REF_NODE_SZ, c->min_io_size);
	c->mst_node_alsz = ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size);
	ubifs_init_node_ranges(c);
	c->dead_wm = ALIGN(UBIFS_MIN_DEAD_SPACE, c->min_io_size);
	c->dark_wm = ALIGN(UBIFS_MAX_NODE_SZ, c->min_io_size);
	// The tail left when a LEB is packed with data nodes of the largest size.
	// init_constants_master takes it off each LEB it counts as room for data.
	c->leb_overhead = c->leb_size % UBIFS_MAX_DATA_NODE_SZ;
	c->max_bu_buf_len = min(UBIFS_MAX_BULK_READ * UBIFS_MAX_DATA_NODE_SZ, c->leb_size);
	c->min_log_bytes = c->leb_size;
	return 0;
}

// Splits leb_cnt LEBs into journal, log, orphan and main areas, reading only leb_size and
// ref_node_alsz from c. The journal size is settled first because the log must hold its
// references; the main area takes what is left.
void ubifs_dflt_geometry(const struct ubifs_info *c, int leb_cnt, struct ubifs_dflt_geometry *g)
{
	int min_leb_cnt = UBIFS_MIN_LEB_CNT;

	// Multiplying first keeps the precision but has to fit an int; from this count on the division
	// goes first, at the cost of the remainder below 100.
	if (leb_cnt < 429496729)
		g->jnl_lebs = leb_cnt * DEFAULT_JNL_PERCENT / 100;
	else
		g->jnl_lebs = (leb_cnt / 100) * DEFAULT_JNL_PERCENT;
	if (g->jnl_lebs < UBIFS_MIN_JNL_LEBS)
		g->jnl_lebs = UBIFS_MIN_JNL_LEBS;
	// The product is taken in 64 bits, since a journal of many large LEBs can exceed an int before
	// it is capped.
	if ((long long)g->jnl_lebs * c->leb_size > DEFAULT_MAX_JNL)
		g->jnl_lebs = DEFAULT_MAX_JNL / c->leb_size;

	/* Room for two references per bud, and the commit's. */
	g->log_lebs = (int)DIV_ROUND_UP(2LL * c->ref_node_alsz * g->jnl_lebs, c->leb_size) + 1;
	// For example, 50 journal LEBs of 126976 bytes with 2048-byte references need 204800 bytes, so
	// 2 LEBs and 1 more, 3 in all. A volume more than 8 LEBs above the minimum gets a fourth, and
	// raising min_leb_cnt makes the orphan test below count that LEB as spent.
	if (leb_cnt - min_leb_cnt > 8) {
		g->log_lebs += 1;
		min_leb_cnt += 1;
	}
	g->max_buds = max(g->jnl_lebs - g->log_lebs, UBIFS_MIN_BUD_LEBS);
	g->orph_lebs = UBIFS_MIN_ORPH_LEBS;
	if (leb_cnt - min_leb_cnt > 1)
		g->orph_lebs += 1;
	// Still includes the LPT area, whose size is not known here. create_default_filesystem passes
	// the count by address to ubifs_create_dflt_lpt and places the main area by the value it holds
	// afterwards.
	g->main_lebs = leb_cnt - UBIFS_SB_LEBS - UBIFS_MST_LEBS - g->log_lebs - g->orph_lebs;
}

/* A zeroed node buffer rounded up to the I/O unit. */
static void *node_buf(const struct ubifs_info *c, int len)
{
	// Zeroing matters: fields the callers leave unset, such as the superblock's key_fmt or the
	// commit start's cmt_no, reach the flash as 0. The caller frees the buffer.
	return kzalloc((size_t)ALIGN(len, c->min_io_size), GFP_KERNEL);
}

/* The first of zstd, LZO and zlib, which this system always builds, unless a mount option chose. */
static int dflt_compr(const struct ubifs_info *c)
{
	return c->compr_opt ? c->mount_compr : UBIFS_COMPR_ZSTD;
}

// Lays out a minimal file system: the index node in the first main LEB, the root inode in the
// second, the third set aside for garbage collection, and a log holding one commit start. The LPT
// is created before the other nodes are built, as main_first and the master node's counts depend
// on the final main_lebs. The nodes are filled in memory and written at the end, so a failed
// allocation leaves none of these five on flash.
static int create_default_filesystem(struct ubifs_info *c)
{
	struct ubifs_dflt_geometry g;
	int leb_cnt = c->leb_cnt, lpt_lebs, big_lpt, err = -ENOMEM;

	// These fields normally come from the superblock, which does not exist yet. They are set by
	// hand for the LPT creation and the index node size, a branch taking UBIFS_BRANCH_SZ + key_len
	// + hash_len bytes.
	c->key_len = UBIFS_SK_LEN;
	ubifs_dflt_geometry(c, leb_cnt, &g);
	int main_lebs = g.main_lebs;
	int lpt_first = UBIFS_LOG_LNUM + g.log_lebs;
	c->lsave_cnt = DEFAULT_LSAVE_CNT;
	c->max_leb_cnt = leb_cnt;
	err = ubifs_create_dflt_lpt(c, &main_lebs, lpt_first, &lpt_lebs, &big_lpt);
	if (err)
		return err;

	int main_first = leb_cnt - main_lebs;
	int idx_len = ubifs_idx_node_sz(c, 1);
	int ino_len = UBIFS_INO_NODE_SZ;
	auto *sup = (struct ubifs_sb_node *)node_buf(c, UBIFS_SB_NODE_SZ);
	auto *mst = (struct ubifs_mst_node *)node_buf(c, UBIFS_MST_NODE_SZ);
	auto *idx = (struct ubifs_idx_node *)node_buf(c, idx_len);
	auto *ino = (struct ubifs_ino_node *)node_buf(c, ino_len);
	auto *cs = (struct ubifs_cs_node *)node_buf(c, UBIFS_CS_NODE_SZ);
	// The LPT call left 0 in err, so it is set again for the shared allocation check. The exit
	// path can free all five pointers because kfree accepts null.
	err = -ENOMEM;
	if (!sup || !mst || !idx || !ino || !cs)
		goto out;

	/* The superblock. */
	sup->ch.node_type = UBIFS_SB_NODE;
	sup->key_hash = UBIFS_KEY_HASH_R5;
	// The double-hash flag has to go with the version: validate_sb refuses version 5 or later
	// without it, as error 16.
	sup->flags = cpu_to_le32((big_lpt ? UBIFS_FLG_BIGLPT : 0) |
				 (ubifs_default_version > 4 ? UBIFS_FLG_DOUBLE_HASH : 0));
	sup->min_io_size = cpu_to_le32((u32)c->min_io_size);
	sup->leb_size = cpu_to_le32((u32)c->leb_size);
	sup->leb_cnt = cpu_to_le32((u32)leb_cnt);
	// Equal to leb_cnt, so this file system does not grow when the volume does:
	// ubifs_read_superblock enlarges leb_cnt only while it is below max_leb_cnt.
	sup->max_leb_cnt = cpu_to_le32((u32)leb_cnt);
	sup->max_bud_bytes = cpu_to_le64((u64)g.max_buds * c->leb_size);
	sup->log_lebs = cpu_to_le32((u32)g.log_lebs);
	sup->lpt_lebs = cpu_to_le32((u32)lpt_lebs);
	sup->orph_lebs = cpu_to_le32((u32)g.orph_lebs);
	// Counts the data heads only. ubifs_read_superblock adds NONDATA_JHEADS_CNT, and validate_sb
	// accepts no total but NONDATA_JHEADS_CNT + 1, so 1 is the one valid value.
	sup->jhead_cnt = cpu_to_le32(1);
	sup->fanout = cpu_to_le32(DEFAULT_FANOUT);
	sup->lsave_cnt = cpu_to_le32(DEFAULT_LSAVE_CNT);
	sup->fmt_version = cpu_to_le32((u32)ubifs_default_version);
	sup->time_gran = cpu_to_le32(DEFAULT_TIME_GRAN);
	sup->ro_compat_version = cpu_to_le32(UBIFS_RO_COMPAT_VERSION);
	sup->hash_algo = cpu_to_le16(0xFFFF);
	generate_random_uuid(sup->uuid);
	sup->default_compr = cpu_to_le16((u16)dflt_compr(c));
	{
		u64 rp = div_u64((u64)main_lebs * c->leb_size * DEFAULT_RP_PERCENT, 100);
		sup->rp_size = cpu_to_le64(min(rp, (u64)DEFAULT_MAX_RP_SIZE));
	}

	/* The master node. */
	{
		int ihead_offs = ALIGN(idx_len, c->min_io_size);
		// Free space is the main area less the two I/O-aligned writes made to it, the index node
		// and the root inode.
		long long tmp = (long long)main_lebs * c->leb_size - ihead_offs - ALIGN(ino_len, c->min_io_size);

		mst->ch.node_type = UBIFS_MST_NODE;
		mst->log_lnum = cpu_to_le32(UBIFS_LOG_LNUM);
		mst->highest_inum = cpu_to_le64(UBIFS_FIRST_INO);
		mst->root_lnum = cpu_to_le32((u32)main_first);
		mst->root_len = cpu_to_le32((u32)idx_len);
		mst->gc_lnum = cpu_to_le32((u32)(main_first + 2));
		mst->ihead_lnum = cpu_to_le32((u32)main_first);
		mst->ihead_offs = cpu_to_le32((u32)ihead_offs);
		mst->index_size = cpu_to_le64((u64)ALIGN(idx_len, 8));
		ubifs_mst_set_lpt_pos(c, mst);
		mst->lscan_lnum = cpu_to_le32((u32)main_first);
		// All main LEBs but the two written to, so the one set aside in gc_lnum counts as empty
		// too.
		mst->empty_lebs = cpu_to_le32((u32)(main_lebs - 2));
		mst->idx_lebs = cpu_to_le32(1);
		mst->leb_cnt = cpu_to_le32((u32)leb_cnt);
		mst->total_free = cpu_to_le64((u64)tmp);
		// Dirt is the padding behind the two nodes. With 2048-byte units, a 48-byte index node and
		// a 160-byte inode, 4096 bytes are taken and 4096 - 160 - 48 = 3888 are dirty. Free,
		// dirty, used and index_size must add up to the whole main area.
		tmp = ihead_offs + ALIGN(ino_len, c->min_io_size) - ino_len - ALIGN(idx_len, 8);
		mst->total_dirty = cpu_to_le64((u64)tmp);
		mst->total_used = cpu_to_le64((u64)ino_len);
		mst->total_dark = cpu_to_le64((u64)(main_lebs - 1) * c->dark_wm);
	}

	/* The index: one level-0 node naming the root inode. */
	{
		union ubifs_key key;
		struct ubifs_branch *br = ubifs_idx_branch(c, idx, 0);

		idx->ch.node_type = UBIFS_IDX_NODE;
		idx->child_cnt = cpu_to_le16(1);
		ino_key_init(c, &key, UBIFS_ROOT_INO);
		key_write_idx(c, &key, br->key);
		// Must name the LEB and length the root inode is written with below, or the first lookup
		// of the root finds no inode.
		br->lnum = cpu_to_le32((u32)(main_first + 1));
		br->len = cpu_to_le32((u32)ino_len);
	}

	/* The root directory. */
	{
		union ubifs_key key;
		u64 now = (u64)ktime_get_real_seconds();

		ino->ch.node_type = UBIFS_INO_NODE;
		ino_key_init(c, &key, UBIFS_ROOT_INO);
		key_write(c, &key, ino->key);
		ino->creat_sqnum = cpu_to_le64(ubifs_next_sqnum(c));
		ino->nlink = cpu_to_le32(2);
		ino->size = cpu_to_le64((u64)ino_len);
		ino->atime_sec = ino->ctime_sec = ino->mtime_sec = cpu_to_le64(now);
		ino->mode = cpu_to_le32(S_IFDIR | 0755);
		ino->flags = cpu_to_le32(UBIFS_COMPR_FL);
	}
	// Replay demands a commit start as the first node of the log tail, with the commit number
	// mount expects; the zeroed buffer makes that number 0.
	cs->ch.node_type = UBIFS_CS_NODE;

	// Each write runs only if those before it succeeded, so err keeps the first failure. The
	// master node goes to both of its LEBs.
	err = ubifs_write_node(c, sup, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0);
	if (!err)
		err = ubifs_write_node(c, ino, ino_len, main_first + 1, 0);
	if (!err)
		err = ubifs_write_node(c, idx, idx_len, main_first, 0);
	if (!err)
		err = ubifs_write_node(c, mst, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM, 0);
	if (!err)
		err = ubifs_write_node(c, mst, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM + 1, 0);
	if (!err)
		err = ubifs_write_node(c, cs, UBIFS_CS_NODE_SZ, UBIFS_LOG_LNUM, 0);
	if (!err)
		ubifs_msg(c, "default file-system created");
out:
	kfree(sup);
	kfree(mst);
	kfree(idx);
	kfree(ino);
	kfree(cs);
	return err;
}

/* The number of the first validation the adopted superblock fails, with its message when it has one; or 0. */
static int validate_sb(struct ubifs_info *c, const struct ubifs_sb_node *sup)
{
	// Works on the fields ubifs_read_superblock has copied into c and on the layout derived from
	// them, so it must run after both. The checks that print their own message share number 1; the
	// others are told apart by their number alone.
	long long min_leb_cnt;
	int err = 1;

	// Null when the superblock names a key hash other than R5 or the test hash.
	if (!c->key_hash)
		return 2;
	if ((int)le32_to_cpu(sup->min_io_size) != c->min_io_size) {
		ubifs_err(c, "min. I/O unit mismatch: %d in superblock, %d real", (int)le32_to_cpu(sup->min_io_size),
			  c->min_io_size);
		return err;
	}
	if ((int)le32_to_cpu(sup->leb_size) != c->leb_size) {
		ubifs_err(c, "LEB size mismatch: %d in superblock, %d real", (int)le32_to_cpu(sup->leb_size),
			  c->leb_size);
		return err;
	}
	if (c->log_lebs < UBIFS_MIN_LOG_LEBS || c->lpt_lebs < UBIFS_MIN_LPT_LEBS || c->orph_lebs < UBIFS_MIN_ORPH_LEBS ||
	    c->main_lebs < UBIFS_MIN_MAIN_LEBS)
		return 4;
	/* In 64 bits: the head count is the superblock's. */
	min_leb_cnt = UBIFS_SB_LEBS + UBIFS_MST_LEBS + c->log_lebs + c->lpt_lebs + c->orph_lebs + (long long)c->jhead_cnt + 6;
	// A count above the volume's is refused, as those LEBs do not exist. A count below it is fine,
	// and has already been raised where max_leb_cnt allowed.
	if (c->leb_cnt < min_leb_cnt || c->leb_cnt > c->vi.size) {
		ubifs_err(c, "bad LEB count: %d in superblock, %d on UBI volume, %lld minimum required", c->leb_cnt,
			  c->vi.size, min_leb_cnt);
		return err;
	}
	if (c->max_leb_cnt < c->leb_cnt) {
		ubifs_err(c, "max. LEB count %d less than LEB count %d", c->max_leb_cnt, c->leb_cnt);
		return err;
	}
	if (c->max_bud_bytes < (long long)c->leb_size * UBIFS_MIN_BUD_LEBS) {
		ubifs_err(c, "too small journal (%lld bytes), must be at least %lld bytes", c->max_bud_bytes,
			  (long long)c->leb_size * UBIFS_MIN_BUD_LEBS);
		return err;
	}
	if (c->max_bud_bytes > (long long)c->main_lebs * c->leb_size) {
		ubifs_err(c, "too large journal size (%lld bytes), only %lld bytes available in the main area",
			  c->max_bud_bytes, (long long)c->main_lebs * c->leb_size);
		return err;
	}
	if (c->jhead_cnt != NONDATA_JHEADS_CNT + 1)
		return 9;
	/* In 64 bits: the fanout is the superblock's, any 32-bit value. */
	if (c->fanout < UBIFS_MIN_FANOUT ||
	    UBIFS_IDX_NODE_SZ + (long long)c->fanout * (UBIFS_BRANCH_SZ + c->key_len + c->hash_len) > c->leb_size)
		return 10;
	// A count up to the default passes whatever the volume size; a larger one may not exceed the
	// main LEBs the file system could have at max_leb_cnt.
	if (c->lsave_cnt < 0 ||
	    (c->lsave_cnt > DEFAULT_LSAVE_CNT &&
	     c->lsave_cnt > (long long)c->max_leb_cnt - UBIFS_SB_LEBS - UBIFS_MST_LEBS - c->log_lebs - c->lpt_lebs -
				    c->orph_lebs))
		return 11;
	if (c->rp_size < 0 || c->rp_size > (long long)c->main_lebs * c->leb_size)
		return 14;
	if (c->time_gran < 1 || c->time_gran > DEFAULT_TIME_GRAN)
		return 15;
	if (!c->double_hash && c->fmt_version >= 5)
		return 16;
	if (c->encrypted && c->fmt_version <= 4)
		return 17;
	return 0;
}

// Loads the superblock into c and checks it: versions first, then key format and feature flags,
// then the layout. An empty volume is formatted first and then read back through the same path, so
// the default file system passes the same checks as any other.
int ubifs_read_superblock(struct ubifs_info *c)
{
	if (c->empty) {
		int err = create_default_filesystem(c);
		if (err)
			return err;
	}
	auto *sup = (struct ubifs_sb_node *)kmalloc((size_t)ALIGN(UBIFS_SB_NODE_SZ, c->min_io_size), GFP_KERNEL);
	if (!sup)
		return -ENOMEM;
	int err = ubifs_read_node(c, sup, UBIFS_SB_NODE, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0);
	if (err) {
		kfree(sup);
		return err;
	}
	// From here c owns the buffer, so the later error returns do not free it. A node left by an
	// earlier call is dropped, and kfree accepts null on the first one.
	kfree(c->sup_node);
	c->sup_node = sup;

	c->fmt_version = (int)le32_to_cpu(sup->fmt_version);
	c->ro_compat_version = (int)le32_to_cpu(sup->ro_compat_version);
	if (c->fmt_version > UBIFS_FORMAT_VERSION) {
		ubifs_assert(c, !c->ro_media || c->ro_mount);
		// A newer write version is tolerated if the read-only version is still supported. Were
		// w5/r0 the newest supported, w6/r0 would mount read-only and give -EROFS for a writable
		// mount, while w6/r1 would give -EINVAL either way.
		if (!c->ro_mount || c->ro_compat_version > UBIFS_RO_COMPAT_VERSION) {
			ubifs_err(c, "on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
				  c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
			if (c->ro_compat_version <= UBIFS_RO_COMPAT_VERSION) {
				ubifs_msg(c, "only R/O mounting is possible");
				return -EROFS;
			}
			return -EINVAL;
		}
		/* Newer, but readable: the mount stays read-only. */
		c->rw_incompat = 1;
	}
	if (c->fmt_version < UBIFS_MIN_FORMAT_VERSION) {
		ubifs_err(c, "on-flash format version %d is not supported", c->fmt_version);
		return -EINVAL;
	}

	c->key_hash_type = sup->key_hash;
	// An unknown hash is not refused here but leaves a null pointer, which validate_sb reports as
	// error 2.
	c->key_hash = sup->key_hash == UBIFS_KEY_HASH_R5 ? key_r5_hash
		      : sup->key_hash == UBIFS_KEY_HASH_TEST ? key_test_hash
							   : nullptr;
	c->key_fmt = sup->key_fmt;
	if (c->key_fmt != UBIFS_SIMPLE_KEY_FMT) {
		ubifs_err(c, "unsupported key format");
		return -EINVAL;
	}
	c->key_len = UBIFS_SK_LEN;

	u32 flags = le32_to_cpu(sup->flags);
	c->leb_cnt = (int)le32_to_cpu(sup->leb_cnt);
	c->max_leb_cnt = (int)le32_to_cpu(sup->max_leb_cnt);
	c->max_bud_bytes = (long long)le64_to_cpu(sup->max_bud_bytes);
	c->log_lebs = (int)le32_to_cpu(sup->log_lebs);
	c->lpt_lebs = (int)le32_to_cpu(sup->lpt_lebs);
	c->orph_lebs = (int)le32_to_cpu(sup->orph_lebs);
	c->jhead_cnt = (int)(le32_to_cpu(sup->jhead_cnt) + NONDATA_JHEADS_CNT);
	c->fanout = (int)le32_to_cpu(sup->fanout);
	c->lsave_cnt = (int)le32_to_cpu(sup->lsave_cnt);
	c->rp_size = (long long)le64_to_cpu(sup->rp_size);
	c->rp_uid = le32_to_cpu(sup->rp_uid);
	c->rp_gid = le32_to_cpu(sup->rp_gid);
	c->time_gran = le32_to_cpu(sup->time_gran);
	memcpy(c->uuid, sup->uuid, sizeof(c->uuid));
	// The mount option wins over the stored type, and the mask keeps the stored one within 0 to 3.
	c->default_compr = c->compr_opt ? c->mount_compr : (le16_to_cpu(sup->default_compr) & 3);
	c->big_lpt = !!(flags & UBIFS_FLG_BIGLPT);
	c->space_fixup = !!(flags & UBIFS_FLG_SPACE_FIXUP);
	c->double_hash = !!(flags & UBIFS_FLG_DOUBLE_HASH);
	c->encrypted = !!(flags & UBIFS_FLG_ENCRYPTION);

	/* No mount asks for authentication here. */
	if (flags & UBIFS_FLG_AUTHENTICATION) {
		ubifs_err(c, "authenticated FS found, but no key given");
		return -EINVAL;
	}
	ubifs_msg(c, "Mounting in %sauthenticated mode", "un");
	// Bits 1 to 5 are accepted as known; bit 0 or anything from bit 6 up is refused, so flags of
	// 0x42 are reported as 0x40. An unknown feature may change the format, so it cannot be
	// ignored.
	if (flags & ~0x3EU) {
		ubifs_err(c, "Unknown feature flags found: %#x", flags & ~0x3EU);
		return -EINVAL;
	}
	if (c->encrypted) {
		ubifs_err(c, "file system contains encrypted files but UBIFS was built without crypto support.");
		return -EINVAL;
	}

	// Takes up a grown volume: with 100 LEBs in the superblock and a maximum of 200, a volume of
	// 150 gives 150 and one of 300 gives 200. This has to precede the layout below, where the main
	// area receives the new LEBs. Only the copy in memory changes here; the flag asks for it to be
	// written.
	if (c->leb_cnt < c->vi.size && c->leb_cnt < c->max_leb_cnt) {
		c->leb_cnt = min(c->max_leb_cnt, c->vi.size);
		sup->leb_cnt = cpu_to_le32((u32)c->leb_cnt);
		c->superblock_need_write = 1;
	}

	/*
	 * Area counts beyond the volume leave too few main LEBs (error 4);
	 * refused before the layout is derived from them, which they would overflow.
	 */
	if (c->log_lebs < 0 || c->log_lebs > c->vi.size || c->lpt_lebs < 0 || c->lpt_lebs > c->vi.size ||
	    c->orph_lebs < 0 || c->orph_lebs > c->vi.size) {
		ubifs_err(c, "bad superblock, error %d", 4);
		ubifs_dump_node(c, sup, ALIGN(UBIFS_SB_NODE_SZ, c->min_io_size));
		return -EINVAL;
	}
	// The areas follow one another without gaps. If the log starts at LEB 3 and log, LPT and
	// orphan areas have 4, 2 and 2 LEBs, they occupy 3-6, 7-8 and 9-10, and the main area runs
	// from 11 to the last LEB. Should they leave too little room, main_lebs comes out small or
	// negative and validate_sb returns 4.
	c->log_bytes = (long long)c->log_lebs * c->leb_size;
	c->log_last = UBIFS_LOG_LNUM + c->log_lebs - 1;
	c->lpt_first = UBIFS_LOG_LNUM + c->log_lebs;
	c->lpt_last = c->lpt_first + c->lpt_lebs - 1;
	c->orph_first = c->lpt_last + 1;
	c->orph_last = c->orph_first + c->orph_lebs - 1;
	c->main_lebs = c->leb_cnt - UBIFS_SB_LEBS - UBIFS_MST_LEBS - c->log_lebs - c->lpt_lebs - c->orph_lebs;
	c->main_first = c->leb_cnt - c->main_lebs;

	int check = validate_sb(c, sup);
	if (check) {
		ubifs_err(c, "bad superblock, error %d", check);
		ubifs_dump_node(c, sup, ALIGN(UBIFS_SB_NODE_SZ, c->min_io_size));
		return -EINVAL;
	}
	return 0;
}

// Derives node sizes and journal limits from a superblock that has passed validate_sb; fanout and
// jhead_cnt are used here without further checks.
int init_constants_sb(struct ubifs_info *c)
{
	c->main_bytes = (long long)c->main_lebs * c->leb_size;
	c->max_znode_sz = (int)(sizeof(struct znode) + sizeof(struct zbranch) * (size_t)c->fanout);

	int tmp = ubifs_idx_node_sz(c, 1);
	c->ranges[UBIFS_IDX_NODE].min_len = tmp;
	c->min_idx_node_sz = ALIGN(tmp, 8);
	tmp = ubifs_idx_node_sz(c, c->fanout);
	c->ranges[UBIFS_IDX_NODE].max_len = tmp;
	c->max_idx_node_sz = ALIGN(tmp, 8);

	/* A whole commit start must fit one LEB. */
	tmp = ALIGN(UBIFS_CS_NODE_SZ + UBIFS_REF_NODE_SZ * c->jhead_cnt, c->min_io_size);
	if (tmp > c->leb_size) {
		ubifs_err(c, "too small LEB size %d, at least %d needed", c->leb_size, tmp);
		return -EINVAL;
	}
	c->max_bud_cnt = (int)DIV_ROUND_UP(c->max_bud_bytes, c->leb_size);
	// The log needs one aligned reference per bud, plus one LEB. A journal of 50 buds with
	// 2048-byte references takes 102400 bytes, which is 1 LEB of 126976, so at least 2 are
	// required.
	tmp = (int)DIV_ROUND_UP((long long)c->ref_node_alsz * c->max_bud_cnt, c->leb_size) + 1;
	if (c->log_lebs < tmp) {
		ubifs_err(c, "too small log %d LEBs, required min. %d LEBs", c->log_lebs, tmp);
		return -EINVAL;
	}

	c->bi.page_budget = UBIFS_MAX_DATA_NODE_SZ;
	c->bi.inode_budget = UBIFS_INO_NODE_SZ;
	c->bi.dent_budget = UBIFS_MAX_DENT_NODE_SZ;

	// The background threshold is 13/16 of the journal limit, but both have floors so that every
	// head can have a bud and the threshold stays below the limit. With 3 heads min_jnl is 4 LEBs
	// and a byte; a 4-LEB journal would put the threshold at 3.25 LEBs, so it is raised to min_jnl
	// and the limit to one LEB more.
	c->bg_bud_bytes = (c->max_bud_bytes * 13) >> 4;
	long long min_jnl = (long long)(c->jhead_cnt + 1) * c->leb_size + 1;
	if (c->bg_bud_bytes < min_jnl)
		c->bg_bud_bytes = min_jnl;
	if (c->max_bud_bytes < min_jnl + c->leb_size)
		c->max_bud_bytes = min_jnl + c->leb_size;

	int err = ubifs_calc_lpt_geom(c);
	if (err)
		return err;
	// The end of an index LEB can be too short for the largest index node, so that much is not
	// counted on.
	c->idx_leb_size = c->leb_size - c->max_idx_node_sz;
	return 0;
}

// Needs main_lebs, rp_size and jhead_cnt from the superblock and leb_overhead from
// init_constants_early. block_cnt is the reported size in file system blocks, computed in 64 bits.
void init_constants_master(struct ubifs_info *c)
{
	c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
	c->report_rp_size = ubifs_reported_space(c, c->rp_size);
	long long tmp = (long long)(c->main_lebs - c->jhead_cnt - 4) * (c->leb_size - c->leb_overhead);
	c->block_cnt = (unsigned long long)ubifs_reported_space(c, tmp) >> UBIFS_BLOCK_SHIFT;
}

// The buffer must span the whole aligned length, as the one ubifs_read_superblock allocates does,
// because len bytes are written and not just the node. Field changes have to be made before the
// call: preparing the node seals its contents.
int ubifs_write_sb_node(struct ubifs_info *c, struct ubifs_sb_node *sup)
{
	int len = ALIGN(UBIFS_SB_NODE_SZ, c->min_io_size);
	int err = ubifs_prepare_node_hmac(c, sup, UBIFS_SB_NODE_SZ, (int)offsetof(struct ubifs_sb_node, hmac), 1);

	return err ? err : ubifs_leb_change(c, UBIFS_SB_LNUM, sup, len);
}

/* Rewrites a LEB as its first len bytes (len 0: unmapped), leaving its free space erased. */
static int fixup_leb(struct ubifs_info *c, int lnum, int len)
{
	// A full LEB has no free space to fix, so callers with a free count skip it. The kept part
	// must end on an I/O unit, and it passes through c->sbuf, whose earlier contents are lost.
	ubifs_assert(c, len >= 0 && len % c->min_io_size == 0 && len < c->leb_size);
	if (len == 0)
		return ubifs_leb_unmap(c, lnum);
	int err = ubifs_leb_read(c, lnum, c->sbuf, 0, len, 1);
	if (err == -EBADMSG)
		ubifs_err(c, "cannot read LEB %d:0, %d bytes, for the free space fixup", lnum, len);
	if (err)
		return err;
	return ubifs_leb_change(c, lnum, c->sbuf, len);
}

// Goes through all areas behind the superblock, keeping the used front of each LEB. The caller
// holds the LEB properties for the lookups in the main area. The first error ends the walk,
// leaving later LEBs untouched.
static int fixup_free_space(struct ubifs_info *c)
{
	int lnum, err;

	for (lnum = UBIFS_MST_LNUM; lnum < UBIFS_LOG_LNUM; lnum++) {
		// The kept part ends with the latest master node: at mst_offs 4096 with an aligned size of
		// 2048, 6144 bytes stay.
		err = fixup_leb(c, lnum, c->mst_offs + c->mst_node_alsz);
		if (err)
			return err;
	}
	// Unmaps the log LEBs outside the live range, wrapping at the log's end. With a log in LEBs
	// 3-6 and head and tail both at 4, these are 5, 6 and 3.
	for (lnum = ubifs_next_log_lnum(c, c->lhead_lnum); lnum != c->ltail_lnum; lnum = ubifs_next_log_lnum(c, lnum)) {
		err = fixup_leb(c, lnum, 0);
		if (err)
			return err;
	}
	// Only the commit start survives in the head LEB, so the fix-up must not run once references
	// that are still needed follow it.
	err = fixup_leb(c, c->lhead_lnum, ALIGN(UBIFS_CS_NODE_SZ, c->min_io_size));
	if (err)
		return err;
	for (lnum = c->lpt_first; lnum <= c->lpt_last; lnum++) {
		// The LPT's own LEBs are accounted in ltab, indexed from lpt_first. A wholly free LEB
		// gives length 0 and is unmapped.
		int free = c->ltab[lnum - c->lpt_first].free;
		if (free > 0) {
			err = fixup_leb(c, lnum, c->leb_size - free);
			if (err)
				return err;
		}
	}
	// The orphan area is emptied outright, so no orphan record may still be needed when this runs.
	for (lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
		err = fixup_leb(c, lnum, 0);
		if (err)
			return err;
	}
	for (lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
		const struct ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
		if (IS_ERR(lp))
			return (int)PTR_ERR(lp);
		if (lp->free > 0) {
			err = fixup_leb(c, lnum, c->leb_size - lp->free);
			if (err)
				return err;
		}
	}
	return 0;
}

int ubifs_fixup_free_space(struct ubifs_info *c)
{
	ubifs_assert(c, c->space_fixup);
	ubifs_assert(c, !c->ro_mount);
	ubifs_msg(c, "start fixing up free space");
	ubifs_get_lprops(c);
	int err = fixup_free_space(c);
	ubifs_release_lprops(c);
	if (err)
		return err;
	// Reached only on success: after a failure the flag stays set on flash and the next fix-up
	// starts over, which works because fixup_leb preserves the used data. The mask is converted to
	// little endian since sup_node holds the on-flash form, and the cleared flag becomes permanent
	// only when the superblock is written.
	c->space_fixup = 0;
	c->sup_node->flags &= cpu_to_le32(~(u32)UBIFS_FLG_SPACE_FIXUP);
	c->superblock_need_write = 1;
	ubifs_msg(c, "free space fixup complete");
	return 0;
}

// Consistent with ubifs_read_superblock, which refuses a superblock carrying the encryption flag.
int ubifs_enable_encryption(struct ubifs_info *) { return -EOPNOTSUPP; }
