// Programs clang compiled for the little-endian BPF target, read back in
// this system's instruction layout.
#pragma once

#include <string>
#include <vector>

#include "support/kbpf.h"

namespace bpf_corpus {

struct program {
	std::string name;
	kbpf::prog insns;
};

// Every .bin code section in dir, sorted by name; empty when none.
std::vector<program> load_all(const char *dir);

// One code section: 8 bytes an instruction, the register byte as the
// little-endian target packs it (destination in the low nibble).
kbpf::prog from_bpfel(const std::vector<unsigned char> &bytes);

} // namespace bpf_corpus
