/*
 * Turns a directory of raw BPF code sections into named programs: load_all reads each .bin file
 * whole and from_bpfel assembles every field from single bytes, so the host's byte order plays no
 * part.
 */
#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <iterator>

#include "kernel/bpf/bpf_corpus.h"

namespace bpf_corpus {

kbpf::prog from_bpfel(const std::vector<unsigned char> &b)
{
	kbpf::prog p;
	// A tail shorter than 8 bytes is dropped.
	for (size_t i = 0; i + 8 <= b.size(); i += 8) {
		u8 dst = b[i + 1] & 0xf, src = b[i + 1] >> 4;
		s16 off = (s16)(u16)(b[i + 2] | b[i + 3] << 8);
		s32 imm = (s32)((u32)b[i + 4] | (u32)b[i + 5] << 8 | (u32)b[i + 6] << 16 | (u32)b[i + 7] << 24);
		p.push_back(kbpf::raw(b[i], dst, src, off, imm));
	}
	return p;
}

std::vector<program> load_all(const char *dir)
{
	std::vector<program> out;
	DIR *d = opendir(dir);
	if (!d)
		return out;
	while (struct dirent *e = readdir(d)) {
		std::string n = e->d_name;
		// Five characters at least, so a name remains before ".bin".
		if (n.size() < 5 || n.compare(n.size() - 4, 4, ".bin"))
			continue;
		std::ifstream f(std::string(dir) + "/" + n, std::ios::binary);
		std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		out.push_back({n.substr(0, n.size() - 4), from_bpfel(bytes)});
	}
	closedir(d);
	// readdir promises no order.
	std::sort(out.begin(), out.end(), [](const program &a, const program &b) { return a.name < b.name; });
	return out;
}

} // namespace bpf_corpus
