/*
 * The chip's self-description: its SFDP space is read with opcode 0x5a
 * and the tables this layer understands become the chip's parameters.
 * Every field there is little-endian; optional tables that do not parse
 * only warn, the basic table must parse.
 */
#include <zelvo/mtd/spi-nor.h>
#include <zelvo/device.h>
#include <zelvo/slab.h>
#include <zelvo/byteorder.h>
#include <zelvo/unaligned.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/minmax.h>

// Turns the tables stored in the chip into fields of nor->params and nor->flags.
// spi_nor_parse_sfdp drives the work: it checks the header, keeps a raw copy of the space, parses
// the best basic table and then walks the other headers in chip order. The basic table must come
// first, since it wipes and rebuilds the erase map that the sector map and 4-byte parsers narrow.
// Vendor and part hooks run after the basic table and again at the end. Reads borrow the nor read
// settings and put them back.
#define SFDP_BFPT_ID 0xff00
#define SFDP_SMPT_ID 0xff81
#define SFDP_4BAIT_ID 0xff84
#define SFDP_PROFILE1_ID 0xff05
#define SFDP_SCCR_ID 0xff87
#define SFDP_SCCR_MC_ID 0xff88

#define BFPT_WORDS_JESD216 9
#define BFPT_WORDS_JESD216B 16
#define BFPT_WORDS_MAX 20

// The first 16 bytes as they lie on the chip. nph counts only the headers after the embedded one,
// so nph = 2 means two more starting at offset 16.
struct sfdp_header {
	u8 signature[4];
	u8 minor;
	u8 major;
	u8 nph;
	u8 unused;
	struct sfdp_parameter_header bfpt_header;
};
static_assert(sizeof(struct sfdp_header) == 16);

static u16 sfdp_param_id(const struct sfdp_parameter_header *h) { return (u16)(h->id_msb << 8 | h->id_lsb); }

static u32 sfdp_param_ptr(const struct sfdp_parameter_header *h)
{
	return h->parameter_table_pointer[0] | h->parameter_table_pointer[1] << 8 | h->parameter_table_pointer[2] << 16;
}

/* Word w (numbered from 1) of a table converted to CPU order. */
#define W(t, w) ((t)[(w) - 1])

// Repeats until len bytes have arrived, because one read may return fewer. buf is handed to the
// read path as it is, so stack buffers go through the bounced variant. After an error buf may be
// partly filled.
int spi_nor_sfdp_read(struct spi_nor *nor, u32 addr, size_t len, void *buf)
{
	u8 addr_width = nor->addr_width, read_op = nor->read_op, read_dummy = nor->read_dummy;
	u8 *p = (u8 *)buf;
	int ret = 0;

	// The data read works from these nor fields, so they are swapped here and restored after
	// success and failure alike; left in place they would spoil later array reads.
	nor->addr_width = 3;
	nor->read_op = SPINOR_OP_RDSFDP;
	nor->read_dummy = 8;
	while (len) {
		ssize_t n = spi_nor_read_data(nor, addr, len, p);

		if (n < 0) {
			ret = (int)n;
			break;
		}
		// Zero progress would loop for ever and more than asked would wrap len, so both become
		// -EIO.
		if (n == 0 || (size_t)n > len) {
			ret = -EIO;
			break;
		}
		p += n;
		addr += (u32)n;
		len -= (size_t)n;
	}
	nor->addr_width = addr_width;
	nor->read_op = read_op;
	nor->read_dummy = read_dummy;
	return ret;
}

// Reads into heap memory first, so buf may be on the stack. buf is written only on full success.
int spi_nor_sfdp_read_bounced(struct spi_nor *nor, u32 addr, size_t len, void *buf)
{
	void *tmp = kmalloc(len, GFP_KERNEL);
	int ret;

	if (!tmp)
		return -ENOMEM;
	ret = spi_nor_sfdp_read(nor, addr, len, tmp);
	if (!ret)
		memcpy(buf, tmp, len);
	kfree(tmp);
	return ret;
}

// Returns 0 for a match, so the result is an error code and not a truth value.
int spi_nor_sfdp_signature_ok(struct spi_nor *nor)
{
	u8 sig[4];
	int ret = spi_nor_sfdp_read_bounced(nor, 0, sizeof(sig), sig);

	if (ret)
		return ret;
	return get_unaligned_le32(sig) == SFDP_SIGNATURE ? 0 : -EINVAL;
}

