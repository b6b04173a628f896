// ONFI and JEDEC parameter pages as chips send them, built field by field
// for the identification and scan tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <zelvo/mtd/rawnand.h>

namespace rawnandtest {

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
	memcpy(p.data() + 32, "MICRON      ", 12);
	memset(p.data() + 44, ' ', 20);
	memcpy(p.data() + 44, f.model, strlen(f.model));
	put_le32(p, 80, f.page);
	put_le16(p, 84, f.spare);
	put_le32(p, 92, f.pages_per_block);
	put_le32(p, 96, f.blocks_per_lun);
	p[100] = f.luns;
	p[102] = f.bits_per_cell;
	put_le16(p, 103, 20);
	p[112] = f.ecc_bits;
	p[113] = f.plane_bits;
	put_le16(p, 129, f.sdr_modes);
	put_le16(p, 133, 600);
	put_le16(p, 135, 3000);
	put_le16(p, 137, 25);
	put_le16(p, 139, 500);
	put_le16(p, 164, 7);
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
	memcpy(p.data() + 32, "TOSHIBA     ", 12);
	memset(p.data() + 44, ' ', 20);
	memcpy(p.data() + 44, f.model, strlen(f.model));
	put_le32(p, 80, f.page);
	put_le16(p, 84, f.spare);
	put_le32(p, 92, f.pages_per_block);
	put_le32(p, 96, f.blocks_per_lun);
	p[100] = 1;
	p[102] = 1;
	p[211] = f.ecc_bits;
	p[212] = f.codeword;
	put_le16(p, 510, onfi_crc16(0x4f4e, p.data(), 510));
	return p;
}

} // namespace rawnandtest
