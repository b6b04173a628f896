/*
 * The LEB properties tree: a fan-out-4 tree in the LPT area whose leaves
 * (pnodes) hold the properties of four main LEBs and whose internal nodes
 * (nnodes) hold the flash positions of their children, all bit-packed
 * with a CRC-16. The tree is read into memory lazily; a node that is
 * changed is marked dirty (copied first if the running commit is writing
 * it) and its old flash copy counted as dirt of its LPT LEB.
 */
#include <zelvo/bitops.h>
#include <zelvo/crc16.h>
#include <zelvo/dump_stack.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>

#include "misc.h"

/* Geometry from the area sizes (no checks). */
static void do_calc_lpt_geom(struct ubifs_info *c)
{
	// The tree is sized for the main area as it would be if the file system grew to max_leb_cnt,
	// so growing never changes the height. The node counts further down use the present main_lebs
	// instead.
	int n = c->main_lebs + c->max_leb_cnt - c->leb_cnt;
	int max_pnode_cnt = DIV_ROUND_UP(n, UBIFS_LPT_FANOUT);

	c->lpt_hght = 1;
	long long cap = UBIFS_LPT_FANOUT;
	// Each extra level multiplies the number of leaves the tree can reach by four. With 100 LEBs
	// there are 25 pnodes, so cap goes 4, 16, 64 and the height ends at 3.
	while (cap < max_pnode_cnt) {
		c->lpt_hght += 1;
		cap <<= UBIFS_LPT_FANOUT_SHIFT;
	}

	c->pnode_cnt = DIV_ROUND_UP(c->main_lebs, UBIFS_LPT_FANOUT);
	n = c->pnode_cnt;
	c->nnode_cnt = 0;
	// Counts one level of nnodes per pass, from the parents of the leaves up to the root. 25
	// pnodes give 7 + 2 + 1 = 10 nnodes. A level above the point where one node suffices still
	// holds one.
	for (int i = 0; i < c->lpt_hght; i++) {
		n = DIV_ROUND_UP(n, UBIFS_LPT_FANOUT);
		c->nnode_cnt += n;
	}

	// Free and dirty space of main LEBs is stored in units of 8 bytes, hence the 3 bits less. The
	// full LEB size must fit too: for 131072 bytes fls gives 18, and 15 bits hold the largest
	// value, 16384.
	c->space_bits = fls(c->leb_size) - 3;
	// Sized for the value lpt_lebs itself and not just lpt_lebs - 1, because ubifs_pack_nnode uses
	// that one extra value for an empty branch.
	c->lpt_lnum_bits = fls(c->lpt_lebs);
	c->lpt_offs_bits = fls(c->leb_size - 1);
	c->lpt_spc_bits = fls(c->leb_size);
	// Wide enough for the highest pnode number, and for nnode numbers as well. With max_leb_cnt
	// 100 this is fls(24) = 5 bits, and in a tree of height 3 the largest nnode number is 31.
	c->pcnt_bits = fls(DIV_ROUND_UP(c->max_leb_cnt, UBIFS_LPT_FANOUT) - 1);
	c->lnum_bits = fls(c->max_leb_cnt - 1);

	const int head = UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS;
	// Node numbers take up flash space only in the big model. Otherwise they are worked out from
	// the parent when a node is loaded.
	const int num = c->big_lpt ? c->pcnt_bits : 0;
	c->pnode_sz = (head + num + (2 * c->space_bits + 1) * UBIFS_LPT_FANOUT + 7) / 8;
	c->nnode_sz = (head + num + (c->lpt_lnum_bits + c->lpt_offs_bits) * UBIFS_LPT_FANOUT + 7) / 8;
	c->ltab_sz = (head + c->lpt_lebs * c->lpt_spc_bits * 2 + 7) / 8;
	c->lsave_sz = (head + c->lnum_bits * c->lsave_cnt + 7) / 8;

	// The products are widened to long long before multiplying, since the total for a large volume
	// can exceed an int.
	long long sz = (long long)c->pnode_cnt * c->pnode_sz + (long long)c->nnode_cnt * c->nnode_sz + c->ltab_sz;
	if (c->big_lpt)
		sz += c->lsave_sz;

	/* Nodes never straddle LEBs: count the tail each LEB may leave unused. */
	long long w = max(c->pnode_sz, c->nnode_sz);
	long long per = sz + w, waste = w;
	// Each pass accounts for one full LEB and charges one more possible tail of w bytes. With sz
	// 1000, w 100 and a LEB of 512, per goes 1100, 688, 276 while waste goes 100, 200, 300.
	while (per > c->leb_size) {
		per += w - c->leb_size;
		waste += w;
	}
	// The last LEB is written in whole I/O units, so its padding counts too. In the example above,
	// per 276 with a unit of 8 adds 4 bytes, and lpt_sz becomes 1304.
	waste += ALIGN(per, (long long)c->min_io_size) - per;
	c->lpt_sz = sz + waste;
}

// Expects the area sizes, max_leb_cnt, min_io_size, lsave_cnt and big_lpt to be set in c already.
// Even on -EINVAL the derived fields have been overwritten.
int ubifs_calc_lpt_geom(struct ubifs_info *c)
{
	do_calc_lpt_geom(c);

	/* The tree is written out of place: the area must hold it twice. */
	long long lebs_needed = DIV_ROUND_UP(2 * c->lpt_sz, (long long)c->leb_size);
	if (lebs_needed > c->lpt_lebs) {
		ubifs_err(c, "too few LPT LEBs");
		return -EINVAL;
	}
	// The ltab is read with a single read from one LEB, so it cannot be larger than that.
	if (c->ltab_sz > c->leb_size) {
		ubifs_err(c, "LPT ltab too big");
		return -EINVAL;
	}
	c->check_lpt_free = c->big_lpt;
	return 0;
}

/* The bit stream: little-endian, each field least significant bit first. */
void ubifs_pack_bits(const struct ubifs_info *c, u8 **addr, int *pos, u32 val, int nrbits)
{
	u8 *p = *addr;
	int b = *pos;

	ubifs_assert(c, nrbits > 0 && nrbits <= 32);
	ubifs_assert(c, b >= 0 && b < 8);
	// Moves at most the rest of one byte per pass. Packing the 6-bit value 101101b at bit 5 first
	// puts the low bits 101b into the top of the current byte, then the remaining 101b into bits 0
	// to 2 of the next one.
	while (nrbits > 0) {
		int take = min(8 - b, nrbits);
		// A byte is cleared when its first bit is about to be written, so the buffer need not be
		// zeroed beforehand and the unused bits of a node's last byte come out as 0. A call that
		// starts at b > 0 relies on an earlier call having begun that byte.
		if (b == 0)
			*p = 0;
		*p |= (u8)((val & ((1U << take) - 1)) << b);
		val = take == 32 ? 0 : val >> take;
		nrbits -= take;
		b += take;
		if (b == 8) {
			p++;
			b = 0;
		}
	}
	*addr = p;
	*pos = b;
}

// The inverse of ubifs_pack_bits: got is both the number of bits read and the place in val where
// the next piece goes. A byte is touched only when bits from it are still wanted, so a field
// ending on a byte boundary does not read beyond it.
u32 ubifs_unpack_bits(const struct ubifs_info *c, const u8 **addr, int *pos, int nrbits)
{
	const u8 *p = *addr;
	int b = *pos, got = 0;
	u32 val = 0;

	ubifs_assert(c, nrbits > 0 && nrbits <= 32);
	ubifs_assert(c, b >= 0 && b < 8);
	while (got < nrbits) {
		int take = min(8 - b, nrbits - got);
		val |= (u32)((*p >> b) & ((1U << take) - 1)) << got;
		got += take;
		b += take;
		if (b == 8) {
			p++;
			b = 0;
		}
	}
	*addr = p;
	*pos = b;
	return val;
}

