// The software Hamming correction over what a NAND read delivers: a step
// of data and the 3 code bytes stored beside it, both as the flash returns
// them (any value), checked against the code computed from the data.
//
// Input: byte 0 (bit 0: 512-byte step, else 256; bit 1: low line byte
// first), bytes 1-3 the stored code, then the step's data (short inputs are
// padded with 0xff, as erased flash reads).
//
// Invariants: the step sits in an exactly sized heap buffer, so the
// sanitizer sees any byte touched outside it; the answer is 0, 1 or -EBADMSG; 0 and -EBADMSG
// leave the data alone; 1 changes at most one bit, and when it changes one
// the corrected data's code is the stored code (but for the two low bits of
// the column byte of a 256-byte step, which hold no parity and are not read).
#include <algorithm>

#include "fuzz.h"

#include <zelvo/mtd/nand.h>
#include <zelvo/errno.h>

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4)
		return 0;
	const unsigned int step = data[0] & 1 ? 512 : 256;
	const bool sm_order = data[0] & 2;
	const uint8_t *stored = data + 1;
	std::unique_ptr<uint8_t[]> buf(new uint8_t[step]);
	memset(buf.get(), 0xff, step);
	memcpy(buf.get(), data + 4, std::min<size_t>(size - 4, step));
	const std::vector<uint8_t> before(buf.get(), buf.get() + step);

	uint8_t calc[3];
	ecc_sw_hamming_calculate(buf.get(), step, calc, sm_order);
	int ret = ecc_sw_hamming_correct(buf.get(), stored, calc, step, sm_order);
	fuzz_check(ret == 0 || ret == 1 || ret == -EBADMSG, "answer %d", ret);

	unsigned int flipped = 0;
	for (unsigned int i = 0; i < step; i++)
		flipped += (unsigned int)__builtin_popcount(buf[i] ^ before[i]);
	if (ret != 1)
		fuzz_check(flipped == 0, "%u bits changed with answer %d", flipped, ret);
	else
		fuzz_check(flipped <= 1, "%u bits changed", flipped);
	if (flipped) {
		uint8_t again[3];
		ecc_sw_hamming_calculate(buf.get(), step, again, sm_order);
		const uint8_t unused = step == 256 ? 3 : 0;
		fuzz_check(again[0] == stored[0] && again[1] == stored[1] && (again[2] | unused) == (stored[2] | unused),
			   "the corrected step does not carry the stored code");
	}
	return 0;
}
