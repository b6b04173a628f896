// The image walk over an expansion ROM: the first two bytes give the size
// of the mapping (at most what follows), the rest are the ROM's contents.
//
// Invariants: every read stays inside the mapping (it is an exactly sized
// heap copy); the walk ends; the size found is at most the mapping, and
// either all of it or whole 512-byte units.
#include "fuzz.h"

#include <zelvo/pci.h>

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	size_t map = in.u16(), len;
	const uint8_t *rest = in.remaining(&len);
	if (map > len)
		map = len;
	fuzz::Bytes rom(rest, map);
	size_t got = pci_get_rom_size(nullptr, rom.data(), map);
	fuzz_check(got <= map, "%zu > %zu", got, map);
	fuzz_check(got == map || got % 512 == 0, "%zu of %zu", got, map);
	return 0;
}
