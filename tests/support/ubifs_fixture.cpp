// The node layer's fixture over UBI (see ubifs_fixture.h).
#include <cstdio>

#include "drivers/mtd/mtd_test.h"
#include "ktest.h"
#include "support/ubifs_fixture.h"
#include <zelvo/log2.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>

#include "../../drivers/mtd/ubi/ubi.h"
#include "../../fs/ubifs/key.h"
#include "../../fs/ubifs/misc.h"

// Builds a mounted-looking file system record over a modelled flash, without running the real
// mount path. The boot function starts the kernel parts once per process. A volume object then
// goes through fixed stages: the constructor loads the image, attach opens the UBI volume,
// init_info allocates the record, and the geometry, index and read-write stages fill it from the
// superblock and master node. Later stages use fields set by earlier ones, so the order matters.
// The destructor undoes whatever was reached, judging by desc, ubi_num, c and rw.
void ubifs_fixture_boot()
{
	static bool booted;
	if (booted)
		return;
	// Set before the steps run: a failed ASSERT returns from here, and a later call then skips the
	// boot instead of repeating half of it.
	booted = true;
	files_test::SetUpTestSuite();
	proc_test_boot();
	ktest_disk_boot();
	ktest_workers_boot();
	ktest_debugfs_start();
	ASSERT_EQ(mtd_core_start(), 0);
	ktest_kthreadd_start();
	ASSERT_EQ(misc_dev_init(), 0);
	ASSERT_EQ(ubi_init(), 0);
}

// A missing file and an empty one both give an empty vector; the constructor reports either
// through its EXPECT_FALSE.
std::vector<u8> ubifs_fixture_file(const char *path)
{
	std::vector<u8> bytes;
	FILE *f = fopen(path, "rb");
	if (!f)
		return bytes;
	// An int, not a char, so that a 0xff byte in the image is not taken for EOF.
	int ch;
	while ((ch = fgetc(f)) != EOF)
		bytes.push_back((u8)ch);
	fclose(f);
	return bytes;
}

// What init_rw set up; the orphans and collected index LEBs left by a test too.
static void free_rw_state(struct ubifs_info *c)
{
	struct ubifs_bud *bud, *nb;
	// Postorder visits children before their parent, so each bud can be freed without rebalancing
	// the tree; the root is reset afterwards because its nodes are gone.
	rbtree_postorder_for_each_entry_safe(bud, nb, &c->buds, rb)
		kfree(bud);
	c->buds = RB_ROOT;
	list_for_each_entry_safe(bud, nb, &c->old_buds, list)
		kfree(bud);
	ubifs_destroy_idx_gc(c);
	struct ubifs_orphan *o, *no;
	list_for_each_entry_safe(o, no, &c->orph_list, list)
		kfree(o);
	vfree(c->orph_buf);
	kfree(c->mst_node);
}

ubifs_volume::ubifs_volume(enum flash_mtd::kind kind, u64 size, u32 erasesize, const char *image)
	: flash(std::make_unique<flash_mtd>(kind, size, erasesize, "ubifs0"))
{
	if (image) {
		std::vector<u8> img = ubifs_fixture_file(image);
		EXPECT_FALSE(img.empty()) << image;
		EXPECT_LE(img.size(), flash->contents().size());
		// EXPECT_LE reports an oversized image but does not stop the constructor, so this test is
		// what keeps the copy inside the flash. A shorter image leaves the rest of the flash as
		// the model created it.
		if (img.size() <= flash->contents().size())
			memcpy(flash->contents().data(), img.data(), img.size());
	}
}

