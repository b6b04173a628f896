// Test image: the flash file system's node layer on the board's UBI
// volume "rootfs" (an image of the independent mkfs.ubifs). After start-up
// has attached the flash, the superblock node is read and checked, and
// every other LEB outside the bit-packed LEB properties area is scanned;
// the node count must equal the one recorded from the format alone when
// the image was made. Then the LEB properties tree is read whole from the
// positions the master node gives, and its free, dirty and empty-LEB
// totals must equal the master node's. Last the index is loaded on demand
// from the newest master node's root and every key listed from the format
// alone is looked up, its node read and its key compared. Last the data
// keys of the file with the most blocks are deleted from the index, the
// index is committed to flash, the cache is dropped, and the index read
// again from the new root must hold every other listed key and none of
// that file's. On the second volume "data", empty, the default file
// system is written, then its superblock and master node are read back.
// Before all that, "rootfs" is opened as mount opens it (superblock, master
// node, LEB properties tree) and the journal add_journal.py left on it (a
// new file's inode, data block and root entry in one bud) is replayed: the
// three nodes must then be found through the index where the bud holds
// them, the bud taken and the base head standing at its end.
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/log2.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <zelvo/mtd/ubi.h>

#include "ubifs_count.h"
#include "ubifs_journal.h"
#include "ubifs_keys.h"
#include "../../../../fs/ubifs/key.h"
#include "../../../../fs/ubifs/misc.h"

static int ubifs_image_count(struct ubifs_info *c, void *sbuf)
{
	struct ubifs_sb_node *sup = (struct ubifs_sb_node *)sbuf;
	int err = ubifs_read_node(c, sup, UBIFS_SB_NODE, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0);

	if (err)
		return err;
	int leb_cnt = (int)le32_to_cpu(sup->leb_cnt);
	c->log_lebs = (int)le32_to_cpu(sup->log_lebs);
	c->lpt_lebs = (int)le32_to_cpu(sup->lpt_lebs);
	c->lpt_first = UBIFS_LOG_LNUM + c->log_lebs;
	c->lpt_last = c->lpt_first + c->lpt_lebs - 1;
	c->fanout = (int)le32_to_cpu(sup->fanout);
	ubifs_init_node_ranges(c);

	int nodes = 1;
	for (int lnum = 1; lnum < leb_cnt; lnum++) {
		if (lnum >= c->lpt_first && lnum <= c->lpt_last)
			continue;
		struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, sbuf, 0);
		if (IS_ERR(sleb)) {
			pr_info("ubifs-scan: LEB %d: %ld\n", lnum, PTR_ERR(sleb));
			return (int)PTR_ERR(sleb);
		}
		nodes += sleb->nodes_cnt;
		ubifs_scan_destroy(sleb);
	}
	return nodes;
}

/* The properties tree from the master node's positions; 0 when its totals match the master's. */
static int ubifs_image_lpt(struct ubifs_info *c, void *sbuf)
{
	struct ubifs_sb_node *sup = (struct ubifs_sb_node *)sbuf;
	int err = ubifs_read_node(c, sup, UBIFS_SB_NODE, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0);
	if (err)
		return err;
	c->leb_cnt = (int)le32_to_cpu(sup->leb_cnt);
	c->max_leb_cnt = (int)le32_to_cpu(sup->max_leb_cnt);
	c->lsave_cnt = (int)le32_to_cpu(sup->lsave_cnt);
	c->big_lpt = !!(le32_to_cpu(sup->flags) & UBIFS_FLG_BIGLPT);
	c->orph_lebs = (int)le32_to_cpu(sup->orph_lebs);
	c->main_first = c->lpt_last + 1 + c->orph_lebs;
	c->main_lebs = c->leb_cnt - c->main_first;
	c->dead_wm = ALIGN(56, c->min_io_size);
	c->dark_wm = ALIGN(UBIFS_MAX_NODE_SZ, c->min_io_size);
	c->min_idx_node_sz = ALIGN(ubifs_idx_node_sz(c, 1), 8);
	mutex_init(&c->lp_mutex);
	spin_lock_init(&c->space_lock);

	struct ubifs_mst_node *mst = (struct ubifs_mst_node *)sbuf;
	err = ubifs_read_node(c, mst, UBIFS_MST_NODE, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM, 0);
	if (err)
		return err;
	c->lpt_lnum = (int)le32_to_cpu(mst->lpt_lnum);
	c->lpt_offs = (int)le32_to_cpu(mst->lpt_offs);
	c->ltab_lnum = (int)le32_to_cpu(mst->ltab_lnum);
	c->ltab_offs = (int)le32_to_cpu(mst->ltab_offs);
	c->nhead_lnum = (int)le32_to_cpu(mst->nhead_lnum);
	c->nhead_offs = (int)le32_to_cpu(mst->nhead_offs);
	long long want_free = (long long)le64_to_cpu(mst->total_free);
	long long want_dirty = (long long)le64_to_cpu(mst->total_dirty);
	int want_empty = (int)le32_to_cpu(mst->empty_lebs);

	err = ubifs_calc_lpt_geom(c);
	if (!err)
		err = ubifs_lpt_init(c, 1, 0);
	if (err)
		return err;
	long long free = 0, dirty = 0;
	int empty = 0;
	mutex_lock(&c->lp_mutex);
	for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
		const struct ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
		if (IS_ERR(lp)) {
			err = (int)PTR_ERR(lp);
			break;
		}
		free += lp->free;
		dirty += lp->dirty;
		empty += lp->free == c->leb_size;
	}
	mutex_unlock(&c->lp_mutex);
	ubifs_lpt_free(c, 0);
	if (err)
		return err;
	pr_info("ubifs-lpt: free %lld dirty %lld empty %d, master %lld %lld %d\n", free, dirty, empty, want_free,
		want_dirty, want_empty);
	return free == want_free && dirty == want_dirty && empty == want_empty ? 0 : -EINVAL;
}

