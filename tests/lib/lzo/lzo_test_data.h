/* Inputs for the LZO tests: text, structured binary, random, zeros, zero runs. */
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace lzo_test {

enum class kind { text, binary, random, zeros, runs };
// Tests also pick from this list by index modulo 5, so adding a kind means changing that number as
// well.
inline const kind all_kinds[] = { kind::text, kind::binary, kind::random, kind::zeros, kind::runs };

// Most kinds append whole pieces until at least n bytes are there, and the final resize cuts the
// excess: 20 bytes of binary data are two 16-byte records cut from 32. The same arguments give the
// same bytes, and n = 0 gives an empty vector.
inline std::vector<uint8_t> make_data(kind k, size_t n, uint32_t seed)
{
	static const char *const words[] = { "the ", "quick ", "brown ", "fox ", "jumps ", "over ",
					     "lazy ", "dog ", "\n", "kernel ", "flash ", "page ",
					     "0123 ", "-- ", "lzo1x ", "block " };
	std::mt19937 rng(seed);
	std::vector<uint8_t> v;
	v.reserve(n + 16);
	switch (k) {
	case kind::text:
		while (v.size() < n) {
			const char *w = words[rng() % 16];
			v.insert(v.end(), w, w + std::char_traits<char>::length(w));
		}
		break;
	case kind::binary:
		// Records of a counter, a few constant fields and some noise.
		for (uint32_t i = 0; v.size() < n; i++) {
			uint32_t rec[4] = { i, 0x00400000u + 4 * i, 0x7c0802a6u, (uint32_t)(rng() & 0xff) };
			const uint8_t *p = (const uint8_t *)rec;
			v.insert(v.end(), p, p + sizeof(rec));
		}
		break;
	case kind::random:
		while (v.size() < n)
			v.push_back((uint8_t)rng());
		break;
	case kind::zeros:
		v.assign(n, 0);
		break;
	case kind::runs:
		while (v.size() < n) {
			// About one run in four may reach 4999 zeros, the others stay below 40, so both short
			// and very long runs occur between the noise.
			size_t z = rng() % 4 == 0 ? rng() % 5000 : rng() % 40;
			v.insert(v.end(), z, 0);
			for (size_t r = rng() % 30; r; r--)
				v.push_back((uint8_t)rng());
		}
		break;
	}
	v.resize(n);
	return v;
}

} // namespace lzo_test
