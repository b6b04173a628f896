/*
 * The 4 KiB pages the compressor benchmarks measure on, as the flash file
 * systems see them: prose ("text") or instruction-like words ("binary"),
 * the same bytes on every run.
 */
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

constexpr size_t BENCH_PAGE = 4096;

inline std::vector<uint8_t> bench_page_of(const std::string &kind)
{
	std::mt19937 rng(1);
	std::vector<uint8_t> v;
	if (kind == "text") {
		static const char *const words[] = {"the ", "kernel ", "mounts ", "a ", "flash ", "file ", "system ",
						    "and ", "reads ", "pages, ", "which ", "are ", "compressed.\n"};
		while (v.size() < BENCH_PAGE) {
			const char *w = words[rng() % 13];
			v.insert(v.end(), w, w + std::char_traits<char>::length(w));
		}
	} else {
		static const uint32_t ops[] = {0x7c0802a6, 0x9421fff0, 0x38600000, 0x4e800020,
					       0x80010014, 0x7c631b78, 0x48000001, 0x3d20c000};
		while (v.size() < BENCH_PAGE) {
			uint32_t w = ops[rng() % 8] | (rng() % 4 == 0 ? (rng() & 0xffff) : 0);
			for (int s = 24; s >= 0; s -= 8)
				v.push_back((uint8_t)(w >> s));
		}
	}
	v.resize(BENCH_PAGE);
	return v;
}