/* Looks up every listed key; the number found with its own node. */
static int ubifs_image_lookups(struct ubifs_info *c, void *sbuf)
{
	struct ubifs_scan_leb *sleb = ubifs_scan(c, UBIFS_MST_LNUM, 0, sbuf, 0);
	if (IS_ERR(sleb))
		return (int)PTR_ERR(sleb);
	if (list_empty(&sleb->nodes)) {
		ubifs_scan_destroy(sleb);
		return -EINVAL;
	}
	/* The last master node of the LEB is the newest. */
	auto *mst = (const struct ubifs_mst_node *)list_last_entry(&sleb->nodes, struct ubifs_scan_node, list)->node;
	c->zroot.lnum = (int)le32_to_cpu(mst->root_lnum);
	c->zroot.offs = (int)le32_to_cpu(mst->root_offs);
	c->zroot.len = (int)le32_to_cpu(mst->root_len);
	ubifs_scan_destroy(sleb);

	mutex_init(&c->tnc_mutex);
	c->max_znode_sz = (int)(sizeof(struct znode) + sizeof(struct zbranch) * (size_t)c->fanout);
	c->max_idx_node_sz = ubifs_idx_node_sz(c, c->fanout);

	int found = 0;
	for (int i = 0; i < UBIFS_LISTED_KEYS; i++) {
		union ubifs_key key, node_key;
		key.words[0] = ubifs_listed_keys[i][0];
		key.words[1] = ubifs_listed_keys[i][1];
		int err = ubifs_tnc_find(c, &key, sbuf, nullptr, nullptr);
		key_read(c, (const u8 *)sbuf + UBIFS_KEY_OFFSET, &node_key);
		if (!err && !keys_cmp(c, &key, &node_key))
			found++;
		else
			pr_info("ubifs-tnc: key %#x:%#x: %d\n", key.words[0], key.words[1], err);
	}
	if (c->zroot.znode) {
		long freed = ubifs_tnc_free_subtree(c, c->zroot.znode);
		atomic_long_sub(freed, &ubifs_clean_zn_cnt);
		atomic_long_sub(freed, &c->clean_zn_cnt);
		c->zroot.znode = nullptr;
	}
	return found;
}

/* The file with the most listed data keys. */
static u32 ubifs_image_biggest_file(void)
{
	u32 best = 0;
	int best_cnt = 0;

	for (int i = 0; i < UBIFS_LISTED_KEYS; i++) {
		if ((ubifs_listed_keys[i][1] >> UBIFS_S_KEY_BLOCK_BITS) != UBIFS_DATA_KEY)
			continue;
		int cnt = 0;
		for (int j = 0; j < UBIFS_LISTED_KEYS; j++)
			cnt += ubifs_listed_keys[j][0] == ubifs_listed_keys[i][0] &&
			       (ubifs_listed_keys[j][1] >> UBIFS_S_KEY_BLOCK_BITS) == UBIFS_DATA_KEY;
		if (cnt > best_cnt) {
			best_cnt = cnt;
			best = ubifs_listed_keys[i][0];
		}
	}
	return best;
}