ubifs_volume::~ubifs_volume()
{
	// Runs while the record is still whole, since it walks lists and trees inside c, which is
	// freed last.
	if (c && rw)
		free_rw_state(c);
	if (c) {
		if (c->zroot.znode) {
			// The count of freed znodes is taken off both the mount's counter and the global one;
			// the global one outlives this volume and would otherwise carry over into the next
			// test.
			long freed = ubifs_tnc_free_subtree(c, c->zroot.znode);
			atomic_long_sub(freed, &c->clean_zn_cnt);
			atomic_long_sub(freed, &ubifs_clean_zn_cnt);
		}
		for (int i = 0; i < c->jhead_cnt; i++) {
			// The timer is cancelled before its buffer is freed, because a running callback could
			// still use the write buffer.
			hrtimer_cancel(&c->jheads[i].wbuf.timer);
			kfree(c->jheads[i].wbuf.buf);
			kfree(c->jheads[i].wbuf.inodes);
		}
		kfree(c->jheads);
		old_idx_free_all(c);
		kfree(c->bottom_up_buf);
		kfree(c->cbuf);
		kfree(c->ileb_buf);
		kfree(c->ilebs);
		kfree(c->gap_lebs);
		ubifs_lpt_free(c, 0);
		// What a read-only recovery left waiting.
		ubifs_free_recovery_state(c);
		kfree(c->stats);
		ubifs_debugging_exit(c);
		kfree(c);
	}
	if (desc)
		ubi_close_volume(desc);
	// Still -1 unless attaching gave a device number, so a failed attach detaches nothing. The
	// volume is closed first, as it belongs to this device.
	if (ubi_num >= 0) {
		mutex_lock(&ubi_devices_mutex);
		EXPECT_EQ(ubi_detach_mtd_dev(ubi_num, 1), 0);
		mutex_unlock(&ubi_devices_mutex);
	}
}

int ubifs_volume::attach()
{
	struct mtd_info *mtd = flash->mtd();

	// Looks the device up by number and takes a reference. It is dropped below if attaching fails;
	// on success it stays with the attached device.
	if (get_mtd_device(nullptr, mtd->index) != mtd)
		return -ENODEV;
	mutex_lock(&ubi_devices_mutex);
	int n = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0, true);
	mutex_unlock(&ubi_devices_mutex);
	if (n < 0) {
		put_mtd_device(mtd);
		return n;
	}
	// Recorded before the flush and the open, so that the destructor still detaches the device
	// when one of them fails.
	ubi_num = n;
	// The erasures attaching queued are done before a test counts operations.
	struct ubi_device *ubi = ubi_get_device(n);
	int err = ubi_wl_flush(ubi, UBI_UNKNOWN, UBI_UNKNOWN);
	ubi_put_device(ubi);
	if (err)
		return err;
	desc = ubi_open_volume(n, 0, UBI_READWRITE);
	if (IS_ERR(desc)) {
		int err = (int)PTR_ERR(desc);
		// An error pointer is not null, and the destructor would try to close it.
		desc = nullptr;
		return err;
	}
	return 0;
}

void ubifs_volume::init_info(int min_io, int max_write)
{
	// Zeroed memory, so fields not set here start as 0 or null, which the destructor's frees rely
	// on. Needs desc from a successful attach.
	c = (struct ubifs_info *)kzalloc(sizeof(*c), GFP_KERNEL);
	ASSERT_NE(c, nullptr);
	c->ubi = desc;
	ubi_get_volume_info(desc, &c->vi);
	ASSERT_EQ(ubi_get_device_info(c->vi.ubi_num, &c->di), 0);
	spin_lock_init(&c->cnt_lock);
	spin_lock_init(&c->cs_lock);
	spin_lock_init(&c->buds_lock);
	mutex_init(&c->tnc_mutex);
	c->buds = RB_ROOT;
	INIT_LIST_HEAD(&c->old_buds);
	INIT_LIST_HEAD(&c->unclean_leb_list);
	c->size_tree = RB_ROOT;
	INIT_LIST_HEAD(&c->idx_gc);
	c->orph_tree = RB_ROOT;
	INIT_LIST_HEAD(&c->orph_list);
	INIT_LIST_HEAD(&c->orph_new);
	spin_lock_init(&c->orphan_lock);
	c->leb_cnt = c->vi.size;
	c->leb_size = c->vi.usable_leb_size;
	c->leb_start = c->di.leb_start;
	// Units below 8 are raised to 8: a flash with a minimum of 1 gives size 8 and shift 3. The
	// write size defaults to no less than this. The shifts describe the sizes exactly only for
	// powers of two, which passed values must therefore be.
	c->min_io_size = min_io ? min_io : max(c->di.min_io_size, 8);
	c->max_write_size = max_write ? max_write : max(c->di.max_write_size, c->min_io_size);
	c->min_io_shift = ilog2(c->min_io_size);
	c->max_write_shift = ilog2(c->max_write_size);
	c->key_len = UBIFS_SK_LEN;
	c->fanout = 8;
	c->key_fmt = UBIFS_SIMPLE_KEY_FMT;
	c->key_hash = key_r5_hash;
	c->assert_action = ASSACT_RO;
	c->no_chk_data_crc = 1;
	c->ihead_lnum = c->gc_lnum = -1;
	ubifs_init_node_ranges(c);
	c->stats = (struct ubifs_stats_info *)kzalloc(sizeof(*c->stats), GFP_KERNEL);
	ASSERT_EQ(ubifs_debugging_init(c), 0);

	c->jhead_cnt = 3;
	c->jheads = (struct ubifs_jhead *)kcalloc(c->jhead_cnt, sizeof(struct ubifs_jhead), GFP_KERNEL);
	for (int i = 0; i < c->jhead_cnt; i++) {
		ASSERT_EQ(ubifs_wbuf_init(c, &c->jheads[i].wbuf), 0);
		c->jheads[i].wbuf.jhead = i;
		INIT_LIST_HEAD(&c->jheads[i].buds_list);
	}
	c->jheads[GCHD].wbuf.no_timer = 1;
	// Sized once the LEB size is known; init_tnc and init_rw scan whole LEBs into it.
	sbuf.assign((size_t)c->leb_size, 0);
}