// Must run after every field is packed, since the checksum covers all the bytes behind its own. It
// is stored low byte first, the order in which check_lpt_crc reads it.
static void pack_crc(void *buf, int len)
{
	u8 *p = (u8 *)buf;
	u16 crc = crc16(0xFFFF, p + UBIFS_LPT_CRC_BYTES, (size_t)(len - UBIFS_LPT_CRC_BYTES));
	p[0] = (u8)crc;
	p[1] = (u8)(crc >> 8);
}

/* Starts a node: the type after the room for the CRC. */
static u8 *pack_head(const struct ubifs_info *c, void *buf, int *pos, int type)
{
	u8 *addr = (u8 *)buf + UBIFS_LPT_CRC_BYTES;
	*pos = 0;
	ubifs_pack_bits(c, &addr, pos, (u32)type, UBIFS_LPT_TYPE_BITS);
	return addr;
}

// The order and width of the fields must stay the same as in ubifs_unpack_pnode, because nothing
// in the stream separates them.
void ubifs_pack_pnode(struct ubifs_info *c, void *buf, const struct ubifs_pnode *pnode)
{
	int pos;
	u8 *addr = pack_head(c, buf, &pos, UBIFS_LPT_PNODE);

	if (c->big_lpt)
		ubifs_pack_bits(c, &addr, &pos, (u32)pnode->num, c->pcnt_bits);
	for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
		// The low three bits are dropped, so free and dirty have to be multiples of 8 or the leaf
		// would read back with different values. Of the flags only LPROPS_INDEX is stored; the
		// category is found anew on loading.
		ubifs_pack_bits(c, &addr, &pos, (u32)pnode->lprops[i].free >> 3, c->space_bits);
		ubifs_pack_bits(c, &addr, &pos, (u32)pnode->lprops[i].dirty >> 3, c->space_bits);
		ubifs_pack_bits(c, &addr, &pos, (pnode->lprops[i].flags & LPROPS_INDEX) ? 1 : 0, 1);
	}
	pack_crc(buf, c->pnode_sz);
}

void ubifs_pack_nnode(struct ubifs_info *c, void *buf, const struct ubifs_nnode *nnode)
{
	int pos;
	u8 *addr = pack_head(c, buf, &pos, UBIFS_LPT_NNODE);

	if (c->big_lpt)
		ubifs_pack_bits(c, &addr, &pos, (u32)nnode->num, c->pcnt_bits);
	for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
		int lnum = nnode->nbranch[i].lnum;
		/* A branch to nothing is stored as the number just past the area. */
		if (lnum == 0)
			lnum = c->lpt_last + 1;
		// LEB numbers are stored relative to the area. If it spans LEBs 7 to 10, a child in LEB 9
		// is stored as 2 and an empty branch as 11 - 7 = 4.
		ubifs_pack_bits(c, &addr, &pos, (u32)(lnum - c->lpt_first), c->lpt_lnum_bits);
		ubifs_pack_bits(c, &addr, &pos, (u32)nnode->nbranch[i].offs, c->lpt_offs_bits);
	}
	pack_crc(buf, c->nnode_sz);
}

// Stores the free and dirty byte counts of each LPT LEB in full, not in units of 8. The tgc and
// cmt marks are left out and start at 0 after a read.
void ubifs_pack_ltab(struct ubifs_info *c, void *buf, const struct ubifs_lpt_lprops *ltab)
{
	int pos;
	u8 *addr = pack_head(c, buf, &pos, UBIFS_LPT_LTAB);

	for (int i = 0; i < c->lpt_lebs; i++) {
		ubifs_pack_bits(c, &addr, &pos, (u32)ltab[i].free, c->lpt_spc_bits);
		ubifs_pack_bits(c, &addr, &pos, (u32)ltab[i].dirty, c->lpt_spc_bits);
	}
	pack_crc(buf, c->ltab_sz);
}

void ubifs_pack_lsave(struct ubifs_info *c, void *buf, const int *lsave)
{
	int pos;
	u8 *addr = pack_head(c, buf, &pos, UBIFS_LPT_LSAVE);

	for (int i = 0; i < c->lsave_cnt; i++)
		ubifs_pack_bits(c, &addr, &pos, (u32)lsave[i], c->lnum_bits);
	pack_crc(buf, c->lsave_sz);
}

// The unpack functions call this last, when the fields have already been copied out. After an
// error the result holds unverified values and the caller must discard it.
static int check_lpt_crc(const struct ubifs_info *c, const void *buf, int len)
{
	const u8 *p = (const u8 *)buf;
	u16 crc = (u16)(p[0] | (p[1] << 8));
	u16 calc = crc16(0xFFFF, p + UBIFS_LPT_CRC_BYTES, (size_t)(len - UBIFS_LPT_CRC_BYTES));

	if (crc != calc) {
		ubifs_err(c, "invalid crc in LPT node: crc %hx calc %hx", crc, calc);
		dump_stack();
		return -EINVAL;
	}
	return 0;
}

/* Reads the type after the CRC; the address then points at the first field. */
static int check_lpt_type(const struct ubifs_info *c, const u8 **addr, int *pos, int type)
{
	*addr = *addr + UBIFS_LPT_CRC_BYTES;
	*pos = 0;
	int node_type = (int)ubifs_unpack_bits(c, addr, pos, UBIFS_LPT_TYPE_BITS);
	if (node_type != type) {
		ubifs_err(c, "invalid type (%d) in LPT node type %d", node_type, type);
		dump_stack();
		return -EINVAL;
	}
	return 0;
}

int ubifs_unpack_pnode(const struct ubifs_info *c, const void *buf, struct ubifs_pnode *pnode)
{
	const u8 *addr = (const u8 *)buf;
	int pos, err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_PNODE);
	if (err)
		return err;

	if (c->big_lpt)
		pnode->num = (int)ubifs_unpack_bits(c, &addr, &pos, c->pcnt_bits);
	for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
		struct ubifs_lprops *lprops = &pnode->lprops[i];
		lprops->free = (int)ubifs_unpack_bits(c, &addr, &pos, c->space_bits) << 3;
		lprops->dirty = (int)ubifs_unpack_bits(c, &addr, &pos, c->space_bits) << 3;
		// The index flag, free and dirty are all filled in before the category is computed from
		// the record.
		lprops->flags = ubifs_unpack_bits(c, &addr, &pos, 1) ? LPROPS_INDEX : 0;
		lprops->flags |= ubifs_categorize_lprops(c, lprops);
	}
	return check_lpt_crc(c, buf, c->pnode_sz);
}

int ubifs_unpack_nnode(const struct ubifs_info *c, const void *buf, struct ubifs_nnode *nnode)
{
	const u8 *addr = (const u8 *)buf;
	int pos, err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_NNODE);
	if (err)
		return err;

	if (c->big_lpt)
		nnode->num = (int)ubifs_unpack_bits(c, &addr, &pos, c->pcnt_bits);
	for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
		// Undoes the mapping of ubifs_pack_nnode: the number just past the area becomes 0, which
		// means "no child" everywhere in memory.
		int lnum = (int)ubifs_unpack_bits(c, &addr, &pos, c->lpt_lnum_bits) + c->lpt_first;
		if (lnum == c->lpt_last + 1)
			lnum = 0;
		nnode->nbranch[i].lnum = lnum;
		nnode->nbranch[i].offs = (int)ubifs_unpack_bits(c, &addr, &pos, c->lpt_offs_bits);
	}
	return check_lpt_crc(c, buf, c->nnode_sz);
}

int ubifs_unpack_ltab(const struct ubifs_info *c, const void *buf, struct ubifs_lpt_lprops *ltab)
{
	const u8 *addr = (const u8 *)buf;
	int pos, err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_LTAB);
	if (err)
		return err;

	for (int i = 0; i < c->lpt_lebs; i++) {
		int free = (int)ubifs_unpack_bits(c, &addr, &pos, c->lpt_spc_bits);
		int dirty = (int)ubifs_unpack_bits(c, &addr, &pos, c->lpt_spc_bits);
		// The bit fields can hold more than a LEB has: with 131072-byte LEBs they are 18 bits wide
		// and reach 262143. Each count and their sum are therefore checked before they enter the
		// table.
		if (free < 0 || free > c->leb_size || dirty < 0 || dirty > c->leb_size || free + dirty > c->leb_size)
			return -EINVAL;
		ltab[i].free = free;
		ltab[i].dirty = dirty;
		ltab[i].tgc = 0;
		ltab[i].cmt = 0;
	}
	return check_lpt_crc(c, buf, c->ltab_sz);
}