/* Reads a table of len words into a zeroed heap buffer of at least min_words, in CPU order. */
static u32 *sfdp_read_table(struct spi_nor *nor, const struct sfdp_parameter_header *h, u32 min_words, int *err)
{
	// Only h->length words are read; the padding lets a parser index a word that a short table
	// lacks and find 0. The caller must kfree the result.
	u32 words = max_t(u32, h->length, min_words);
	u32 *t = (u32 *)kcalloc(words ? words : 1, sizeof(u32), GFP_KERNEL);

	if (!t) {
		*err = -ENOMEM;
		return nullptr;
	}
	*err = spi_nor_sfdp_read_bounced(nor, sfdp_param_ptr(h), (size_t)h->length * 4, t);
	if (*err) {
		kfree(t);
		return nullptr;
	}
	for (u32 i = 0; i < h->length; i++)
		t[i] = le32_to_cpu(t[i]);
	return t;
}

/* ---- erase types ---- */

void spi_nor_sort_erase_types(struct spi_nor_erase_map *map)
{
	// Insertion sort: stable, so equal sizes keep their table order.
	for (int i = 1; i < SNOR_ERASE_TYPE_MAX; i++) {
		// Unused slots have size 0 and so move to the front: 4K, 64K, 0, 0 becomes 0, 0, 4K, 64K.
		// idx travels along and still names the slot's place in the table.
		struct spi_nor_erase_type t = map->erase_type[i];
		int j = i - 1;

		while (j >= 0 && map->erase_type[j].size > t.size) {
			map->erase_type[j + 1] = map->erase_type[j];
			j--;
		}
		map->erase_type[j + 1] = t;
	}
}

// Translates a mask of table numbers into one of sorted positions. With slots sorted to 0, 0, 4K,
// 64K and idx 2, 3, 0, 1, mask 0x3 becomes 0xc. Empty slots get no bit.
u8 spi_nor_sorted_erase_mask(const struct spi_nor_erase_map *map, u8 erase_mask)
{
	u8 sorted = 0;

	for (int j = 0; j < SNOR_ERASE_TYPE_MAX; j++)
		if (map->erase_type[j].size && (erase_mask & (1u << map->erase_type[j].idx)))
			sorted |= (u8)(1u << j);
	return sorted;
}

// The low bits of a region's offset hold its erase mask. The walk has no count and relies on
// SNOR_LAST_REGION being set. Run it once per map, as a second run would translate masks that are
// already sorted.
static void spi_nor_regions_sort_erase_mask(struct spi_nor_erase_map *map)
{
	struct spi_nor_erase_region *r = map->regions;

	for (;; r++) {
		u8 mask = spi_nor_sorted_erase_mask(map, (u8)(r->offset & SNOR_ERASE_TYPE_MASK));

		r->offset = (r->offset & ~SNOR_ERASE_TYPE_MASK) | mask;
		if (r->offset & SNOR_LAST_REGION)
			break;
	}
}

/* ---- the basic table ---- */

struct sfdp_bfpt_read {
	// A single bit: its position is also the index into params->reads.
	u32 hwcaps;
	u8 support_word, support_shift;
	u8 settings_word, settings_shift;
	u32 proto;
};

static constexpr struct sfdp_bfpt_read sfdp_bfpt_reads[] = {
	{SNOR_HWCAPS_READ_1_1_2, 1, 16, 4, 0, SNOR_PROTO_1_1_2},
	{SNOR_HWCAPS_READ_1_2_2, 1, 20, 4, 16, SNOR_PROTO_1_2_2},
	{SNOR_HWCAPS_READ_2_2_2, 5, 0, 6, 16, SNOR_PROTO_2_2_2},
	{SNOR_HWCAPS_READ_1_1_4, 1, 22, 3, 16, SNOR_PROTO_1_1_4},
	{SNOR_HWCAPS_READ_1_4_4, 1, 21, 3, 0, SNOR_PROTO_1_4_4},
	{SNOR_HWCAPS_READ_4_4_4, 5, 4, 7, 16, SNOR_PROTO_4_4_4},
};