static bool ubifs_image_gone(u32 inum, const unsigned int *key)
{
	return key[0] == inum && (key[1] >> UBIFS_S_KEY_BLOCK_BITS) == UBIFS_DATA_KEY;
}

/*
 * Deletes one file's data keys, commits the index and reads it back from
 * flash: 0 when the new index holds exactly the other listed keys.
 */
static int ubifs_image_commit(struct ubifs_info *c, void *sbuf)
{
	struct ubifs_mst_node *mst = (struct ubifs_mst_node *)sbuf;
	int err = ubifs_read_node(c, mst, UBIFS_MST_NODE, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM, 0);
	if (err)
		return err;
	/* What a read-write mount sets up for the index commit. */
	c->ihead_lnum = (int)le32_to_cpu(mst->ihead_lnum);
	c->ihead_offs = (int)le32_to_cpu(mst->ihead_offs);
	c->lscan_lnum = (int)le32_to_cpu(mst->lscan_lnum);
	c->lst.empty_lebs = (int)le32_to_cpu(mst->empty_lebs);
	c->lst.idx_lebs = (int)le32_to_cpu(mst->idx_lebs);
	c->lst.total_free = (long long)le64_to_cpu(mst->total_free);
	c->lst.total_dirty = (long long)le64_to_cpu(mst->total_dirty);
	c->lst.total_used = (long long)le64_to_cpu(mst->total_used);
	c->lst.total_dead = (long long)le64_to_cpu(mst->total_dead);
	c->lst.total_dark = (long long)le64_to_cpu(mst->total_dark);
	c->calc_idx_sz = (long long)le64_to_cpu(mst->index_size);
	c->bi.old_idx_sz = le64_to_cpu(mst->index_size);
	c->idx_leb_size = c->leb_size - c->max_idx_node_sz;
	c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
	c->cbuf = kmalloc(ALIGN(c->max_idx_node_sz, c->min_io_size) * 2, GFP_KERNEL);
	c->ileb_buf = vmalloc(c->leb_size);
	if (!c->cbuf || !c->ileb_buf)
		return -ENOMEM;
	c->ro_mount = 0;
	err = ubifs_lpt_init(c, 1, 1);
	if (err)
		return err;

	u32 inum = ubifs_image_biggest_file();
	union ubifs_key from, to;
	data_key_init(c, &from, inum, 0);
	data_key_init(c, &to, inum, UBIFS_S_KEY_BLOCK_MASK);
	err = ubifs_tnc_delete_range(c, &from, &to);
	struct zbranch zroot;
	if (!err)
		err = ubifs_tnc_commit_begin(c, &zroot);
	if (!err)
		err = ubifs_tnc_commit_finish(c);
	if (err)
		return err;
	pr_info("ubifs-commit: file %u deleted, index root at %d:%d\n", inum, zroot.lnum, zroot.offs);
	mutex_lock(&c->tnc_mutex);
	ubifs_tnc_free_all(c);
	mutex_unlock(&c->tnc_mutex);

	/* The whole new index, step by step along level 0, against the list. */
	int expect = 0, walked = 0, found = 0;
	for (int i = 0; i < UBIFS_LISTED_KEYS; i++)
		expect += !ubifs_image_gone(inum, ubifs_listed_keys[i]);
	struct znode *znode;
	int n;
	union ubifs_key lowest;
	lowest.words[0] = 0;
	lowest.words[1] = 0;
	mutex_lock(&c->tnc_mutex);
	err = ubifs_tnc_find_leaf(c, &lowest, &znode, &n);
	if (err == 0)
		err = tnc_step_next(c, &znode, &n);
	while (err >= 0) {
		const union ubifs_key *key = &znode->zbranch[n].key;
		walked++;
		if (key->words[0] == inum && key_type(c, key) == UBIFS_DATA_KEY)
			err = -EEXIST;
		else
			err = tnc_step_next(c, &znode, &n);
	}
	mutex_unlock(&c->tnc_mutex);
	if (err != -ENOENT)
		return err;
	for (int i = 0; i < UBIFS_LISTED_KEYS; i++) {
		union ubifs_key key, node_key;
		key.words[0] = ubifs_listed_keys[i][0];
		key.words[1] = ubifs_listed_keys[i][1];
		err = ubifs_tnc_find(c, &key, sbuf, nullptr, nullptr);
		if (ubifs_image_gone(inum, ubifs_listed_keys[i])) {
			if (err != -ENOENT)
				return -EEXIST;
			continue;
		}
		key_read(c, (const u8 *)sbuf + UBIFS_KEY_OFFSET, &node_key);
		if (!err && !keys_cmp(c, &key, &node_key))
			found++;
	}
	pr_info("ubifs-commit: %d keys walked, %d found, %d expected\n", walked, found, expect);
	return walked == expect && found == expect ? 0 : -EINVAL;
}

