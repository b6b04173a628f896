// ONFI and JEDEC parameter pages as chips send them, built field by field
// for the identification and scan tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <zelvo/mtd/rawnand.h>

namespace rawnandtest {

// Builds parameter pages as byte vectors, low byte first whatever the host's own order. onfi_copy
// and jedec_copy start from zeroes, set the signature, let put_names_and_geometry write the shared
// part, add their own fields and finish with the checksum. A caller sets what differs from the
// defaults in onfi_fields or jedec_fields, and times3 joins three equal copies. The helpers check
// no bounds, so a vector needs its full size before a field is put into it.
inline void put_le16(std::vector<uint8_t> &p, size_t at, uint16_t v)
{
	p[at] = (uint8_t)v;
	p[at + 1] = (uint8_t)(v >> 8);
}
inline void put_le32(std::vector<uint8_t> &p, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[at + i] = (uint8_t)(v >> (8 * i));
}

// What both pages hold at the same offsets: maker and model texts, geometry.
inline void put_names_and_geometry(std::vector<uint8_t> &p, const char *maker, const char *model, uint32_t page,
				   uint16_t spare, uint32_t ppb, uint32_t blocks, uint8_t luns, uint8_t bits_per_cell)
{
	// Copies exactly 12 bytes, so maker has to be padded with spaces to that length.
	memcpy(p.data() + 32, maker, 12);
	// Spaces first, as the model is copied without its terminator: "JEDECCHIP" fills bytes 44 to
	// 52 and 53 to 63 stay blank. A model has to fit in 20 characters.
	memset(p.data() + 44, ' ', 20);
	memcpy(p.data() + 44, model, strlen(model));
	put_le32(p, 80, page);
	put_le16(p, 84, spare);
	put_le32(p, 92, ppb);
	put_le32(p, 96, blocks);
	p[100] = luns;
	p[102] = bits_per_cell;
}

struct onfi_fields {
	uint16_t revision = 1u << 5; // ONFI 2.3
	uint16_t features = 0;
	uint16_t opt_cmd = 1u << 2;  // SET/GET FEATURES
	uint32_t page = 2048, pages_per_block = 64, blocks_per_lun = 16;
	uint16_t spare = 64;
	uint8_t luns = 1, bits_per_cell = 1, ecc_bits = 1, plane_bits = 0;
	uint16_t sdr_modes = 0x1f;
	const char *model = "TESTCHIP 2G";
};

// One 256-byte copy with its CRC.
inline std::vector<uint8_t> onfi_copy(const onfi_fields &f)
{
	std::vector<uint8_t> p(256, 0);
	memcpy(p.data(), "ONFI", 4);
	put_le16(p, 4, f.revision);
	put_le16(p, 6, f.features);
	put_le16(p, 8, f.opt_cmd);
	put_names_and_geometry(p, "MICRON      ", f.model, f.page, f.spare, f.pages_per_block, f.blocks_per_lun,
			       f.luns, f.bits_per_cell);
	put_le16(p, 103, 20);
	p[112] = f.ecc_bits;
	p[113] = f.plane_bits;
	put_le16(p, 129, f.sdr_modes);
	put_le16(p, 133, 600);
	put_le16(p, 135, 3000);
	put_le16(p, 137, 25);
	put_le16(p, 139, 500);
	put_le16(p, 164, 7);
	// Comes last because it covers bytes 0 to 253: a field changed afterwards no longer matches
	// the stored checksum.
	put_le16(p, 254, onfi_crc16(0x4f4e, p.data(), 254));
	return p;
}

inline std::vector<uint8_t> times3(const std::vector<uint8_t> &c)
{
	std::vector<uint8_t> all;
	for (int i = 0; i < 3; i++)
		all.insert(all.end(), c.begin(), c.end());
	return all;
}

struct jedec_fields {
	uint16_t revision = 1u << 2;
	uint32_t page = 2048, pages_per_block = 64, blocks_per_lun = 16;
	uint16_t spare = 64;
	uint8_t ecc_bits = 4, codeword = 9;
	const char *model = "JEDECCHIP";
};

inline std::vector<uint8_t> jedec_copy(const jedec_fields &f)
{
	std::vector<uint8_t> p(512, 0);
	memcpy(p.data(), "JESD", 4);
	put_le16(p, 4, f.revision);
	put_names_and_geometry(p, "TOSHIBA     ", f.model, f.page, f.spare, f.pages_per_block, f.blocks_per_lun, 1, 1);
	p[211] = f.ecc_bits;
	p[212] = f.codeword;
	put_le16(p, 510, onfi_crc16(0x4f4e, p.data(), 510));
	return p;
}

} // namespace rawnandtest