// The vendor hook runs before the part hook, so a part can override it; a vendor error skips the
// part hook.
static int spi_nor_post_bfpt(struct spi_nor *nor, const struct sfdp_parameter_header *h, const u32 *bfpt)
{
	const struct spi_nor_part_hooks *vh = nor->manufacturer ? nor->manufacturer->hooks : nullptr;
	const struct spi_nor_part_hooks *ph = nor->part->hooks;
	int ret;

	if (vh && vh->post_bfpt) {
		ret = vh->post_bfpt(nor, h, bfpt);
		if (ret)
			return ret;
	}
	return ph && ph->post_bfpt ? ph->post_bfpt(nor, h, bfpt) : 0;
}

// Words past the end of a short table read as 0, since the buffer starts cleared. Successful exits
// go through spi_nor_post_bfpt, so hooks see whatever the table length allowed to be parsed.
static int spi_nor_parse_bfpt(struct spi_nor *nor, const struct sfdp_parameter_header *h)
{
	struct spi_nor_params *params = nor->params;
	struct spi_nor_erase_map *map = &params->erase_map;
	u32 bfpt[BFPT_WORDS_MAX] = {};
	u32 nwords, v;
	u8 erase_mask = 0;
	int ret;

	if (h->length < BFPT_WORDS_JESD216)
		return -EINVAL;
	nwords = min_t(u32, h->length, BFPT_WORDS_MAX);
	ret = spi_nor_sfdp_read_bounced(nor, sfdp_param_ptr(h), nwords * 4, bfpt);
	if (ret)
		return ret;
	for (u32 i = 0; i < BFPT_WORDS_MAX; i++)
		bfpt[i] = le32_to_cpu(bfpt[i]);

	// Value 1 is handled like 0, starting out with 3 address bytes; value 3 leaves both widths as
	// they were.
	switch ((W(bfpt, 1) >> 17) & 3) {
	case 0:
	case 1:
		params->addr_width = params->addr_mode_width = 3;
		break;
	case 2:
		params->addr_width = params->addr_mode_width = 4;
		break;
	default:
		break;
	}

	// Density in bits. With bit 31 clear the field is the bit count minus one: 0x0fffffff gives
	// 0x10000000 bits, or 32 MiB. With it set the rest is a power of two: 33 gives 2^33 bits, or 1
	// GiB.
	v = W(bfpt, 2);
	if (v & 0x80000000u) {
		u32 exp = v & 0x7fffffffu;

		if (exp > 63)
			return -EINVAL;
		params->size = (1ull << exp) >> 3;
	} else {
		params->size = ((u64)v + 1) >> 3;
	}

	for (const auto &r : sfdp_bfpt_reads) {
		int bit = __builtin_ctz(r.hwcaps);

		if (!(W(bfpt, r.support_word) & (1u << r.support_shift))) {
			params->hwcaps &= ~r.hwcaps;
			continue;
		}
		// Half-word 0xeb44 splits into opcode 0xeb, 2 mode clocks and 4 wait states.
		u16 half = (u16)(W(bfpt, r.settings_word) >> r.settings_shift);
		params->hwcaps |= r.hwcaps;
		spi_nor_set_read_settings(&params->reads[bit], (half >> 5) & 7, half & 0x1f, (u8)(half >> 8), r.proto);
	}

	memset(map, 0, sizeof(*map));
	for (int i = 0; i < SNOR_ERASE_TYPE_MAX; i++) {
		// Types 0 and 1 share word 8, types 2 and 3 word 9. Half-word 0x200c is opcode 0x20 with
		// 2^12 = 4096 bytes. Exponents of 32 and up give size 0 and stay out of the mask.
		u16 half = (u16)(W(bfpt, 8 + i / 2) >> (16 * (i % 2)));
		u8 n = half & 0xff;

		if (!n)
			continue;
		spi_nor_set_erase_type(&map->erase_type[i], n < 32 ? 1u << n : 0, (u8)(half >> 8));
		map->erase_type[i].idx = (u8)i;
		if (map->erase_type[i].size)
			erase_mask |= (u8)(1u << i);
	}
	// Unused slots need their number too: sorting moves them, and a left-over idx of 0 would make
	// them claim to be type 0.
	for (int i = 0; i < SNOR_ERASE_TYPE_MAX; i++)
		map->erase_type[i].idx = (u8)i;
	// The map is built with table-numbered masks, then the types are sorted, then the masks are
	// translated, as the translation needs the sorted array.
	spi_nor_init_uniform_erase_map(map, erase_mask, params->size);
	spi_nor_sort_erase_types(map);
	spi_nor_regions_sort_erase_mask(map);
	map->uniform_erase_type = map->uniform_region.offset & SNOR_ERASE_TYPE_MASK;

	if (h->length == BFPT_WORDS_JESD216)
		return spi_nor_post_bfpt(nor, h, bfpt);

	// The field is a power of two: 8 gives 256-byte pages.
	params->page_size = 1u << ((W(bfpt, 11) >> 4) & 0xf);

	switch ((W(bfpt, 15) >> 20) & 7) {
	case 0:
		params->quad_enable = nullptr;
		break;
	case 1:
	case 4:
		nor->flags |= SNOR_F_HAS_16BIT_SR | SNOR_F_NO_READ_CR;
		params->quad_enable = spi_nor_qe_sr2_bit1;
		break;
	case 2:
		nor->flags &= ~SNOR_F_HAS_16BIT_SR;
		params->quad_enable = spi_nor_qe_sr1_bit6;
		break;
	case 3:
		nor->flags &= ~SNOR_F_HAS_16BIT_SR;
		params->quad_enable = spi_nor_qe_sr2_bit7;
		break;
	case 5:
		nor->flags |= SNOR_F_HAS_16BIT_SR;
		params->quad_enable = spi_nor_qe_sr2_bit1;
		break;
	default:
		break;
	}

	// A method counts only if the chip can both enter and leave 4-byte mode with it; the first
	// match wins and no match keeps the earlier setter.
	v = W(bfpt, 16);
	if ((v & (1u << 27)) && (v & (1u << 17)))
		params->set_4byte_addr_mode = spi_nor_4byte_brwr;
	else if ((v & (1u << 25)) && (v & (1u << 15)))
		params->set_4byte_addr_mode = spi_nor_4byte_wren_en_ex;
	else if ((v & (1u << 24)) && (v & (1u << 14)))
		params->set_4byte_addr_mode = spi_nor_4byte_en_ex;
	if (v & (1u << 12))
		nor->flags |= SNOR_F_SOFT_RESET;

	if (h->length == BFPT_WORDS_JESD216B)
		return spi_nor_post_bfpt(nor, h, bfpt);

	// Code 3 fails the whole parse before the hooks run; code 2 is let through with cmd_ext
	// unchanged.
	switch ((W(bfpt, 18) >> 29) & 3) {
	case 0:
		nor->cmd_ext = SPI_NOR_EXT_REPEAT;
		break;
	case 1:
		nor->cmd_ext = SPI_NOR_EXT_INVERT;
		break;
	case 2:
		break;
	default:
		return -EOPNOTSUPP;
	}
	return spi_nor_post_bfpt(nor, h, bfpt);
}