void ubifs_volume::read_superblock_geometry()
{
	std::vector<u8> sb = leb(UBIFS_SB_LNUM, 0, UBIFS_SB_NODE_SZ);
	ASSERT_EQ(sb.size(), (size_t)UBIFS_SB_NODE_SZ);
	const auto *sup = (const struct ubifs_sb_node *)sb.data();
	c->log_lebs = (int)le32_to_cpu(sup->log_lebs);
	c->lpt_lebs = (int)le32_to_cpu(sup->lpt_lebs);
	c->orph_lebs = (int)le32_to_cpu(sup->orph_lebs);
	c->fanout = (int)le32_to_cpu(sup->fanout);
	c->key_hash = sup->key_hash == UBIFS_KEY_HASH_TEST ? key_test_hash : key_r5_hash;
	// The areas lie back to back, each starting after the last LEB of the one before. If the log
	// starts at LEB 3 with 4 LEBs, and 2 LPT and 1 orphan LEBs follow, the LPT is 7 to 8, the
	// orphan area 9 and the main area starts at 10.
	c->lpt_first = UBIFS_LOG_LNUM + c->log_lebs;
	c->lpt_last = c->lpt_first + c->lpt_lebs - 1;
	c->orph_first = c->lpt_last + 1;
	c->orph_last = c->orph_first + c->orph_lebs - 1;
	c->main_first = c->orph_last + 1;
	// Run again because the fanout may now differ from the 8 that init_info had set.
	ubifs_init_node_ranges(c);
}

struct ubifs_mst_node ubifs_volume::read_lprops_geometry()
{
	struct ubifs_mst_node mst = {};
	read_superblock_geometry();
	// A failed ASSERT in read_superblock_geometry returns from that method alone, so the size is
	// tested again here. The zeroed node returned on failure has no valid magic, which
	// init_index_commit checks.
	std::vector<u8> sb = leb(UBIFS_SB_LNUM, 0, UBIFS_SB_NODE_SZ);
	if (sb.size() != (size_t)UBIFS_SB_NODE_SZ)
		return mst;
	const auto *sup = (const struct ubifs_sb_node *)sb.data();
	c->leb_cnt = (int)le32_to_cpu(sup->leb_cnt);
	c->max_leb_cnt = (int)le32_to_cpu(sup->max_leb_cnt);
	c->lsave_cnt = (int)le32_to_cpu(sup->lsave_cnt);
	c->big_lpt = !!(le32_to_cpu(sup->flags) & UBIFS_FLG_BIGLPT);
	c->main_lebs = c->leb_cnt - c->main_first;
	c->half_leb_size = c->leb_size / 2;
	// Rounded up to whole write units: 56 stays 56 with a unit of 8 and becomes 2048 with a unit
	// of 2048.
	c->dead_wm = ALIGN(56, c->min_io_size);
	c->dark_wm = ALIGN(UBIFS_MAX_NODE_SZ, c->min_io_size);
	c->min_idx_node_sz = ALIGN(ubifs_idx_node_sz(c, 1), 8);
	mutex_init(&c->lp_mutex);
	spin_lock_init(&c->space_lock);

