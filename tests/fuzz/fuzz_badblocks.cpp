// Bad-block tables from outside: the first byte chooses what the rest is.
// Even: text written to a table's "badblocks" file (badblocks_store), into
// an empty table or one filled to its last entry. Odd: a sequence of sets
// and clears (5 bytes each: kind and mark, start, length) on a table whose
// block size comes from the second byte, checked against a map of the
// blocks after every step.
//
// Invariants: the entries stay sorted, apart and within their limits; a
// store is consumed whole, refused with -EINVAL (changing nothing) or
// -ENOSPC, and an accepted range is found bad afterwards; a set marks
// every block the range touches, a clear forgets only whole blocks inside
// the range, a refused clear changes nothing, and a full table keeps the
// blocks it had plus part of the new range.
#include <string>
#include <vector>

#include "fuzz.h"

#include <zelvo/badblocks.h>
#include <zelvo/errno.h>
#include <zelvo/sprintf.h>

namespace {

const unsigned int map_blocks = 2048;

std::vector<u64> entries(const struct badblocks *bb) { return std::vector<u64>(bb->page, bb->page + bb->count); }

void check_shape(const struct badblocks *bb)
{
	u64 end = 0;
	fuzz_check(bb->count >= 0 && bb->count <= BADBLOCKS_MAX_ENTRIES, "count %d", bb->count);
	for (int i = 0; i < bb->count; i++) {
		u64 a = badblocks_entry_start(bb->page[i]);
		fuzz_check(i == 0 || a >= end, "entry %d at %llu overlaps or is out of order", i, (unsigned long long)a);
		end = a + (u64)badblocks_entry_len(bb->page[i]);
	}
}

std::vector<bool> blocks_of(const struct badblocks *bb)
{
	std::vector<bool> m(map_blocks);
	for (int i = 0; i < bb->count; i++) {
		u64 a = badblocks_entry_start(bb->page[i]);
		for (int j = 0; j < badblocks_entry_len(bb->page[i]); j++) {
			fuzz_check(a + (u64)j < map_blocks);
			m[a + (u64)j] = true;
		}
	}
	return m;
}

void store_text(const uint8_t *data, size_t size, bool full)
{
	struct badblocks bb;
	fuzz_check(badblocks_init(&bb, 1) == 0);
	if (full)
		for (u64 b = 1ULL << 40; bb.count < BADBLOCKS_MAX_ENTRIES; b += 2)
			fuzz_check(badblocks_set(&bb, b, 1, 1) == 0);
	fuzz::Text text(data, size);
	std::vector<u64> before = entries(&bb);

	ssize_t ret = badblocks_store(&bb, text.str(), size, 0);
	fuzz_check(ret == (ssize_t)size || ret == -EINVAL || ret == -ENOSPC, "result %zd", ret);
	check_shape(&bb);
	if (ret == -EINVAL)
		fuzz_check(entries(&bb) == before);
	unsigned long long sector;
	int length;
	if (ret == (ssize_t)size && sscanf(text.str(), "%llu %d", &sector, &length) == 2) {
		sector_t first;
		int len;
		fuzz_check(badblocks_check(&bb, sector, length, &first, &len) == 1);
		fuzz_check(badblocks_check(&bb, sector + (u64)length - 1, 1, &first, &len) == 1);
	}
	badblocks_exit(&bb);
}

void run_sequence(const uint8_t *data, size_t size)
{
	struct badblocks bb;
	fuzz_check(badblocks_init(&bb, 1) == 0);
	bb.shift = size ? data[0] % 4 : 0;
	const unsigned int sectors = map_blocks << bb.shift;
	std::vector<bool> model(map_blocks);
	for (size_t at = 1; at + 5 <= size; at += 5) {
		const uint8_t *op = data + at;
		u64 s = ((unsigned int)op[1] << 8 | op[2]) % sectors;
		int n = 1 + (int)(((unsigned int)op[3] << 8 | op[4]) % 1200);
		if (s + (u64)n > sectors)
			n = (int)(sectors - s);
		u64 first_block = s >> bb.shift;
		u64 last_block = (s + (u64)n + (1u << bb.shift) - 1) >> bb.shift;
		if (op[0] & 1) {
			std::vector<bool> before = model;
			int rv = badblocks_set(&bb, s, n, op[0] & 2);
			std::vector<bool> seen = blocks_of(&bb);
			if (rv == 0) {
				for (u64 b = first_block; b < last_block; b++)
					model[b] = true;
				fuzz_check(seen == model, "set %llu+%d", (unsigned long long)s, n);
			} else {
				fuzz_check(rv == 1 && bb.count == BADBLOCKS_MAX_ENTRIES, "set gave %d", rv);
				for (u64 b = 0; b < map_blocks; b++)
					fuzz_check(seen[b] ? before[b] || (b >= first_block && b < last_block) : !before[b],
						   "full table, block %llu", (unsigned long long)b);
				model = seen;
			}
		} else {
			std::vector<u64> before = entries(&bb);
			int rv = badblocks_clear(&bb, s, n);
			if (rv == 0) {
				u64 from = (s + (1u << bb.shift) - 1) >> bb.shift, to = (s + (u64)n) >> bb.shift;
				for (u64 b = from; b < to; b++)
					model[b] = false;
				fuzz_check(blocks_of(&bb) == model, "clear %llu+%d", (unsigned long long)s, n);
			} else {
				fuzz_check(rv == -ENOSPC && entries(&bb) == before, "clear gave %d", rv);
			}
		}
		check_shape(&bb);
	}
	badblocks_exit(&bb);
}

} // namespace

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	if (data[0] & 1)
		run_sequence(data + 1, size - 1);
	else
		store_text(data + 1, size - 1, data[0] & 2);
	return 0;
}