/* ---- the sector map ---- */

#define SMPT_DESC_LAST 0x1u
#define SMPT_DESC_MAP 0x2u

static u8 smpt_addr_width(const struct spi_nor *nor, u32 word)
{
	switch ((word >> 22) & 3) {
	case 0:
		return 0;
	case 1:
		return 3;
	case 2:
		return 4;
	default:
		return nor->params->addr_mode_width;
	}
}

/*
 * The map descriptor the chip's detection commands select. The index is
 * as wide as the table, and every descriptor must lie inside it: a table
 * of only detection commands, or lengths that run past its end, end the
 * walk instead of wrapping round.
 */
static int spi_nor_smpt_select(struct spi_nor *nor, const u32 *smpt, u32 len, u32 *at)
{
	u8 addr_width = nor->addr_width, read_op = nor->read_op, read_dummy = nor->read_dummy;
	u8 *byte = (u8 *)kmalloc(1, GFP_KERNEL);
	u32 cfg_id = 0, i = 0;
	int ret = 0;

	if (!byte)
		return -ENOMEM;
	for (; i < len && !(smpt[i] & SMPT_DESC_MAP); i += 2) {
		u32 w = smpt[i];
		u8 dummy = (w >> 16) & 0xf;
		ssize_t n;

		if (i + 1 >= len) {
			ret = -EINVAL;
			goto out;
		}
		nor->addr_width = smpt_addr_width(nor, w);
		// 0xf stands for the dummy count in use before this walk, hence the saved copy and not the
		// field, which an earlier command may have changed.
		nor->read_dummy = dummy == 0xf ? read_dummy : dummy;
		nor->read_op = (u8)(w >> 8);
		n = spi_nor_read_data(nor, smpt[i + 1], 1, byte);
		if (n < 0) {
			ret = (int)n;
			goto out;
		}
		if (n != 1) {
			ret = -EIO;
			goto out;
		}
		// The first answer ends up as the highest bit: 1, 0, 1 give 5.
		cfg_id = cfg_id << 1 | ((*byte & (w >> 24)) ? 1 : 0);
	}
	for (;;) {
		if (i >= len) {
			ret = -EINVAL;
			break;
		}
		u32 w = smpt[i];
		u32 nregions = ((w >> 16) & 0xff) + 1;

		// nregions words follow the descriptor word, so i + nregions is its last index: at i = 4
		// with 3 regions, len must be at least 8.
		if (!(w & SMPT_DESC_MAP) || i + nregions >= len) {
			ret = -EINVAL;
			break;
		}
		if (((w >> 8) & 0xff) == (cfg_id & 0xff)) {
			*at = i;
			break;
		}
		if (w & SMPT_DESC_LAST) {
			ret = -EINVAL;
			break;
		}
		i += nregions + 1;
	}
out:
	nor->addr_width = addr_width;
	nor->read_op = read_op;
	nor->read_dummy = read_dummy;
	kfree(byte);
	return ret;
}