/* Formats the empty volume "data" and reads its superblock and master node back. */
static int ubifs_image_format(void)
{
	struct ubi_volume_desc *desc = ubi_open_volume_nm(0, "data", UBI_READWRITE);
	if (IS_ERR(desc))
		return (int)PTR_ERR(desc);
	struct ubifs_info *c = (struct ubifs_info *)kzalloc(sizeof(*c), GFP_KERNEL);
	int err = -ENOMEM;
	if (!c)
		goto out;
	c->ubi = desc;
	ubi_get_volume_info(desc, &c->vi);
	err = ubi_get_device_info(c->vi.ubi_num, &c->di);
	if (err)
		goto out;
	spin_lock_init(&c->cnt_lock);
	mutex_init(&c->lp_mutex);
	spin_lock_init(&c->space_lock);
	c->assert_action = ASSACT_REPORT;
	err = ubifs_debugging_init(c);
	if (!err)
		err = init_constants_early(c);
	if (err)
		goto out;
	c->sbuf = vmalloc(c->leb_size);
	err = -ENOMEM;
	if (!c->sbuf)
		goto out;
	/* Nothing mapped: the volume is empty. */
	c->empty = 1;
	for (int lnum = 0; lnum < c->leb_cnt; lnum++)
		if (ubi_is_mapped(desc, lnum))
			c->empty = 0;
	err = c->empty ? 0 : -EEXIST;
	if (!err)
		err = ubifs_read_superblock(c);
	if (!err)
		err = init_constants_sb(c);
	if (!err)
		err = ubifs_read_master(c);
	if (!err)
		pr_info("ubifs-format: %d LEBs, main area from %d, index root at %d:%d\n", c->leb_cnt, c->main_first,
			c->zroot.lnum, c->zroot.offs);
	kfree(c->mst_node);
	kfree(c->sup_node);
	ubifs_lpt_free(c, 0);
	vfree(c->sbuf);
	ubifs_debugging_exit(c);
out:
	kfree(c);
	ubi_close_volume(desc);
	return err;
}

/* The position the index gives key (a name for entry keys), or an error. */
static int ubifs_image_indexed(struct ubifs_info *c, const union ubifs_key *key, const char *name, int *lnum,
			       int *offs, void *node)
{
	struct znode *znode;
	int n;

	if (name) {
		struct ubifs_entry_name nm = {name, (int)strlen(name)};
		int err = ubifs_tnc_find_name(c, key, node, &nm);
		if (err)
			return err;
	}
	mutex_lock(&c->tnc_mutex);
	int found = ubifs_tnc_find_leaf(c, key, &znode, &n);
	if (found == 1) {
		*lnum = znode->zbranch[n].lnum;
		*offs = znode->zbranch[n].offs;
	}
	mutex_unlock(&c->tnc_mutex);
	return found == 1 ? 0 : found < 0 ? found : -ENOENT;
}