int ubifs_unpack_lsave(const struct ubifs_info *c, const void *buf, int *lsave)
{
	const u8 *addr = (const u8 *)buf;
	int pos, err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_LSAVE);
	if (err)
		return err;

	for (int i = 0; i < c->lsave_cnt; i++) {
		int lnum = (int)ubifs_unpack_bits(c, &addr, &pos, c->lnum_bits);
		// The saved numbers are later looked up in the tree, so a number outside the main area has
		// to be refused here.
		if (lnum < c->main_first || lnum >= c->leb_cnt)
			return -EINVAL;
		lsave[i] = lnum;
	}
	return check_lpt_crc(c, buf, c->lsave_sz);
}

// Probes a buffer for a node and returns its length, or 0 when none is recognised. Failure is an
// ordinary answer here, so nothing is logged, and *type is set only when the length is not 0.
int ubifs_lpt_node_len(const struct ubifs_info *c, const void *buf, int len, int *type)
{
	if (len <= UBIFS_LPT_CRC_BYTES)
		return 0;
	const u8 *addr = (const u8 *)buf + UBIFS_LPT_CRC_BYTES;
	int pos = 0;
	int t = (int)ubifs_unpack_bits(c, &addr, &pos, UBIFS_LPT_TYPE_BITS);
	// Indexed by the node type read from flash, so the order of the entries must follow the values
	// of the type constants.
	int sizes[UBIFS_LPT_NODE_CNT] = { c->pnode_sz, c->nnode_sz, c->ltab_sz, c->lsave_sz };
	// Checking the type first keeps the index inside the array, and checking the size against len
	// keeps the CRC below from running past the buffer.
	if (t >= UBIFS_LPT_NODE_CNT || sizes[t] > len)
		return 0;
	const u8 *p = (const u8 *)buf;
	u16 crc = (u16)(p[0] | (p[1] << 8));
	if (crc != crc16(0xFFFF, p + UBIFS_LPT_CRC_BYTES, (size_t)(sizes[t] - UBIFS_LPT_CRC_BYTES)))
		return 0;
	*type = t;
	return sizes[t];
}

/* Number of the child nnode of parent at iip (the root is 1). */
static int calc_nnode_num_from_parent(const struct ubifs_info *c, const struct ubifs_nnode *parent, int iip)
{
	if (!parent)
		return 1;
	// A number is a leading 1 bit with two bits per step below it, the step from the root lowest.
	// In a tree of height 3, child 2 of the root gets 1 ^ 1 | 6 << 0 = 6, and child 1 of that node
	// gets 6 ^ 4 | 5 << 2 = 22.
	int shft = (c->lpt_hght - parent->level) * UBIFS_LPT_FANOUT_SHIFT;
	int num = parent->num ^ (1 << shft);
	num |= (UBIFS_LPT_FANOUT + iip) << shft;
	return num;
}

/* Index of the leaf under parent at iip. */
static int calc_pnode_num_from_parent(const struct ubifs_info *c, const struct ubifs_nnode *parent, int iip)
{
	// Reverses the two-bit steps of the parent's number, since a leaf index has the step from the
	// root highest. For parent 22 at height 3 the steps are 2 and 1, so pnum becomes 2, then 9,
	// and with iip 3 the leaf is 39.
	int num = parent->num, pnum = 0;

	for (int i = 0; i < c->lpt_hght - 1; i++) {
		pnum <<= UBIFS_LPT_FANOUT_SHIFT;
		pnum |= num & (UBIFS_LPT_FANOUT - 1);
		num >>= UBIFS_LPT_FANOUT_SHIFT;
	}
	pnum <<= UBIFS_LPT_FANOUT_SHIFT;
	pnum |= iip;
	return pnum;
}

static int validate_nnode(const struct ubifs_info *c, const struct ubifs_nnode *nnode,
			  const struct ubifs_nnode *parent, int iip)
{
	if (c->big_lpt && nnode->num != calc_nnode_num_from_parent(c, parent, iip))
		return -EINVAL;
	// The level of nnode itself is not set until the checks have passed, so it is derived from the
	// parent here.
	int lvl = parent ? parent->level - 1 : c->lpt_hght;
	if (lvl < 1)
		return -EINVAL;
	// The children of a level 1 node are pnodes, higher up they are nnodes. The limit ensures that
	// a child read at this offset ends inside its LEB.
	int max_offs = c->leb_size - (lvl == 1 ? c->pnode_sz : c->nnode_sz);
	for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
		int lnum = nnode->nbranch[i].lnum, offs = nnode->nbranch[i].offs;
		if (lnum == 0) {
			if (offs != 0)
				return -EINVAL;
			continue;
		}
		if (lnum < c->lpt_first || lnum > c->lpt_last)
			return -EINVAL;
		if (offs < 0 || offs > max_offs)
			return -EINVAL;
	}
	return 0;
}

static int validate_pnode(const struct ubifs_info *c, const struct ubifs_pnode *pnode,
			  const struct ubifs_nnode *parent, int iip)
{
	// Without big_lpt the number is not on flash, and load_pnode fills it in only after this
	// check.
	if (c->big_lpt && pnode->num != calc_pnode_num_from_parent(c, parent, iip))
		return -EINVAL;
	for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
		int free = pnode->lprops[i].free, dirty = pnode->lprops[i].dirty;
		// Free space must be a whole number of I/O units, while dirty space need only be a
		// multiple of 8.
		if (free < 0 || free > c->leb_size || (free % c->min_io_size) || (free & 7))
			return -EINVAL;
		if (dirty < 0 || dirty > c->leb_size || (dirty & 7))
			return -EINVAL;
		if (dirty + free > c->leb_size)
			return -EINVAL;
	}
	return 0;
}

/* Fills nnode (zeroed by the caller) from the flash position of parent's branch iip (the root without parent). */
static int load_nnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip, struct ubifs_nnode *nnode)
{
	int lnum, offs;

	if (parent) {
		lnum = parent->nbranch[iip].lnum;
		offs = parent->nbranch[iip].offs;
	} else {
		lnum = c->lpt_lnum;
		offs = c->lpt_offs;
	}

	int err = 0;
	// LEB 0 marks a node that was never written. The zeroed nnode then already is the right
	// result: four empty branches. Reads go through the one shared c->lpt_nod_buf, so two loads
	// must not run at the same time.
	if (lnum != 0) {
		err = ubifs_leb_read(c, lnum, c->lpt_nod_buf, offs, c->nnode_sz, 1);
		if (!err)
			err = ubifs_unpack_nnode(c, c->lpt_nod_buf, nnode);
		if (!err)
			err = validate_nnode(c, nnode, parent, iip);
	}
	if (err) {
		ubifs_err(c, "error %d reading nnode at %d:%d", err, lnum, offs);
		dump_stack();
		return err;
	}
	// The number has to come from the parent if it was not read from flash, either because the
	// model is small or because there was no flash copy.
	if (lnum == 0 || !c->big_lpt)
		nnode->num = calc_nnode_num_from_parent(c, parent, iip);
	nnode->parent = parent;
	nnode->iip = iip;
	nnode->level = parent ? parent->level - 1 : c->lpt_hght;
	return 0;
}

static void set_pnode_lnum(const struct ubifs_info *c, struct ubifs_pnode *pnode)
{
	// Needs pnode->num to be set. With main_first 20, leaf 3 covers LEBs 32 to 35.
	int lnum = (pnode->num << UBIFS_LPT_FANOUT_SHIFT) + c->main_first;

	for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
		// In the last leaf, slots past the end of the volume keep the lnum 0 of the zeroed node.
		// Other loops over the records take the first 0 as the end.
		if (lnum >= c->leb_cnt)
			return;
		pnode->lprops[i].lnum = lnum++;
	}
}