	if (ubifs_read_node(c, &mst, UBIFS_MST_NODE, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM, 0))
		return {};
	c->lpt_lnum = (int)le32_to_cpu(mst.lpt_lnum);
	c->lpt_offs = (int)le32_to_cpu(mst.lpt_offs);
	c->nhead_lnum = (int)le32_to_cpu(mst.nhead_lnum);
	c->nhead_offs = (int)le32_to_cpu(mst.nhead_offs);
	c->ltab_lnum = (int)le32_to_cpu(mst.ltab_lnum);
	c->ltab_offs = (int)le32_to_cpu(mst.ltab_offs);
	c->lsave_lnum = (int)le32_to_cpu(mst.lsave_lnum);
	c->lsave_offs = (int)le32_to_cpu(mst.lsave_offs);
	c->lscan_lnum = (int)le32_to_cpu(mst.lscan_lnum);
	c->lst.empty_lebs = (int)le32_to_cpu(mst.empty_lebs);
	c->lst.idx_lebs = (int)le32_to_cpu(mst.idx_lebs);
	c->lst.total_free = (long long)le64_to_cpu(mst.total_free);
	c->lst.total_dirty = (long long)le64_to_cpu(mst.total_dirty);
	c->lst.total_used = (long long)le64_to_cpu(mst.total_used);
	c->lst.total_dead = (long long)le64_to_cpu(mst.total_dead);
	c->lst.total_dark = (long long)le64_to_cpu(mst.total_dark);
	return mst;
}

void ubifs_volume::init_tnc()
{
	// Both sizes depend on the fanout, so the superblock geometry must have been read before.
	c->max_znode_sz = (int)(sizeof(struct znode) + sizeof(struct zbranch) * (size_t)c->fanout);
	c->max_idx_node_sz = ubifs_idx_node_sz(c, c->fanout);
	std::vector<u8> sb = leb(UBIFS_SB_LNUM, 0, UBIFS_SB_NODE_SZ);
	ASSERT_EQ(sb.size(), (size_t)UBIFS_SB_NODE_SZ);
	c->double_hash = !!(le32_to_cpu(((const struct ubifs_sb_node *)sb.data())->flags) & UBIFS_FLG_DOUBLE_HASH);

	// The master LEB holds a run of master nodes; the last valid one counts.
	struct ubifs_scan_leb *sleb = ubifs_scan(c, UBIFS_MST_LNUM, 0, sbuf.data(), 1);
	ASSERT_FALSE(IS_ERR(sleb));
	const struct ubifs_mst_node *mst = nullptr;
	struct ubifs_scan_node *snod;
	list_for_each_entry(snod, &sleb->nodes, list)
		mst = (const struct ubifs_mst_node *)snod->node;
	ASSERT_NE(mst, nullptr);
	// The node lies in sbuf, so its fields are copied out before another scan reuses the buffer.
	c->zroot.lnum = (int)le32_to_cpu(mst->root_lnum);
	c->zroot.offs = (int)le32_to_cpu(mst->root_offs);
	c->zroot.len = (int)le32_to_cpu(mst->root_len);
	c->zroot.znode = nullptr;
	index_size = le64_to_cpu(mst->index_size);
	ubifs_scan_destroy(sleb);
}