/* The replayed journal's nodes in the index, its bud taken and the base head at its end. */
static int ubifs_image_check_replay(struct ubifs_info *c)
{
	union ubifs_key ino, data, dent;
	int lnum = -1, offs = -1, err;
	void *node = kmalloc(UBIFS_MAX_NODE_SZ, GFP_KERNEL);

	if (!node)
		return -ENOMEM;
	ino_key_init(c, &ino, UBIFS_JOURNAL_INUM);
	data_key_init(c, &data, UBIFS_JOURNAL_INUM, 0);
	dent_key_init(c, &dent, UBIFS_ROOT_INO, UBIFS_JOURNAL_NAME, (int)strlen(UBIFS_JOURNAL_NAME));
	err = ubifs_image_indexed(c, &ino, nullptr, &lnum, &offs, node);
	if (!err && (lnum != UBIFS_JOURNAL_BUD || offs != UBIFS_JOURNAL_INO_OFFS))
		err = -ESPIPE;
	if (!err)
		err = ubifs_image_indexed(c, &data, nullptr, &lnum, &offs, node);
	if (!err && (lnum != UBIFS_JOURNAL_BUD || offs != UBIFS_JOURNAL_DATA_OFFS))
		err = -ESPIPE;
	if (!err)
		err = ubifs_image_indexed(c, &dent, UBIFS_JOURNAL_NAME, &lnum, &offs, node);
	if (!err && (lnum != UBIFS_JOURNAL_BUD || offs != UBIFS_JOURNAL_DENT_OFFS ||
		     le64_to_cpu(((struct ubifs_dent_node *)node)->inum) != UBIFS_JOURNAL_INUM))
		err = -ESPIPE;
	kfree(node);
	if (err)
		return err;

	struct ubifs_lprops lp;
	err = ubifs_read_one_lp(c, UBIFS_JOURNAL_BUD, &lp);
	if (err)
		return err;
	struct ubifs_wbuf *wbuf = &c->jheads[BASEHD].wbuf;
	pr_info("ubifs-replay: bud %d:%d, free %d, dirty %d, base head at %d:%d, sequence %llu\n", UBIFS_JOURNAL_BUD,
		UBIFS_JOURNAL_END, lp.free, lp.dirty, wbuf->lnum, wbuf->offs, c->max_sqnum);
	if (!(lp.flags & LPROPS_TAKEN) || lp.free != c->leb_size - UBIFS_JOURNAL_END || lp.dirty ||
	    wbuf->lnum != UBIFS_JOURNAL_BUD || wbuf->offs != UBIFS_JOURNAL_END || c->max_sqnum != UBIFS_JOURNAL_SQNUM ||
	    c->highest_inum != UBIFS_JOURNAL_INUM)
		return -EINVAL;
	return 0;
}

/* Opens "rootfs" as mount does up to the journal, replays it and checks what it left. */
static int ubifs_image_replay(void)
{
	struct ubi_volume_desc *desc = ubi_open_volume_nm(0, "rootfs", UBI_READWRITE);
	if (IS_ERR(desc))
		return (int)PTR_ERR(desc);
	struct ubifs_info *c = (struct ubifs_info *)kzalloc(sizeof(*c), GFP_KERNEL);
	int err = -ENOMEM;
	if (!c)
		goto out_close;
	c->ubi = desc;
	ubi_get_volume_info(desc, &c->vi);
	err = ubi_get_device_info(c->vi.ubi_num, &c->di);
	if (err)
		goto out_free;
	spin_lock_init(&c->cnt_lock);
	spin_lock_init(&c->cs_lock);
	spin_lock_init(&c->buds_lock);
	spin_lock_init(&c->space_lock);
	mutex_init(&c->lp_mutex);
	mutex_init(&c->tnc_mutex);
	mutex_init(&c->log_mutex);
	c->buds = RB_ROOT;
	INIT_LIST_HEAD(&c->old_buds);
	c->assert_action = ASSACT_REPORT;
	c->max_inode_sz = 1LL << (UBIFS_S_KEY_BLOCK_BITS + UBIFS_BLOCK_SHIFT);
	err = ubifs_debugging_init(c);
	if (err)
		goto out_free;
	err = init_constants_early(c);
	if (!err) {
		c->sbuf = vmalloc(c->leb_size);
		err = c->sbuf ? ubifs_read_superblock(c) : -ENOMEM;
	}
	if (!err)
		err = init_constants_sb(c);
	if (!err)
		err = ubifs_read_master(c);
	if (!err)
		err = ubifs_lpt_init(c, 1, 1);
	if (!err) {
		c->jheads = (struct ubifs_jhead *)kcalloc(c->jhead_cnt, sizeof(struct ubifs_jhead), GFP_KERNEL);
		err = c->jheads ? 0 : -ENOMEM;
		for (int i = 0; !err && i < c->jhead_cnt; i++) {
			INIT_LIST_HEAD(&c->jheads[i].buds_list);
			err = ubifs_wbuf_init(c, &c->jheads[i].wbuf);
			c->jheads[i].wbuf.jhead = i;
		}
	}
	if (!err)
		err = ubifs_replay_journal(c);
	if (!err)
		err = ubifs_image_check_replay(c);

	struct ubifs_bud *bud, *next;
	rbtree_postorder_for_each_entry_safe(bud, next, &c->buds, rb)
		kfree(bud);
	for (int i = 0; c->jheads && i < c->jhead_cnt; i++) {
		kfree(c->jheads[i].wbuf.buf);
		kfree(c->jheads[i].wbuf.inodes);
	}
	kfree(c->jheads);
	mutex_lock(&c->tnc_mutex);
	ubifs_tnc_free_all(c);
	mutex_unlock(&c->tnc_mutex);
	ubifs_lpt_free(c, 0);
	kfree(c->mst_node);
	kfree(c->sup_node);
	vfree(c->sbuf);
	ubifs_debugging_exit(c);
out_free:
	kfree(c);
out_close:
	ubi_close_volume(desc);
	return err;
}