/* Fills pnode (zeroed by the caller) from parent's branch iip; a never-written leaf is four empty LEBs. */
static int load_pnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip, struct ubifs_pnode *pnode)
{
	struct ubifs_nbranch *branch = &parent->nbranch[iip];
	// The branch is only read here, not changed: linking the leaf into the tree is up to the
	// caller, which lets a scan load leaves into its own copies.
	int lnum = branch->lnum, offs = branch->offs, err = 0;

	if (lnum == 0) {
		for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
			struct ubifs_lprops *lprops = &pnode->lprops[i];
			lprops->free = c->leb_size;
			lprops->flags = ubifs_categorize_lprops(c, lprops);
		}
	} else {
		err = ubifs_leb_read(c, lnum, c->lpt_nod_buf, offs, c->pnode_sz, 1);
		if (!err)
			err = ubifs_unpack_pnode(c, c->lpt_nod_buf, pnode);
		if (!err)
			err = validate_pnode(c, pnode, parent, iip);
	}
	if (err) {
		ubifs_err(c, "error %d reading pnode at %d:%d", err, lnum, offs);
		ubifs_dump_pnode(c, pnode, parent, iip);
		dump_stack();
		ubifs_err(c, "calc num: %d", calc_pnode_num_from_parent(c, parent, iip));
		return err;
	}
	if (lnum == 0 || !c->big_lpt)
		pnode->num = calc_pnode_num_from_parent(c, parent, iip);
	pnode->parent = parent;
	pnode->iip = iip;
	set_pnode_lnum(c, pnode);
	return 0;
}

/* A leaf joins the tree: its records enter their categories. */
static void add_pnode_to_cats(struct ubifs_info *c, struct ubifs_pnode *pnode)
{
	// To be called once per leaf and only with the copy that stays in the tree, because the
	// categories are handed the records themselves and not duplicates.
	c->pnodes_have += 1;
	for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
		struct ubifs_lprops *lprops = &pnode->lprops[i];
		if (!lprops->lnum)
			break;
		ubifs_add_to_cat(c, lprops, lprops->flags & LPROPS_CAT_MASK);
	}
}

// Links the node only after it has been read and checked in full, so a failed read leaves the tree
// as it was. A null parent means the root. GFP_NOFS keeps the allocation from re-entering the file
// system.
int ubifs_read_nnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip)
{
	struct ubifs_nnode *nnode = (struct ubifs_nnode *)kzalloc(sizeof(*nnode), GFP_NOFS);
	if (!nnode)
		return -ENOMEM;
	int err = load_nnode(c, parent, iip, nnode);
	if (err) {
		kfree(nnode);
		return err;
	}
	if (parent)
		parent->nbranch[iip].nnode = nnode;
	else
		c->nroot = nnode;
	return 0;
}

// Returns the child in memory or reads it on first use. Failure comes back as an ERR_PTR and not
// as null, so callers test with IS_ERR.
struct ubifs_nnode *ubifs_get_nnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip)
{
	struct ubifs_nbranch *branch = &parent->nbranch[iip];

	if (branch->nnode)
		return branch->nnode;
	int err = ubifs_read_nnode(c, parent, iip);
	if (err)
		return (struct ubifs_nnode *)ERR_PTR(err);
	return branch->nnode;
}

// Works like ubifs_get_nnode, but a newly read leaf also enters the categories, which must happen
// only this one time.
struct ubifs_pnode *ubifs_get_pnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip)
{
	struct ubifs_nbranch *branch = &parent->nbranch[iip];

	if (branch->pnode)
		return branch->pnode;
	struct ubifs_pnode *pnode = (struct ubifs_pnode *)kzalloc(sizeof(*pnode), GFP_NOFS);
	if (!pnode)
		return (struct ubifs_pnode *)ERR_PTR(-ENOMEM);
	int err = load_pnode(c, parent, iip, pnode);
	if (err) {
		kfree(pnode);
		return (struct ubifs_pnode *)ERR_PTR(err);
	}
	branch->pnode = pnode;
	add_pnode_to_cats(c, pnode);
	return pnode;
}

/* Branch of the nnode at depth h (1 = below the root) on the way to leaf i. */
static int path_iip(const struct ubifs_info *c, int i, int h)
{
	// For leaf 39 in a tree of height 3 this gives 39 >> 4 = 2 at h 1 and (39 >> 2) & 3 = 1 at h
	// 2. The last step, 39 & 3 = 3, is taken by the callers.
	return (i >> (UBIFS_LPT_FANOUT_SHIFT * (c->lpt_hght - h))) & (UBIFS_LPT_FANOUT - 1);
}

// Walks from the root to leaf i, reading whatever is not yet in memory. At height 1 the loop does
// not run and the root is the leaf's parent. Nothing is marked dirty.
struct ubifs_pnode *ubifs_pnode_lookup(struct ubifs_info *c, int i)
{
	if (!c->nroot) {
		int err = ubifs_read_nnode(c, nullptr, 0);
		if (err)
			return (struct ubifs_pnode *)ERR_PTR(err);
	}
	struct ubifs_nnode *nnode = c->nroot;
	for (int h = 1; h < c->lpt_hght; h++) {
		nnode = ubifs_get_nnode(c, nnode, path_iip(c, i, h));
		if (IS_ERR(nnode))
			return (struct ubifs_pnode *)nnode;
	}
	return ubifs_get_pnode(c, nnode, i & (UBIFS_LPT_FANOUT - 1));
}

// With main_first 20, LEB 33 has index 13 and so is record 1 of leaf 3. To change a record,
// ubifs_lpt_lookup_dirty has to be used instead, as a change made here would not mark the leaf for
// writing.
struct ubifs_lprops *ubifs_lpt_lookup(struct ubifs_info *c, int lnum)
{
	int i = lnum - c->main_first;
	struct ubifs_pnode *pnode = ubifs_pnode_lookup(c, i >> UBIFS_LPT_FANOUT_SHIFT);
	if (IS_ERR(pnode))
		return (struct ubifs_lprops *)pnode;
	return &pnode->lprops[i & (UBIFS_LPT_FANOUT - 1)];
}

// Position 0 means the node has no flash copy, so there is nothing to count.
void ubifs_add_lpt_dirt(struct ubifs_info *c, int lnum, int dirty)
{
	if (!dirty || !lnum)
		return;
	c->ltab[lnum - c->lpt_first].dirty += dirty;
}

/* The flash copy of a node that just became dirty is obsolete. */
static void add_nnode_dirt(struct ubifs_info *c, struct ubifs_nnode *nnode)
{
	// The parent's branch still names the old flash position while the node is being dirtied, and
	// that is the LEB to be charged. The root has no parent, so its position is kept in c.
	struct ubifs_nnode *np = nnode->parent;

	if (np) {
		ubifs_add_lpt_dirt(c, np->nbranch[nnode->iip].lnum, c->nnode_sz);
		return;
	}
	ubifs_add_lpt_dirt(c, c->lpt_lnum, c->nnode_sz);
	/* A new root means a new ltab too, once per commit. */
	if (!(c->lpt_drty_flgs & LTAB_DIRTY)) {
		c->lpt_drty_flgs |= LTAB_DIRTY;
		ubifs_add_lpt_dirt(c, c->ltab_lnum, c->ltab_sz);
	}
}

static void add_pnode_dirt(struct ubifs_info *c, struct ubifs_pnode *pnode)
{
	ubifs_add_lpt_dirt(c, pnode->parent->nbranch[pnode->iip].lnum, c->pnode_sz);
}

// Expects old_node->parent to be the node now in the tree; a node without a parent is the root.
static void replace_in_parent(struct ubifs_info *c, struct ubifs_cnode *old_node, struct ubifs_cnode *node)
{
	if (old_node->parent)
		old_node->parent->nbranch[old_node->iip].cnode = node;
	else
		c->nroot = (struct ubifs_nnode *)node;
}