// Builds the region list from the descriptor that spi_nor_smpt_select checked to lie inside the
// table. The list is device-managed and copies what it needs, so the caller can free the table.
static int spi_nor_init_non_uniform_map(struct spi_nor *nor, const u32 *desc)
{
	struct spi_nor_erase_map *map = &nor->params->erase_map;
	u32 nregions = ((desc[0] >> 16) & 0xff) + 1;
	struct spi_nor_erase_region *regions;
	u8 and_mask = 0xf, or_mask = 0;
	u64 start = 0;

	regions = (struct spi_nor_erase_region *)devm_kcalloc(nor->dev, nregions, sizeof(*regions), GFP_KERNEL);
	if (!regions)
		return -ENOMEM;
	map->regions = regions;
	for (u32 r = 0; r < nregions; r++) {
		u32 w = desc[1 + r];
		// The upper 24 bits count 256-byte units minus one: 0x0000ff01 gives 0xff00 + 256 = 64 KiB
		// with erase type 0 allowed. Sizes are multiples of 256, so the low bits of offset are
		// free for the mask.
		u64 size = (u64)(w & ~0xffu) + 256;
		u8 mask = w & 0xf;

		regions[r].offset = start | mask;
		regions[r].size = size;
		for (const auto &t : map->erase_type) {
			if (t.size && (mask & (1u << t.idx)) && (size & t.size_mask)) {
				regions[r].offset |= SNOR_OVERLAID_REGION;
				break;
			}
		}
		start += size;
		and_mask &= mask;
		or_mask |= mask;
	}
	regions[nregions - 1].offset |= SNOR_LAST_REGION;

	u8 previous = map->uniform_erase_type;
	// Only types that every region allows can serve the whole chip: masks 0x3 and 0x2 leave 0x2,
	// which is then translated to sorted positions.
	map->uniform_erase_type = spi_nor_sorted_erase_mask(map, and_mask);
	if (!or_mask) {
		map->uniform_erase_type = previous;
		return -EINVAL;
	}
	for (auto &t : map->erase_type)
		if (!(or_mask & (1u << t.idx)))
			t.size = 0;
	spi_nor_regions_sort_erase_mask(map);
	return 0;
}