void ubifs_volume::init_index_commit(int leb_cnt)
{
	struct ubifs_mst_node mst = read_lprops_geometry();
	ASSERT_EQ(le32_to_cpu(mst.ch.magic), (u32)UBIFS_NODE_MAGIC);
	// The new size must be in place before the LPT geometry is computed from it. With main_first
	// 10, growing to 100 LEBs gives 90 main LEBs.
	if (leb_cnt) {
		c->leb_cnt = leb_cnt;
		c->main_lebs = leb_cnt - c->main_first;
	}
	ASSERT_EQ(ubifs_calc_lpt_geom(c), 0);
	ASSERT_EQ(ubifs_lpt_init(c, 1, 1), 0);
	init_tnc();
	c->ihead_lnum = (int)le32_to_cpu(mst.ihead_lnum);
	c->ihead_offs = (int)le32_to_cpu(mst.ihead_offs);
	// Uses max_idx_node_sz, which init_tnc has just set; the minimum index LEB count below needs
	// this value and the old index size.
	c->idx_leb_size = c->leb_size - c->max_idx_node_sz;
	c->calc_idx_sz = (long long)index_size;
	c->bi.old_idx_sz = index_size;
	c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
	c->cbuf = kmalloc((size_t)ALIGN(c->max_idx_node_sz, c->min_io_size) * 2, GFP_KERNEL);
	c->ileb_buf = kmalloc((size_t)c->leb_size, GFP_KERNEL);
	c->bottom_up_buf = (int *)kmalloc_array(BOTTOM_UP_HEIGHT, sizeof(int), GFP_KERNEL);
	mutex_init(&c->umount_mutex);
	INIT_LIST_HEAD(&c->infos_list);
}

void ubifs_volume::init_rw()
{
	c->mst_node_alsz = ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size);
	// Borrowed from the vector, which must not be resized while c uses it; the destructor does not
	// kfree it.
	c->sbuf = sbuf.data();
	ASSERT_EQ(ubifs_read_master(c), 0);
	// Set as soon as the master node is held, so its memory and the later lists are released even
	// if an ASSERT below ends the set-up early.
	rw = true;

	c->log_last = UBIFS_LOG_LNUM + c->log_lebs - 1;
	c->log_bytes = (long long)c->log_lebs * c->leb_size;
	c->ref_node_alsz = ALIGN(UBIFS_REF_NODE_SZ, c->min_io_size);
	c->min_log_bytes = c->leb_size;
	// Limits of 1 TiB keep the amount of bud data from calling for a commit by itself on a smaller
	// volume.
	c->max_bud_bytes = c->bg_bud_bytes = 1LL << 40;
	mutex_init(&c->log_mutex);
	INIT_LIST_HEAD(&c->old_buds);
	c->ltail_lnum = c->lhead_lnum;
	struct ubifs_scan_leb *sleb = ubifs_scan(c, c->lhead_lnum, 0, c->sbuf, 1);
	ASSERT_FALSE(IS_ERR(sleb));
	// New log nodes must start on a fresh write unit: an end at 576 with units of 2048 gives 2048.
	c->lhead_offs = ALIGN(sleb->endpt, c->min_io_size);
	ubifs_scan_destroy(sleb);

	ASSERT_EQ(ubifs_change_one_lp(c, c->gc_lnum, c->leb_size, 0, LPROPS_TAKEN, 0, 0), 0);
	c->cmt_state = COMMIT_RESTING;
	init_rwsem(&c->commit_sem);
	init_waitqueue_head(&c->cmt_wq);
	snprintf(c->bgt_name, sizeof(c->bgt_name), BGT_NAME_PATTERN, c->vi.ubi_num, c->vi.vol_id);
	ASSERT_EQ(ubifs_orphan_mount(c, 0, 0), 0);
}

std::vector<u8> ubifs_volume::leb(int lnum, int offs, int len)
{
	struct ubi_volume_info vi;
	// Asks the descriptor rather than c, so this works before init_info.
	ubi_get_volume_info(desc, &vi);
	if (len < 0)
		len = vi.usable_leb_size - offs;
	std::vector<u8> out((size_t)len);
	int err = ubi_leb_read(desc, lnum, (char *)out.data(), offs, len, 0);
	// UBI reports -EBADMSG for data with an integrity error but still fills the buffer, so those
	// bytes are kept. Other errors give an empty vector, which callers detect by its size.
	if (err && err != -EBADMSG)
		out.clear();
	return out;
}