// Marks a node and its ancestors dirty, from the bottom up. The ancestors must follow because a
// rewritten node moves on flash, which changes the branch in its parent. Nodes are marked in
// place; no copies are made.
void ubifs_dirty_cnode_path(struct ubifs_info *c, struct ubifs_cnode *cnode)
{
	if (cnode->level == 0) {
		if (test_and_set_bit(DIRTY_CNODE, &cnode->flags))
			return;
		c->dirty_pn_cnt += 1;
		add_pnode_dirt(c, (struct ubifs_pnode *)cnode);
		cnode = (struct ubifs_cnode *)cnode->parent;
	}
	for (struct ubifs_nnode *nnode = (struct ubifs_nnode *)cnode; nnode; nnode = nnode->parent) {
		// A dirty node has dirty ancestors, so the walk can end at the first one found. This also
		// keeps the counters and the dirt from being added twice.
		if (test_and_set_bit(DIRTY_CNODE, &nnode->flags))
			return;
		c->dirty_nn_cnt += 1;
		add_nnode_dirt(c, nnode);
	}
}

/* A writable nnode: marked dirty, or a dirty copy when the commit is writing it. */
static struct ubifs_nnode *dirty_cow_nnode(struct ubifs_info *c, struct ubifs_nnode *nnode)
{
	// Without COW_CNODE the node can be changed in place, and it is counted only on the change
	// from clean to dirty.
	if (!test_bit(COW_CNODE, &nnode->flags)) {
		if (!test_and_set_bit(DIRTY_CNODE, &nnode->flags)) {
			c->dirty_nn_cnt += 1;
			add_nnode_dirt(c, nnode);
		}
		return nnode;
	}

	struct ubifs_nnode *n = (struct ubifs_nnode *)kmemdup(nnode, sizeof(*nnode), GFP_NOFS);
	if (!n)
		return (struct ubifs_nnode *)ERR_PTR(-ENOMEM);
	// The copy inherits every field, including the link and flag that tie the old node to the
	// running commit. Both have to be reset, as the copy is not on that commit's list.
	n->cnext = nullptr;
	__set_bit(DIRTY_CNODE, &n->flags);
	__clear_bit(COW_CNODE, &n->flags);
	// Children in memory still point to the old node. Without this step their dirt and their own
	// replacement would go to a node that is no longer in the tree.
	for (int i = 0; i < UBIFS_LPT_FANOUT; i++)
		if (n->nbranch[i].cnode)
			n->nbranch[i].cnode->parent = n;

	ubifs_assert(c, !test_bit(OBSOLETE_CNODE, &nnode->flags));
	// The old node cannot be freed yet, as the commit still uses it. The mark makes
	// ubifs_lpt_dissolve_cnext free it later.
	__set_bit(OBSOLETE_CNODE, &nnode->flags);
	c->dirty_nn_cnt += 1;
	add_nnode_dirt(c, nnode);
	replace_in_parent(c, (struct ubifs_cnode *)nnode, (struct ubifs_cnode *)n);
	return n;
}

static struct ubifs_pnode *dirty_cow_pnode(struct ubifs_info *c, struct ubifs_pnode *pnode)
{
	if (!test_bit(COW_CNODE, &pnode->flags)) {
		if (!test_and_set_bit(DIRTY_CNODE, &pnode->flags)) {
			c->dirty_pn_cnt += 1;
			add_pnode_dirt(c, pnode);
		}
		return pnode;
	}

	struct ubifs_pnode *p = (struct ubifs_pnode *)kmemdup(pnode, sizeof(*pnode), GFP_NOFS);
	if (!p)
		return (struct ubifs_pnode *)ERR_PTR(-ENOMEM);
	p->cnext = nullptr;
	__set_bit(DIRTY_CNODE, &p->flags);
	__clear_bit(COW_CNODE, &p->flags);
	// The categories still refer to the records of the old leaf, so each is exchanged for its
	// counterpart in the copy. Unused slots with lnum 0 were never entered.
	for (int i = 0; i < UBIFS_LPT_FANOUT && pnode->lprops[i].lnum; i++)
		ubifs_replace_cat(c, &pnode->lprops[i], &p->lprops[i]);

	ubifs_assert(c, !test_bit(OBSOLETE_CNODE, &pnode->flags));
	__set_bit(OBSOLETE_CNODE, &pnode->flags);
	c->dirty_pn_cnt += 1;
	add_pnode_dirt(c, pnode);
	replace_in_parent(c, (struct ubifs_cnode *)pnode, (struct ubifs_cnode *)p);
	return p;
}

// Returns a record that may be changed. The path is made writable from the root down, so that each
// copied node is hooked into a parent which is itself already dirty and in the tree. If a later
// step fails, the nodes dirtied so far stay dirty.
struct ubifs_lprops *ubifs_lpt_lookup_dirty(struct ubifs_info *c, int lnum)
{
	if (!c->nroot) {
		int err = ubifs_read_nnode(c, nullptr, 0);
		if (err)
			return (struct ubifs_lprops *)ERR_PTR(err);
	}
	struct ubifs_nnode *nnode = dirty_cow_nnode(c, c->nroot);
	if (IS_ERR(nnode))
		return (struct ubifs_lprops *)nnode;

	int i = lnum - c->main_first;
	int pi = i >> UBIFS_LPT_FANOUT_SHIFT;
	for (int h = 1; h < c->lpt_hght; h++) {
		nnode = ubifs_get_nnode(c, nnode, path_iip(c, pi, h));
		if (IS_ERR(nnode))
			return (struct ubifs_lprops *)nnode;
		// The loop must go on with the returned node, since it may be a copy that has taken the
		// place of the one looked up.
		nnode = dirty_cow_nnode(c, nnode);
		if (IS_ERR(nnode))
			return (struct ubifs_lprops *)nnode;
	}
	struct ubifs_pnode *pnode = ubifs_get_pnode(c, nnode, pi & (UBIFS_LPT_FANOUT - 1));
	if (IS_ERR(pnode))
		return (struct ubifs_lprops *)pnode;
	pnode = dirty_cow_pnode(c, pnode);
	if (IS_ERR(pnode))
		return (struct ubifs_lprops *)pnode;
	ubifs_assert(c, test_bit(DIRTY_CNODE, &pnode->flags));
	return &pnode->lprops[i & (UBIFS_LPT_FANOUT - 1)];
}

/*
 * One level of a scan's path: the node in the tree, or a copy read from
 * flash that joins the tree only if the callback asks to keep a record.
 */
struct lpt_scan_entry {
	int in_tree;
	int idx; /* which node of this level, -1 none yet */
	// Points either to a node of the tree or to the copy in the union below. The last path level
	// uses pnode, the levels between it and the root use nnode.
	struct ubifs_cnode *ptr;
	union {
		struct ubifs_nnode nnode;
		struct ubifs_pnode pnode;
	};
};

/* Makes path[h] the node of level depth h on the way to leaf pi. */
static int scan_step(struct ubifs_info *c, struct lpt_scan_entry *path, int h, int pi)
{
	int shift = UBIFS_LPT_FANOUT_SHIFT * (c->lpt_hght - h);
	// The index contains the steps of all levels above, so a change higher up also changes it
	// here. At height 3, going from leaf 39 to 40 leaves depth 1 at 2 but moves depth 2 from 9 to
	// 10, and only depths 2 and 3 are fetched again.
	int idx = pi >> shift;
	if (path[h].idx == idx)
		return 0;

	// The entry above must already be right for this leaf, so the steps have to be made in order
	// of rising h.
	struct ubifs_nnode *parent = (struct ubifs_nnode *)path[h - 1].ptr;
	int iip = idx & (UBIFS_LPT_FANOUT - 1);
	struct ubifs_cnode *child = parent->nbranch[iip].cnode;

	path[h].idx = idx;
	if (path[h - 1].in_tree && child) {
		path[h].in_tree = 1;
		path[h].ptr = child;
		return 0;
	}
	path[h].in_tree = 0;
	int err;
	if (h == c->lpt_hght) {
		memset(&path[h].pnode, 0, sizeof(path[h].pnode));
		err = load_pnode(c, parent, iip, &path[h].pnode);
	} else {
		memset(&path[h].nnode, 0, sizeof(path[h].nnode));
		err = load_nnode(c, parent, iip, &path[h].nnode);
	}
	// Both union members start at the same address, so this holds for a leaf as well.
	path[h].ptr = (struct ubifs_cnode *)&path[h].nnode;
	// Forgets the index, so that a half-filled copy cannot be taken for a loaded node.
	if (err)
		path[h].idx = -1;
	return err;
}