static int spi_nor_parse_smpt(struct spi_nor *nor, const struct sfdp_parameter_header *h)
{
	int ret;
	u32 *smpt = sfdp_read_table(nor, h, 0, &ret);
	u32 at = 0;

	if (!smpt)
		return ret;
	ret = spi_nor_smpt_select(nor, smpt, h->length, &at);
	if (!ret)
		ret = spi_nor_init_non_uniform_map(nor, &smpt[at]);
	kfree(smpt);
	return ret;
}

/* ---- 4-byte address instructions ---- */

struct sfdp_4bait {
	u32 hwcaps;
	u8 bit;
};

static constexpr struct sfdp_4bait sfdp_4bait_reads[] = {
	{SNOR_HWCAPS_READ, 0},	      {SNOR_HWCAPS_READ_FAST, 1},     {SNOR_HWCAPS_READ_1_1_2, 2},
	{SNOR_HWCAPS_READ_1_2_2, 3},  {SNOR_HWCAPS_READ_1_1_4, 4},    {SNOR_HWCAPS_READ_1_4_4, 5},
	{SNOR_HWCAPS_READ_1_1_1_DTR, 13}, {SNOR_HWCAPS_READ_1_2_2_DTR, 14}, {SNOR_HWCAPS_READ_1_4_4_DTR, 15},
};
static constexpr struct sfdp_4bait sfdp_4bait_programs[] = {
	{SNOR_HWCAPS_PP, 6},
	{SNOR_HWCAPS_PP_1_1_4, 7},
	{SNOR_HWCAPS_PP_1_4_4, 8},
};

// Commits nothing until reads, programs and erases each have a 4-byte form. A chip lacking one of
// them keeps its present opcodes and still returns 0, so no warning is logged.
static int spi_nor_parse_4bait(struct spi_nor *nor, const struct sfdp_parameter_header *h)
{
	struct spi_nor_params *params = nor->params;
	struct spi_nor_erase_map *map = &params->erase_map;
	u32 reads = 0, programs = 0, all = 0;
	u8 erase_mask = 0;
	int ret;

	if (h->major != 1 || h->length < 2)
		return -EINVAL;
	u32 *t = sfdp_read_table(nor, h, 2, &ret);
	if (!t)
		return ret;
	for (const auto &r : sfdp_4bait_reads) {
		all |= r.hwcaps;
		// A read must already be known, because its 4-byte opcode is converted from the existing
		// one; programs need no such check since their opcodes are set outright below.
		if ((params->hwcaps & r.hwcaps) && (t[0] & (1u << r.bit)))
			reads |= r.hwcaps;
	}
	for (const auto &p : sfdp_4bait_programs) {
		all |= p.hwcaps;
		if (t[0] & (1u << p.bit))
			programs |= p.hwcaps;
	}
	for (int i = 0; i < SNOR_ERASE_TYPE_MAX; i++)
		if (t[0] & (1u << (9 + i)))
			erase_mask |= (u8)(1u << i);
	erase_mask = spi_nor_sorted_erase_mask(map, erase_mask);
	if (!reads || !programs || !erase_mask)
		goto out;

	params->hwcaps = (params->hwcaps & ~all) | reads | programs;
	for (auto &r : params->reads)
		r.opcode = spi_nor_convert_3to4_read(r.opcode);
	if (programs & SNOR_HWCAPS_PP) {
		spi_nor_set_pp_settings(&params->page_programs[0], 0x12, SNOR_PROTO_1_1_1);
		spi_nor_set_pp_settings(&params->page_programs[7], 0x12, SNOR_PROTO_8_8_8_DTR);
	}
	if (programs & SNOR_HWCAPS_PP_1_1_4)
		spi_nor_set_pp_settings(&params->page_programs[1], 0x34, SNOR_PROTO_1_1_4);
	if (programs & SNOR_HWCAPS_PP_1_4_4)
		spi_nor_set_pp_settings(&params->page_programs[2], 0x3e, SNOR_PROTO_1_4_4);
	for (int j = 0; j < SNOR_ERASE_TYPE_MAX; j++) {
		struct spi_nor_erase_type *e = &map->erase_type[j];

		// Opcodes are stored by table number and not by sorted position, so idx picks the byte:
		// type 1 takes bits 8 to 15.
		if (erase_mask & (1u << j))
			e->opcode = (u8)(t[1] >> (8 * e->idx));
		else
			e->size = 0;
	}
	params->addr_width = 4;
	nor->flags |= SNOR_F_4B_OPCODES | SNOR_F_HAS_4BAIT;
out:
	kfree(t);
	return 0;
}

