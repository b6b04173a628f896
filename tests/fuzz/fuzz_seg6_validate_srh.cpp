// Segment routing headers as configuration and programs hand them over:
// the whole input is the header, its size the length given.
//
// Invariants: nothing is read outside the header (the sanitizer sees the
// exact-size copy); a header valid in plain mode is valid reduced; a valid
// header has type 4, the stated length, its list inside it and a TLV walk
// that ends on the last byte.
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include <net/seg6.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 8 || size > 2048)
		return 0;
	std::vector<u8> copy(data, data + size);
	auto *srh = (struct seg6_srh *)copy.data();
	bool plain = seg6_validate_srh(srh, (int)size, false);
	bool reduced = seg6_validate_srh(srh, (int)size, true);
	fuzz_check(!plain || reduced, "valid plain, refused reduced");
	if (reduced) {
		fuzz_check(srh->type == 4 && (srh->hdrlen + 1u) * 8 == size);
		size_t off = 8 + 16 * (srh->last_entry + 1u);
		fuzz_check(off <= size && srh->segments_left <= srh->last_entry + 1u);
		while (off < size)
			off += copy[off + 1] + 2u;
		fuzz_check(off == size, "TLVs end at %zu of %zu", off, size);
	}
	fuzz_check(memcmp(copy.data(), data, size) == 0, "the check wrote into the header");
	return 0;
}