/* Puts every path node not yet in the tree into it (parents first). */
static int scan_keep_path(struct ubifs_info *c, struct lpt_scan_entry *path)
{
	// Going down from the root ensures that each parent is already a tree node when its child is
	// linked. If memory runs out midway, the nodes linked so far stay in the tree and are
	// complete.
	for (int h = 1; h <= c->lpt_hght; h++) {
		if (path[h].in_tree)
			continue;
		struct ubifs_nnode *parent = (struct ubifs_nnode *)path[h - 1].ptr;
		size_t sz = h == c->lpt_hght ? sizeof(struct ubifs_pnode) : sizeof(struct ubifs_nnode);
		struct ubifs_cnode *n = (struct ubifs_cnode *)kmemdup(path[h].ptr, sz, GFP_NOFS);
		if (!n)
			return -ENOMEM;
		// The parent set when the node was loaded may be a copy inside the path array, which is
		// freed at the end of the scan.
		n->parent = parent;
		parent->nbranch[n->iip].cnode = n;
		// With the path now showing the tree's node, later steps find and link children through
		// it.
		path[h].ptr = n;
		path[h].in_tree = 1;
		if (h == c->lpt_hght)
			add_pnode_to_cats(c, (struct ubifs_pnode *)n);
	}
	return 0;
}

int ubifs_lpt_scan_nolock(struct ubifs_info *c, int start_lnum, int end_lnum, ubifs_lpt_scan_callback scan_cb,
			  void *data)
{
	// The lock covers the tree, the shared node buffer and the categories for the whole scan,
	// callbacks included.
	ubifs_assert(c, mutex_is_locked(&c->lp_mutex));

	// A start of -1 means one full round: it begins just after end_lnum, wrapping to main_first,
	// and so reaches end_lnum last.
	if (start_lnum == -1) {
		start_lnum = end_lnum + 1;
		if (start_lnum >= c->leb_cnt)
			start_lnum = c->main_first;
	}
	ubifs_assert(c, start_lnum >= c->main_first && start_lnum < c->leb_cnt);
	ubifs_assert(c, end_lnum >= c->main_first && end_lnum < c->leb_cnt);

	if (!c->nroot) {
		int err = ubifs_read_nnode(c, nullptr, 0);
		if (err)
			return err;
	}

	// One entry for each depth plus entry 0 for the root, which is always in the tree.
	auto *path = (struct lpt_scan_entry *)kmalloc_array((size_t)c->lpt_hght + 1, sizeof(struct lpt_scan_entry),
							    GFP_NOFS);
	if (!path)
		return -ENOMEM;
	path[0].in_tree = 1;
	path[0].idx = 0;
	path[0].ptr = (struct ubifs_cnode *)c->nroot;
	for (int h = 1; h <= c->lpt_hght; h++)
		path[h].idx = -1;

	int lnum = start_lnum, err = 0;
	for (;;) {
		int i = lnum - c->main_first;
		int pi = i >> UBIFS_LPT_FANOUT_SHIFT;
		for (int h = 1; h <= c->lpt_hght && !err; h++)
			err = scan_step(c, path, h, pi);
		if (err)
			break;

		struct lpt_scan_entry *leaf = &path[c->lpt_hght];
		// For a leaf outside the tree this points into the path array, where the next step may
		// overwrite it. A callback must not keep the pointer, even if it asks for the record to be
		// added, since the tree then gets a copy at another address.
		struct ubifs_lprops *lprops = &((struct ubifs_pnode *)leaf->ptr)->lprops[i & (UBIFS_LPT_FANOUT - 1)];
		int in_tree = leaf->in_tree;
		int ret = scan_cb(c, lprops, in_tree, data);
		if (ret < 0) {
			err = ret;
			break;
		}
		// LPT_SCAN_ADD is handled before LPT_SCAN_STOP, so a callback can return both to keep a
		// record and end the scan with it.
		if (ret & LPT_SCAN_ADD) {
			if (in_tree) {
				ubifs_ensure_cat(c, lprops);
			} else {
				err = scan_keep_path(c, path);
				if (err)
					break;
			}
		}
		if (ret & LPT_SCAN_STOP)
			break;
		// Tested after the callback, so end_lnum is included and a scan with equal start and end
		// visits one LEB. Reaching it without a stop means that no LEB suited, reported as
		// -ENOSPC.
		if (lnum == end_lnum) {
			err = -ENOSPC;
			break;
		}
		lnum += 1;
		if (lnum >= c->leb_cnt)
			lnum = c->main_first;
	}
	kfree(path);
	return err;
}

void ubifs_lpt_dissolve_cnext(struct ubifs_info *c)
{
	// The commit list is circular, so the walk ends on returning to its head. The next pointer is
	// read first because the node may be freed. Obsolete nodes were replaced in the tree and exist
	// only here; the others are merely unlinked.
	struct ubifs_cnode *cnode = c->lpt_cnext;

	if (!cnode)
		return;
	do {
		struct ubifs_cnode *cnext = cnode->cnext;
		if (test_bit(OBSOLETE_CNODE, &cnode->flags))
			kfree(cnode);
		else
			cnode->cnext = nullptr;
		cnode = cnext;
	} while (cnode != c->lpt_cnext);
	c->lpt_cnext = nullptr;
}

/* Frees the subtree below nnode (post-order), leaves included. */
static void free_subtree(struct ubifs_info *c, struct ubifs_nnode *nnode)
{
	// The children of a node go before the node itself, and nnode is left for the caller to free.
	// The recursion is no deeper than the tree is high.
	for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
		struct ubifs_cnode *cn = nnode->nbranch[i].cnode;
		if (!cn)
			continue;
		if (cn->level > 0)
			free_subtree(c, (struct ubifs_nnode *)cn);
		kfree(cn);
		nnode->nbranch[i].cnode = nullptr;
	}
}

void ubifs_lpt_free(struct ubifs_info *c, int wr_only)
{
	// Comes first, because replaced nodes can be reached only through the commit list and not from
	// the root. Pointers are cleared after freeing, so calling this again or after a partial init
	// does no harm.
	ubifs_lpt_dissolve_cnext(c);
	vfree(c->ltab_cmt);
	c->ltab_cmt = nullptr;
	vfree(c->lpt_buf);
	c->lpt_buf = nullptr;
	kfree(c->lsave);
	c->lsave = nullptr;

	if (wr_only)
		return;

	if (c->nroot) {
		free_subtree(c, c->nroot);
		kfree(c->nroot);
		c->nroot = nullptr;
	}
	for (int i = 0; i < LPROPS_HEAP_CNT; i++) {
		kfree(c->lpt_heap[i].arr);
		c->lpt_heap[i].arr = nullptr;
	}
	kfree(c->dirty_idx.arr);
	c->dirty_idx.arr = nullptr;
	vfree(c->ltab);
	c->ltab = nullptr;
	kfree(c->lpt_nod_buf);
	c->lpt_nod_buf = nullptr;
	c->pnodes_have = 0;
}

static int read_ltab(struct ubifs_info *c)
{
	// Uses a buffer of its own, since c->lpt_nod_buf is sized only for pnodes and nnodes. c->ltab
	// must be allocated already.
	void *buf = vmalloc((unsigned long)c->ltab_sz);
	if (!buf)
		return -ENOMEM;
	int err = ubifs_leb_read(c, c->ltab_lnum, buf, c->ltab_offs, c->ltab_sz, 1);
	if (!err)
		err = ubifs_unpack_ltab(c, buf, c->ltab);
	vfree(buf);
	return err;
}

