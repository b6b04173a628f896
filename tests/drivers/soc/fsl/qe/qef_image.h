/*
 * QEF microcode images built for tests and fuzz seeds: the header, the
 * descriptors, their code and the CRC-32 the loader checks, made with the
 * kernel's crc32_le. Include after the system headers.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <zelvo/crc32.h>
#include <zelvo/unaligned.h>

namespace qef {

struct ucode {
	std::string id;
	std::vector<u32> code;
	u32 iram_offset;
	std::vector<std::pair<int, u32>> traps;
	u32 eccr;
	u8 major, minor, revision;
	/* Code offset 0: the RISC runs another's microcode. */
	bool no_code = false;
};

// A new CRC over what the length field covers.
inline void reseal(std::vector<u8> &img)
{
	u32 len = get_unaligned_be32(&img[0]);
	put_unaligned_be32(crc32_le(0, img.data(), len - 4), &img[len - 4]);
}

inline std::vector<u8> image(const std::string &id, const std::vector<ucode> &ucodes, u16 model = 0, u8 split = 0)
{
	size_t descs = 124 + 120 * ucodes.size(), words = 0;
	for (auto &u : ucodes)
		words += u.no_code ? 0 : u.code.size();
	std::vector<u8> img(descs + 4 * words + 4);
	put_unaligned_be32((u32)img.size(), &img[0]);
	memcpy(&img[4], "QEF", 3);
	img[7] = 1;
	memcpy(&img[8], id.data(), std::min<size_t>(id.size(), 62));
	img[70] = split;
	img[71] = (u8)ucodes.size();
	put_unaligned_be16(model, &img[72]);
	img[74] = 2;
	img[75] = 1;
	put_unaligned_be64(0x0102030405060708ull, &img[80]);
	for (int i = 0; i < 8; i++)
		put_unaligned_be32(0x100 + i, &img[88 + 4 * i]);
	size_t code_at = descs;
	for (size_t i = 0; i < ucodes.size(); i++) {
		const ucode &u = ucodes[i];
		u8 *d = &img[124 + 120 * i];
		memcpy(d, u.id.data(), std::min<size_t>(u.id.size(), 32));
		for (auto [j, t] : u.traps)
			put_unaligned_be32(t, d + 32 + 4 * j);
		put_unaligned_be32(u.eccr, d + 96);
		put_unaligned_be32(u.iram_offset, d + 100);
		put_unaligned_be32((u32)u.code.size(), d + 104);
		d[112] = u.major;
		d[113] = u.minor;
		d[114] = u.revision;
		if (u.no_code)
			continue;
		put_unaligned_be32((u32)code_at, d + 108);
		for (u32 w : u.code) {
			put_unaligned_be32(w, &img[code_at]);
			code_at += 4;
		}
	}
	reseal(img);
	return img;
}

} // namespace qef
