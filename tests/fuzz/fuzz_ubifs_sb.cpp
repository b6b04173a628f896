// An arbitrary superblock node through ubifs_read_superblock: the input
// is the 4096-byte node, sealed (magic, superblock type, its length, its
// CRC) and written to LEB 0 of a NOR volume holding the build's image;
// every other LEB stays as mkfs.ubifs made it.
//
// Invariants: the answer is 0, -EINVAL or -EROFS; an accepted superblock
// gives an area layout in order inside the volume (log, LPT, orphans and
// at least 9 main LEBs), three journal heads, a fanout whose index node
// fits a LEB, a journal of 3 LEBs up to the main area, and the mount's
// I/O unit and LEB size.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/ubifs_fixture.h"

#include <zelvo/crc32.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include "../../fs/ubifs/key.h"
#include "../../fs/ubifs/misc.h"

namespace {

struct ubifs_volume *volume;
struct ubi_volume_info vi;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ubifs_fixture_boot();
	volume = new ubifs_volume(flash_mtd::NOR, 24 * 0x10000, 0x10000, UBIFS_IMAGE_NOR);
	if (volume->attach())
		abort();
	volume->init_info();
	vi = volume->c->vi;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct ubifs_info *c = volume->c;
	// The model's record of calls would grow with every input.
	volume->flash->ram.calls.clear();
	if (size < (size_t)UBIFS_CH_SZ)
		return 0;
	std::vector<u8> node(UBIFS_SB_NODE_SZ, 0);
	memcpy(node.data(), data, min(size, node.size()));
	auto *ch = (struct ubifs_ch *)node.data();
	ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
	ch->node_type = UBIFS_SB_NODE;
	ch->group_type = 0;
	ch->len = cpu_to_le32(UBIFS_SB_NODE_SZ);
	ch->crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, node.data() + 8, UBIFS_SB_NODE_SZ - 8));
	fuzz_check(ubi_leb_change(volume->desc, UBIFS_SB_LNUM, node.data(), (int)node.size()) == 0);

	// Each input mounts afresh: early constants, then the superblock.
	c->vi = vi;
	c->ro_mount = data[0] & 1;
	c->ro_media = 0;
	c->rw_incompat = 0;
	c->superblock_need_write = 0;
	c->probing = 1;
	c->fanout = 0;
	fuzz_check(init_constants_early(c) == 0);
	int err = ubifs_read_superblock(c);
	kfree(c->sup_node);
	c->sup_node = nullptr;
	fuzz_check(err == 0 || err == -EINVAL || err == -EROFS, "read %d", err);
	if (err)
		return 0;
	fuzz_check(c->lpt_first == UBIFS_LOG_LNUM + c->log_lebs && c->log_lebs >= 2 && c->lpt_lebs >= 2 &&
		   c->orph_lebs >= 1 && c->main_lebs >= 9 && c->main_first + c->main_lebs == c->leb_cnt);
	fuzz_check(c->leb_cnt <= c->vi.size && c->leb_cnt <= c->max_leb_cnt, "leb_cnt %d", c->leb_cnt);
	fuzz_check(c->jhead_cnt == 3 && c->fanout >= 3 && ubifs_idx_node_sz(c, c->fanout) <= c->leb_size);
	fuzz_check(c->max_bud_bytes >= 3LL * c->leb_size && c->max_bud_bytes <= (long long)c->main_lebs * c->leb_size);
	fuzz_check(c->key_hash && c->time_gran >= 1 && c->time_gran <= 1000000000);
	fuzz_check(!c->rw_incompat || c->ro_mount);
	return 0;
}