static int read_lsave(struct ubifs_info *c)
{
	void *buf = vmalloc((unsigned long)c->lsave_sz);
	if (!buf)
		return -ENOMEM;
	int err = ubifs_leb_read(c, c->lsave_lnum, buf, c->lsave_offs, c->lsave_sz, 1);
	if (!err)
		err = ubifs_unpack_lsave(c, buf, c->lsave);
	// The records returned are not used; the lookup is made for its effect of loading each leaf
	// into the tree and its categories. The read side therefore has to be set up first.
	for (int i = 0; !err && i < c->lsave_cnt; i++) {
		/* The saved LEBs are worth having in memory. */
		if (c->lsave[i] >= c->leb_cnt)
			continue;
		struct ubifs_lprops *lprops = ubifs_lpt_lookup(c, c->lsave[i]);
		if (IS_ERR(lprops))
			err = (int)PTR_ERR(lprops);
	}
	vfree(buf);
	return err;
}

static int lpt_init_rd(struct ubifs_info *c)
{
	c->ltab = (struct ubifs_lpt_lprops *)vmalloc(sizeof(struct ubifs_lpt_lprops) * (unsigned long)c->lpt_lebs);
	if (!c->ltab)
		return -ENOMEM;
	// One buffer serves both node types, so it takes the larger size.
	c->lpt_nod_buf = kmalloc((size_t)max(c->nnode_sz, c->pnode_sz), GFP_KERNEL);
	if (!c->lpt_nod_buf)
		return -ENOMEM;
	for (int i = 0; i < LPROPS_HEAP_CNT; i++) {
		c->lpt_heap[i].arr = (struct ubifs_lprops **)kmalloc_array(LPT_HEAP_SZ, sizeof(void *), GFP_KERNEL);
		if (!c->lpt_heap[i].arr)
			return -ENOMEM;
		c->lpt_heap[i].cnt = 0;
		c->lpt_heap[i].max_cnt = LPT_HEAP_SZ;
	}
	c->dirty_idx.arr = (struct ubifs_lprops **)kmalloc_array(LPT_HEAP_SZ, sizeof(void *), GFP_KERNEL);
	if (!c->dirty_idx.arr)
		return -ENOMEM;
	c->dirty_idx.cnt = 0;
	c->dirty_idx.max_cnt = LPT_HEAP_SZ;
	/* Nothing of the tree is in memory yet. */
	c->in_a_category_cnt = 0;
	c->freeable_cnt = 0;
	c->pnodes_have = 0;
	c->dirty_nn_cnt = 0;
	c->dirty_pn_cnt = 0;
	c->lpt_drty_flgs = 0;
	// The lists and counters must be ready before the first leaf is loaded, as that adds its
	// records to categories. Arrays allocated before a failure here are freed by ubifs_lpt_init.
	INIT_LIST_HEAD(&c->uncat_list);
	INIT_LIST_HEAD(&c->empty_list);
	INIT_LIST_HEAD(&c->freeable_list);
	INIT_LIST_HEAD(&c->frdi_idx_list);
	return read_ltab(c);
}

static int lpt_init_wr(struct ubifs_info *c)
{
	c->ltab_cmt = (struct ubifs_lpt_lprops *)vmalloc(sizeof(struct ubifs_lpt_lprops) * (unsigned long)c->lpt_lebs);
	if (!c->ltab_cmt)
		return -ENOMEM;
	c->lpt_buf = vmalloc((unsigned long)c->leb_size);
	if (!c->lpt_buf)
		return -ENOMEM;
	if (c->big_lpt) {
		c->lsave = (int *)kmalloc_array((size_t)c->lsave_cnt, sizeof(int), GFP_NOFS);
		if (!c->lsave)
			return -ENOMEM;
		int err = read_lsave(c);
		if (err)
			return err;
	}
	// Unmaps the LPT LEBs that the ltab lists as wholly free, so that they are empty when written.
	// This uses the ltab read by lpt_init_rd.
	for (int i = 0; i < c->lpt_lebs; i++) {
		if (c->ltab[i].free != c->leb_size)
			continue;
		int err = ubifs_leb_unmap(c, i + c->lpt_first);
		if (err)
			return err;
	}
	return 0;
}

// The two halves can be set up in one call or in two, but writing builds on reading and must not
// come first.
int ubifs_lpt_init(struct ubifs_info *c, int rd, int wr)
{
	int err;

	if (rd) {
		err = lpt_init_rd(c);
		if (err)
			goto out_err;
	}
	if (wr) {
		err = lpt_init_wr(c);
		if (err)
			goto out_err;
	}
	return 0;

out_err:
	ubifs_lpt_free(c, 1);
	// The read side is torn down only if this call set it up. When adding write support fails, a
	// tree in use for reading stays intact.
	if (rd)
		ubifs_lpt_free(c, 0);
	return err;
}

/* Appends nodes to the LPT area of a new file system, one LEB image at a time. */
struct dflt_lpt_writer {
	struct ubifs_info *c;
	struct ubifs_lpt_lprops *ltab;
	u8 *buf;
	int lnum;
	int len;
};

/* Writes out the LEB so far: its used length rounded to the I/O unit, the rest counted in the ltab. */
static int dflt_lpt_flush(struct dflt_lpt_writer *w)
{
	// For 5000 bytes used and an I/O unit of 2048, alen is 6144: 1144 bytes of padding count as
	// dirty and the rest of the LEB as free.
	struct ubifs_info *c = w->c;
	int alen = ALIGN(w->len, c->min_io_size);

	memset(w->buf + w->len, 0xFF, (size_t)(alen - w->len));
	w->ltab[w->lnum - c->lpt_first].free = c->leb_size - alen;
	w->ltab[w->lnum - c->lpt_first].dirty = alen - w->len;
	return ubifs_leb_change(c, w->lnum, w->buf, alen);
}

/* Room for a node of sz bytes; its position in lnum and offs. */
static int dflt_lpt_place(struct dflt_lpt_writer *w, int sz, int *lnum, int *offs)
{
	struct ubifs_info *c = w->c;

	// The node must be packed at the returned position before the next call, because that call may
	// write out the buffer and start a new LEB.
	if (w->len + sz > c->leb_size) {
		int err = dflt_lpt_flush(w);
		if (err)
			return err;
		if (w->lnum == c->lpt_last)
			return -ENOSPC;
		w->lnum += 1;
		w->len = 0;
	}
	*lnum = w->lnum;
	*offs = w->len;
	w->len += sz;
	return 0;
}

/* Sizes the tree for a new file system of main_lebs LEBs (LPT included): LEBs for four copies. */
static int dflt_lpt_geom(struct ubifs_info *c, int *main_lebs, int *big_lpt)
{
	// Starts from a guess of two LEBs, which the loop below raises as needed. *main_lebs comes in
	// with the LPT included and is reduced only on success.
	c->lpt_lebs = 2;
	c->main_lebs = *main_lebs - c->lpt_lebs;
	if (c->main_lebs <= 0)
		return -EINVAL;
	c->big_lpt = 0;
	do_calc_lpt_geom(c);
	if (c->lpt_sz > c->leb_size) {
		// A tree too large for one LEB uses the big model. The sizes are computed again because
		// node numbers and the lsave add to them.
		c->big_lpt = 1;
		do_calc_lpt_geom(c);
	}

	// More LPT LEBs enlarge the ltab and leave fewer main LEBs, so the geometry is recomputed
	// until the area suffices. With lpt_sz 100000 and LEBs of 131072 bytes, 400000 bytes need 4
	// LEBs. The bound ends the search if it does not settle.
	for (int i = 0; i < 64; i++) {
		int needed = (int)DIV_ROUND_UP(4 * c->lpt_sz, (long long)c->leb_size);
		if (needed > c->lpt_lebs) {
			c->lpt_lebs = needed;
			c->main_lebs = *main_lebs - needed;
			if (c->main_lebs <= 0)
				return -EINVAL;
			do_calc_lpt_geom(c);
			continue;
		}
		if (c->ltab_sz > c->leb_size) {
			ubifs_err(c, "LPT ltab too big");
			return -EINVAL;
		}
		*main_lebs = c->main_lebs;
		*big_lpt = c->big_lpt;
		return 0;
	}
	return -EINVAL;
}