/* ---- xSPI profile 1.0 and the register maps ---- */

static int spi_nor_parse_profile1(struct spi_nor *nor, const struct sfdp_parameter_header *h)
{
	struct spi_nor_params *params = nor->params;
	int ret;
	u32 *t = sfdp_read_table(nor, h, 5, &ret);

	if (!t)
		return ret;
	u8 opcode = (u8)(W(t, 1) >> 8);
	params->rdsr_dummy = (W(t, 1) & (1u << 28)) ? 8 : 4;
	params->rdsr_addr_width = (W(t, 1) & (1u << 29)) ? 4 : 0;
	// The first nonzero field wins and an odd count is rounded up to even: 0, 7, 5, 3 gives 7 and
	// then 8.
	const u8 fields[4] = {(u8)((W(t, 4) >> 7) & 0x1f), (u8)((W(t, 5) >> 27) & 0x1f), (u8)((W(t, 5) >> 17) & 0x1f),
			      (u8)((W(t, 5) >> 7) & 0x1f)};
	u8 dummy = 0;
	for (u8 f : fields) {
		if (f) {
			dummy = f;
			break;
		}
	}
	dummy = (u8)((dummy + 1) & ~1u);
	params->hwcaps |= SNOR_HWCAPS_READ_8_8_8_DTR | SNOR_HWCAPS_PP_8_8_8_DTR;
	spi_nor_set_read_settings(&params->reads[15], 0, dummy, opcode, SNOR_PROTO_8_8_8_DTR);
	kfree(t);
	return 0;
}

static int spi_nor_parse_sccr(struct spi_nor *nor, const struct sfdp_parameter_header *h)
{
	struct spi_nor_params *params = nor->params;
	int ret;
	u32 *t = sfdp_read_table(nor, h, 1, &ret);

	if (!t)
		return ret;
	if (!params->vreg_offset) {
		params->vreg_offset = (u32 *)devm_kmalloc(nor->dev, sizeof(u32), GFP_KERNEL);
		if (!params->vreg_offset) {
			kfree(t);
			return -ENOMEM;
		}
	}
	params->vreg_offset[0] = W(t, 1);
	params->n_dice = 1;
	if (h->length >= 22 && (W(t, 22) & (1u << 31)))
		nor->flags |= SNOR_F_IO_MODE_EN_VOLATILE;
	kfree(t);
	return 0;
}

// Adds one register offset per further die after the entry for die 0. Each die takes two words: a
// 4-word table gives count 3, with offsets from t[0] and t[2].
static int spi_nor_parse_sccr_mc(struct spi_nor *nor, const struct sfdp_parameter_header *h)
{
	struct spi_nor_params *params = nor->params;
	u32 count = 1 + h->length / 2;
	bool had_first = params->vreg_offset;
	int ret;
	u32 *t = sfdp_read_table(nor, h, 0, &ret);

	if (!t)
		return ret;
	params->vreg_offset = (u32 *)devm_krealloc(nor->dev, params->vreg_offset, count * sizeof(u32), GFP_KERNEL);
	if (!params->vreg_offset) {
		kfree(t);
		return -ENOMEM;
	}
	// Without a plain register map there is no address for die 0.
	if (!had_first)
		params->vreg_offset[0] = 0;
	for (u32 i = 1; i < count; i++)
		params->vreg_offset[i] = t[2 * i - 2];
	params->n_dice = (u8)count;
	kfree(t);
	return 0;
}

/* ---- the whole space ---- */

static int spi_nor_post_sfdp(struct spi_nor *nor)
{
	const struct spi_nor_part_hooks *vh = nor->manufacturer ? nor->manufacturer->hooks : nullptr;
	const struct spi_nor_part_hooks *ph = nor->part->hooks;

	if (vh && vh->post_sfdp) {
		int ret = vh->post_sfdp(nor);
		if (ret)
			return ret;
	}
	return ph && ph->post_sfdp ? ph->post_sfdp(nor) : 0;
}

