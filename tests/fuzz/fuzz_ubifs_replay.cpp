// Arbitrary journals through ubifs_replay_journal on the empty NOR file
// system: the input is a 16-bit little-endian word, whose low 15 bits give
// the length of the log nodes that follow (appended after the commit-start
// node in the log tail) and whose top bit asks for a replay after an
// unclean stop; the rest are the nodes of bud LEB 58 from offset 0. Each
// node's header is sealed (magic, length within what is left, CRC) so that
// the fields, not the CRC, vary; after an unclean stop the bud's last node
// keeps the CRC it came with, as a cut write would. The LEBs are padded to
// 8 bytes. Between inputs the index, the LEB properties, the recovery's
// size records and the mount fields are put back as mount leaves them.
//
// Invariants: the answer is 0, -EINVAL (a refused log or bud node) or
// -EUCLEAN (a node the scan cannot read); the replay lists are empty and
// the replaying flag clear afterwards; after success every bud is taken
// with its free and dirty space inside the LEB, every head stands inside
// its bud LEB, the highest sequence number is below the watermark and the
// index passes its check.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "fs/ubifs/jnl_builder.h"

#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include "../../fs/ubifs/debug.h"

using namespace ubifstest;

namespace {

constexpr int bud_lnum = 58;

struct ubifs_volume *volume;
// The mount fields replay changes, as mount left them.
struct {
	struct zbranch zroot;
	struct ubifs_lp_stats lst;
	unsigned long long max_sqnum;
	unsigned long highest_inum;
	int lhead_lnum, lhead_offs, ltail_lnum;
	long long calc_idx_sz;
} saved;
std::vector<u8> cs_node;

// Seals the nodes of area in place, one after the other, 8-byte aligned;
// with keep_last the last one keeps its CRC.
void seal_nodes(struct ubifs_info *c, std::vector<u8> &area, bool keep_last = false)
{
	size_t pos = 0;

	while (pos + UBIFS_CH_SZ <= area.size()) {
		auto *ch = (struct ubifs_ch *)(area.data() + pos);
		size_t len = le32_to_cpu(ch->len);
		len = std::max<size_t>(len, UBIFS_CH_SZ);
		len = std::min(len, area.size() - pos);
		ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
		ch->len = cpu_to_le32((u32)len);
		bool last = pos + ALIGN(len, 8) + UBIFS_CH_SZ > area.size();
		if (!(keep_last && last))
			ubifs_crc_node(c, ch, (int)len);
		pos += ALIGN(len, 8);
	}
}

void put_leb(int lnum, std::vector<u8> &bytes)
{
	bytes.resize(ALIGN(bytes.size(), 8), 0xFF);
	if (bytes.empty())
		fuzz_check(ubi_leb_unmap(volume->desc, lnum) == 0);
	else
		fuzz_check(ubi_leb_change(volume->desc, lnum, bytes.data(), (int)bytes.size()) == 0);
}

// The mount state before replay, again.
void restore(struct ubifs_info *c)
{
	// An assertion a journal failed switched to read-only.
	c->ro_error = 0;
	c->no_chk_data_crc = 1;
	free_buds(c);
	ubifs_destroy_size_tree(c);
	mutex_lock(&c->tnc_mutex);
	ubifs_tnc_free_all(c);
	mutex_unlock(&c->tnc_mutex);
	old_idx_free_all(c);
	c->zroot = saved.zroot;
	ubifs_lpt_free(c, 0);
	int err = ubifs_lpt_init(c, 1, 1);
	fuzz_check(err == 0, "properties tree %d", err);
	c->lst = saved.lst;
	c->max_sqnum = saved.max_sqnum;
	c->highest_inum = saved.highest_inum;
	c->lhead_lnum = saved.lhead_lnum;
	c->lhead_offs = saved.lhead_offs;
	c->ltail_lnum = saved.ltail_lnum;
	c->calc_idx_sz = saved.calc_idx_sz;
	c->bi.uncommitted_idx = 0;
	for (int i = 0; i < c->jhead_cnt; i++) {
		c->jheads[i].wbuf.lnum = -1;
		c->jheads[i].wbuf.offs = 0;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ubifs_fixture_boot();
	volume = new ubifs_volume(flash_mtd::NOR, 64 * 0x10000, 0x10000, UBIFS_IMAGE_EMPTY);
	if (volume->attach())
		abort();
	volume->init_info();
	volume->init_index_commit(volume->c->vi.size);
	struct ubifs_info *c = volume->c;
	if (replay_ready(*volume) || bud_lnum >= c->leb_cnt - 1)
		abort();
	cs_node = volume->leb(c->lhead_lnum, 0, UBIFS_CS_NODE_SZ);
	if (cs_node.size() != (size_t)UBIFS_CS_NODE_SZ)
		abort();
	saved = {c->zroot, c->lst, c->max_sqnum, c->highest_inum, c->lhead_lnum, c->lhead_offs, c->ltail_lnum,
		 c->calc_idx_sz};
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct ubifs_info *c = volume->c;
	volume->flash->ram.calls.clear();
	if (size < 2)
		return 0;
	size_t room = (size_t)c->leb_size - UBIFS_CS_NODE_SZ;
	bool unclean = data[1] & 0x80;
	size_t log_len = std::min<size_t>(data[0] | (size_t)(data[1] & 0x7F) << 8, size - 2);
	log_len = std::min(log_len, room);
	std::vector<u8> log(data + 2, data + 2 + log_len);
	std::vector<u8> bud(data + 2 + log_len, data + std::min(size, 2 + log_len + (size_t)c->leb_size));
	seal_nodes(c, log);
	seal_nodes(c, bud, unclean);
	log.insert(log.begin(), cs_node.begin(), cs_node.end());
	put_leb(saved.lhead_lnum, log);
	put_leb(bud_lnum, bud);

	restore(c);
	c->need_recovery = unclean;
	int err = ubifs_replay_journal(c);
	fuzz_check(err == 0 || err == -EINVAL || err == -EUCLEAN, "replay %d", err);
	fuzz_check(!c->replaying && list_empty(&c->replay_list) && list_empty(&c->replay_buds));
	if (err)
		return 0;
	fuzz_check(c->max_sqnum < SQNUM_WATERMARK);
	struct ubifs_bud *b, *n;
	rbtree_postorder_for_each_entry_safe(b, n, &c->buds, rb) {
		struct ubifs_lprops lp;
		fuzz_check(ubifs_read_one_lp(c, b->lnum, &lp) == 0);
		fuzz_check(lp.flags & LPROPS_TAKEN, "bud %d", b->lnum);
		fuzz_check(lp.free >= 0 && lp.dirty >= 0 && lp.free + lp.dirty <= c->leb_size, "bud %d: %d %d", b->lnum,
			   lp.free, lp.dirty);
	}
	for (int i = 0; i < c->jhead_cnt; i++) {
		struct ubifs_wbuf *wbuf = &c->jheads[i].wbuf;
		if (list_empty(&c->jheads[i].buds_list))
			continue;
		fuzz_check(ubifs_search_bud(c, wbuf->lnum) && wbuf->offs <= c->leb_size, "head %d", i);
	}
	if (!c->ro_error) {
		mutex_lock(&c->tnc_mutex);
		c->dbg->chk_index = 1;
		int verr = dbg_verify_tnc(c, 0);
		c->dbg->chk_index = 0;
		mutex_unlock(&c->tnc_mutex);
		fuzz_check(verr == 0, "index check %d", verr);
	}
	return 0;
}