int ubifs_create_dflt_lpt(struct ubifs_info *c, int *main_lebs, int lpt_first, int *lpt_lebs, int *big_lpt)
{
	int err = dflt_lpt_geom(c, main_lebs, big_lpt);
	if (err)
		return err;
	*lpt_lebs = c->lpt_lebs;

	c->lpt_first = lpt_first;
	c->lpt_last = lpt_first + c->lpt_lebs - 1;
	// The main area takes up the end of the volume.
	c->main_first = c->leb_cnt - *main_lebs;

	struct dflt_lpt_writer w = { c, nullptr, nullptr, lpt_first, 0 };
	w.buf = (u8 *)vmalloc((unsigned long)c->leb_size);
	auto *pnode = (struct ubifs_pnode *)kzalloc(sizeof(struct ubifs_pnode), GFP_KERNEL);
	auto *nnode = (struct ubifs_nnode *)kzalloc(sizeof(struct ubifs_nnode), GFP_KERNEL);
	w.ltab = (struct ubifs_lpt_lprops *)vmalloc(sizeof(struct ubifs_lpt_lprops) * (unsigned long)c->lpt_lebs);
	int *lsave = (int *)kmalloc_array((size_t)max(c->lsave_cnt, 1), sizeof(int), GFP_KERNEL);
	/* Positions of the nodes of the level just written, for their parents. */
	int *pos_lnum = (int *)kmalloc_array((size_t)c->pnode_cnt, sizeof(int), GFP_KERNEL);
	// The leaves are the widest level, so arrays of pnode_cnt entries are enough for the levels
	// above as well.
	int *pos_offs = (int *)kmalloc_array((size_t)c->pnode_cnt, sizeof(int), GFP_KERNEL);
	if (!w.buf || !pnode || !nnode || !w.ltab || !lsave || !pos_lnum || !pos_offs) {
		err = -ENOMEM;
		goto out;
	}
	// Each LEB counts as free until dflt_lpt_flush records its use, so those never reached are
	// right in the ltab.
	for (int i = 0; i < c->lpt_lebs; i++)
		w.ltab[i] = { c->leb_size, 0, 0, 0 };

	/* The first leaf holds the root index node's LEB and the root inode's. */
	{
		int node_sz = ALIGN(ubifs_idx_node_sz(c, 1), 8);
		// What lies between the node and the next I/O unit is dirty. A node of 104 bytes with a
		// unit of 512 leaves 408 dirty and the LEB size less 512 free.
		int iopos = ALIGN(node_sz, c->min_io_size);
		pnode->lprops[0] = {};
		pnode->lprops[0].free = c->leb_size - iopos;
		pnode->lprops[0].dirty = iopos - node_sz;
		pnode->lprops[0].flags = LPROPS_INDEX;

		node_sz = UBIFS_INO_NODE_SZ;
		iopos = ALIGN(node_sz, c->min_io_size);
		pnode->lprops[1] = {};
		pnode->lprops[1].free = c->leb_size - iopos;
		pnode->lprops[1].dirty = iopos - node_sz;
		for (int i = 2; i < UBIFS_LPT_FANOUT; i++) {
			pnode->lprops[i] = {};
			pnode->lprops[i].free = c->leb_size;
		}
	}
	for (int i = 0; i < c->pnode_cnt; i++) {
		// Only the first leaf has LEBs in use. From the second on, the same empty records serve
		// for every leaf.
		if (i == 1) {
			for (int j = 0; j < UBIFS_LPT_FANOUT; j++)
				pnode->lprops[j] = { c->leb_size, 0, 0, 0, {} };
		}
		pnode->num = i;
		int lnum, offs;
		err = dflt_lpt_place(&w, c->pnode_sz, &lnum, &offs);
		if (err)
			goto out;
		ubifs_pack_pnode(c, w.buf + offs, pnode);
		pos_lnum[i] = lnum;
		pos_offs[i] = offs;
	}

	/* Internal nodes level by level up to the root. */
	{
		int cnt = c->pnode_cnt;
		for (int h = 1; h <= c->lpt_hght; h++) {
			int row = c->lpt_hght - h;
			int up = DIV_ROUND_UP(cnt, UBIFS_LPT_FANOUT);
			for (int i = 0; i < up; i++) {
				// Builds the number that calc_nnode_num_from_parent would give, from the column
				// within the level. Column 9 two levels below the root goes 1, 5, 22; the root has
				// row 0 and keeps 1.
				int num = 1, col = i;
				for (int r = 0; r < row; r++) {
					num = (num << UBIFS_LPT_FANOUT_SHIFT) | (col & (UBIFS_LPT_FANOUT - 1));
					col >>= UBIFS_LPT_FANOUT_SHIFT;
				}
				nnode->num = num;
				// The last node of a level may have fewer than four children; the missing ones
				// become empty branches.
				for (int j = 0; j < UBIFS_LPT_FANOUT; j++) {
					int k = i * UBIFS_LPT_FANOUT + j;
					nnode->nbranch[j].lnum = k < cnt ? pos_lnum[k] : 0;
					nnode->nbranch[j].offs = k < cnt ? pos_offs[k] : 0;
				}
				int lnum, offs;
				err = dflt_lpt_place(&w, c->nnode_sz, &lnum, &offs);
				if (err)
					goto out;
				ubifs_pack_nnode(c, w.buf + offs, nnode);
				/* A parent slot is read only after all four children, so it can be reused. */
				pos_lnum[i] = lnum;
				pos_offs[i] = offs;
			}
			cnt = up;
		}
		// The last level consists of the root alone, so its position is in slot 0.
		c->lpt_lnum = pos_lnum[0];
		c->lpt_offs = pos_offs[0];
	}

	if (c->big_lpt) {
		// Begins with the first main LEBs. If there are fewer than lsave_cnt, the rest repeat
		// main_first, since each entry must be a valid main LEB.
		for (int i = 0; i < c->lsave_cnt; i++)
			lsave[i] = c->main_first + (i < *main_lebs ? i : 0);
		err = dflt_lpt_place(&w, c->lsave_sz, &c->lsave_lnum, &c->lsave_offs);
		if (err)
			goto out;
		ubifs_pack_lsave(c, w.buf + c->lsave_offs, lsave);
	}

	// The ltab goes last because it records how full each LPT LEB is, the one it lies in included.
	err = dflt_lpt_place(&w, c->ltab_sz, &c->ltab_lnum, &c->ltab_offs);
	if (err)
		goto out;
	{
		// The figures for the last LEB must be in the ltab before it is packed. w.len already
		// includes the ltab, so dflt_lpt_flush arrives at the same values afterwards.
		int alen = ALIGN(w.len, c->min_io_size);
		w.ltab[w.lnum - c->lpt_first].free = c->leb_size - alen;
		w.ltab[w.lnum - c->lpt_first].dirty = alen - w.len;
		ubifs_pack_ltab(c, w.buf + c->ltab_offs, w.ltab);
		err = dflt_lpt_flush(&w);
		if (err)
			goto out;
		// Later LPT writes continue at the first I/O unit after the ltab.
		c->nhead_lnum = w.lnum;
		c->nhead_offs = alen;
	}

// Reached on success as well, as the buffers serve only to build the images. kfree and vfree
// accept the null pointers left by a failed allocation.
out:
	c->ltab = nullptr;
	kfree(pos_offs);
	kfree(pos_lnum);
	kfree(lsave);
	vfree(w.ltab);
	kfree(nnode);
	kfree(pnode);
	vfree(w.buf);
	return err;
}
