// Checking and dumping any bytes as a flash file system node: the check
// the scanner and the node readers run (here over a LEB of 65408 bytes
// holding the input, the rest erased), then the dump of the input alone.
//
// Input: a flags byte (bits 0-3: the index fanout minus 3; bit 4: the
// check is quiet; bit 5: data CRCs may be skipped), then the node.
//
// Invariants: the check answers 0, -EUCLEAN or -EINVAL; a node it passes
// has the magic, a known type and a length inside the LEB and inside its
// type's bounds, and its CRC is right unless it is a data node whose CRC
// was allowed to be skipped; -EUCLEAN comes with a magic or CRC count.
// The dump reads nothing past the input (the sanitizer watches).
#include "fuzz.h"

#include <zelvo/crc32.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include "../../fs/ubifs/key.h"
#include "../../fs/ubifs/misc.h"

namespace {

constexpr int kLeb = 65408;

struct ubifs_info *instance()
{
	static struct ubifs_info *c;
	if (!c) {
		c = (struct ubifs_info *)kzalloc(sizeof(*c), GFP_KERNEL);
		c->leb_cnt = 16;
		c->leb_size = kLeb;
		c->min_io_size = 8;
		c->max_write_size = 64;
		c->key_len = UBIFS_SK_LEN;
		c->key_hash = key_r5_hash;
		c->assert_action = ASSACT_REPORT;
		spin_lock_init(&c->cnt_lock);
		c->stats = (struct ubifs_stats_info *)kzalloc(sizeof(*c->stats), GFP_KERNEL);
	}
	return c;
}

} // namespace

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	struct ubifs_info *c = instance();
	const u8 flags = data[0];
	data++;
	size--;
	c->fanout = 3 + (flags & 15);
	c->no_chk_data_crc = !!(flags & 32);
	ubifs_init_node_ranges(c);

	std::vector<u8> leb(kLeb, 0xFF);
	memcpy(leb.data(), data, std::min<size_t>(size, kLeb));
	struct ubifs_stats_info before = *c->stats;
	int err = ubifs_check_node(c, leb.data(), (int)std::min<size_t>(size, kLeb), 0, 0, flags & 16, 0);
	fuzz_check(err == 0 || err == -EUCLEAN || err == -EINVAL, "check %d", err);
	const auto *ch = (const struct ubifs_ch *)leb.data();
	if (!err) {
		int type = ch->node_type, len = (int)le32_to_cpu(ch->len);
		fuzz_check(le32_to_cpu(ch->magic) == UBIFS_NODE_MAGIC && type < UBIFS_NODE_TYPES_CNT);
		fuzz_check(len >= UBIFS_CH_SZ && len <= kLeb, "len %d", len);
		const struct ubifs_node_range &r = c->ranges[type];
		fuzz_check(r.max_len ? (len >= r.min_len && len <= r.max_len) : len == r.len, "type %d len %d", type, len);
		if (type != UBIFS_DATA_NODE || !c->no_chk_data_crc)
			fuzz_check(crc32_le(0xFFFFFFFF, leb.data() + 8, len - 8) == le32_to_cpu(ch->crc), "CRC passed wrong");
	} else if (err == -EUCLEAN) {
		fuzz_check(c->stats->magic_errors + c->stats->crc_errors == before.magic_errors + before.crc_errors + 1);
	}

	std::unique_ptr<u8[]> copy(new u8[size ? size : 1]);
	memcpy(copy.get(), data, size);
	ubifs_dump_node(c, copy.get(), (int)size);
	return 0;
}