// Keeps the space as raw words in chip byte order for the life of the device. nor->sfdp is set
// only after a full read, so a failure leaves it untouched.
static int spi_nor_keep_sfdp(struct spi_nor *nor, u32 size)
{
	u32 kept = min_t(u32, size, SFDP_KEPT_MAX);
	struct sfdp *sfdp = (struct sfdp *)devm_kzalloc(nor->dev, sizeof(*sfdp), GFP_KERNEL);
	int ret;

	if (!sfdp)
		return -ENOMEM;
	sfdp->num_dwords = (kept + 3) / 4;
	sfdp->dwords = (u32 *)devm_kcalloc(nor->dev, sfdp->num_dwords ? sfdp->num_dwords : 1, sizeof(u32), GFP_KERNEL);
	if (!sfdp->dwords) {
		devm_kfree(nor->dev, sfdp);
		return -ENOMEM;
	}
	ret = spi_nor_sfdp_read(nor, 0, kept, sfdp->dwords);
	if (ret) {
		devm_kfree(nor->dev, sfdp->dwords);
		devm_kfree(nor->dev, sfdp);
		return ret;
	}
	nor->sfdp = sfdp;
	return 0;
}

int spi_nor_parse_sfdp(struct spi_nor *nor)
{
	struct sfdp_header header;
	struct sfdp_parameter_header *headers = nullptr;
	const struct sfdp_parameter_header *bfpt;
	u32 size;
	int ret;

	ret = spi_nor_sfdp_read_bounced(nor, 0, sizeof(header), &header);
	if (ret)
		return ret;
	if (get_unaligned_le32(header.signature) != SFDP_SIGNATURE || header.major != 1 ||
	    sfdp_param_id(&header.bfpt_header) != SFDP_BFPT_ID || header.bfpt_header.major != 1)
		return -EINVAL;

	// Running maximum of the table ends: offset 0x80 with 20 words ends at 128 + 80 = 208 bytes.
	size = sfdp_param_ptr(&header.bfpt_header) + 4u * header.bfpt_header.length;
	if (header.nph) {
		headers = (struct sfdp_parameter_header *)kmalloc_array(header.nph, sizeof(*headers), GFP_KERNEL);
		if (!headers)
			return -ENOMEM;
		ret = spi_nor_sfdp_read(nor, sizeof(header), header.nph * sizeof(*headers), headers);
		if (ret)
			goto out;
		for (u32 i = 0; i < header.nph; i++)
			size = max_t(u32, size, sfdp_param_ptr(&headers[i]) + 4u * headers[i].length);
	}

	ret = spi_nor_keep_sfdp(nor, size);
	if (ret)
		goto out;

	// The chip may list further basic tables: among those with major 1 the highest minor wins,
	// then the longer one. bfpt may point into headers, which is therefore freed only at out.
	bfpt = &header.bfpt_header;
	for (u32 i = 0; i < header.nph; i++) {
		const struct sfdp_parameter_header *h = &headers[i];

		if (sfdp_param_id(h) == SFDP_BFPT_ID && h->major == 1 &&
		    (h->minor > bfpt->minor || (h->minor == bfpt->minor && h->length > bfpt->length)))
			bfpt = h;
	}
	ret = spi_nor_parse_bfpt(nor, bfpt);
	if (ret)
		goto out;

	for (u32 i = 0; i < header.nph; i++) {
		const struct sfdp_parameter_header *h = &headers[i];
		int err;

		switch (sfdp_param_id(h)) {
		case SFDP_4BAIT_ID:
			err = spi_nor_parse_4bait(nor, h);
			break;
		case SFDP_SMPT_ID:
			err = spi_nor_parse_smpt(nor, h);
			break;
		case SFDP_PROFILE1_ID:
			err = spi_nor_parse_profile1(nor, h);
			break;
		case SFDP_SCCR_ID:
			err = spi_nor_parse_sccr(nor, h);
			break;
		case SFDP_SCCR_MC_ID:
			err = spi_nor_parse_sccr_mc(nor, h);
			break;
		default:
			err = 0;
			break;
		}
		if (err)
			dev_warn(nor->dev, "Failed to parse optional parameter table: %04x\n", sfdp_param_id(h));
	}
	ret = spi_nor_post_sfdp(nor);
out:
	kfree(headers);
	return ret;
}