static int __init ubifs_image_scan(void)
{
	int replayed = ubifs_image_replay();
	if (replayed)
		pr_info("ubifs-replay: error %d\n", replayed);

	struct ubi_volume_desc *desc = ubi_open_volume_nm(0, "rootfs", UBI_READWRITE);

	if (IS_ERR(desc)) {
		pr_info("ubifs-scan: open rootfs %ld\n", PTR_ERR(desc));
		return 0;
	}
	struct ubifs_info *c = (struct ubifs_info *)kzalloc(sizeof(*c), GFP_KERNEL);
	void *sbuf = nullptr;
	if (!c)
		goto out;
	c->ubi = desc;
	ubi_get_volume_info(desc, &c->vi);
	if (ubi_get_device_info(c->vi.ubi_num, &c->di))
		goto out;
	spin_lock_init(&c->cnt_lock);
	c->leb_cnt = c->vi.size;
	c->leb_size = c->vi.usable_leb_size;
	c->leb_start = c->di.leb_start;
	c->min_io_size = c->di.min_io_size < 8 ? 8 : c->di.min_io_size;
	c->min_io_shift = ilog2(c->min_io_size);
	c->max_write_size = c->di.max_write_size < c->min_io_size ? c->min_io_size : c->di.max_write_size;
	c->max_write_shift = ilog2(c->max_write_size);
	c->key_len = UBIFS_SK_LEN;
	c->key_hash = key_r5_hash;
	c->fanout = 8;
	c->ro_mount = 1;
	c->assert_action = ASSACT_REPORT;
	ubifs_init_node_ranges(c);
	pr_info("ubifs-scan: volume %s, LEB size %d, minimal unit %d\n", c->vi.name, c->leb_size, c->min_io_size);

	sbuf = vmalloc(c->leb_size);
	if (sbuf) {
		int nodes = ubifs_image_count(c, sbuf);
		if (nodes == UBIFS_RECORDED_NODES)
			pr_info("ubifs-scan: %d nodes ok\n", nodes);
		else
			pr_info("ubifs-scan: %d nodes, %d recorded\n", nodes, UBIFS_RECORDED_NODES);
		int err = ubifs_image_lpt(c, sbuf);
		if (err)
			pr_info("ubifs-lpt: error %d\n", err);
		else
			pr_info("ubifs-lpt: ok\n");
		int keys = ubifs_image_lookups(c, sbuf);
		if (keys == UBIFS_LISTED_KEYS)
			pr_info("ubifs-tnc: %d keys ok\n", keys);
		else
			pr_info("ubifs-tnc: %d of %d keys found\n", keys, UBIFS_LISTED_KEYS);
		err = ubifs_debugging_init(c);
		if (!err)
			err = ubifs_image_commit(c, sbuf);
		if (err)
			pr_info("ubifs-commit: error %d\n", err);
		else
			pr_info("ubifs-commit: ok\n");
		mutex_lock(&c->tnc_mutex);
		ubifs_tnc_free_all(c);
		mutex_unlock(&c->tnc_mutex);
		ubifs_lpt_free(c, 0);
		kfree(c->cbuf);
		vfree(c->ileb_buf);
		kfree(c->bottom_up_buf);
		ubifs_debugging_exit(c);
	}
out:
	vfree(sbuf);
	kfree(c);
	ubi_close_volume(desc);
	int err = ubifs_image_format();
	if (err)
		pr_info("ubifs-format: error %d\n", err);
	else
		pr_info("ubifs-format: ok\n");
	/* A volume formatted and read back, and a journal replayed. */
	if (!err && !replayed)
		pr_info("ubifs-sb: ok\n");
	return 0;
}
late_initcall_sync(ubifs_image_scan);
