// Cell texts into the three MAC-address post-processors of "mac-base"
// cells: the input chooses the form (6 raw bytes, 12 hex digits, 17 bytes
// of text), an index, and the bytes.
//
// Invariants: the raw form always succeeds; the hex form succeeds exactly
// when all 12 bytes are hexadecimal digits, the text form exactly when it
// is six digit pairs separated by ':'; on success the six bytes are the
// parsed address plus the index as a 48-bit number, and the bytes after
// the first six are untouched.
#include <gtest/gtest.h>

#include "fuzz.h"

#include "../../drivers/nvmem/internals.h"

namespace {

int hexval(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	static const size_t lengths[] = {6, 12, 17};
	int form = in.u8() % 3;
	int index = (int)in.u32();
	size_t len = lengths[form];
	std::vector<uint8_t> buf(len), orig;
	for (size_t i = 0; i < len; i++)
		buf[i] = in.u8();
	orig = buf;

	// The address the text stands for, by an independent reading.
	uint64_t want = 0;
	bool valid = true;
	for (int i = 0; i < 6; i++) {
		int hi, lo;
		if (form == 0) {
			want = want << 8 | orig[i];
			continue;
		}
		size_t at = form == 1 ? 2 * i : 3 * i;
		hi = hexval(orig[at]);
		lo = hexval(orig[at + 1]);
		if (hi < 0 || lo < 0 || (form == 2 && i < 5 && orig[at + 2] != ':'))
			valid = false;
		want = want << 8 | (uint64_t)((hi & 0xf) << 4 | (lo & 0xf));
	}
	want = (want + (uint64_t)(int64_t)index) & 0xffffffffffffULL;

	nvmem_cell_post_process_t fn = form == 0   ? mac_base_from_raw
				       : form == 1 ? mac_base_from_hex
						   : mac_base_from_text;
	int ret = fn(nullptr, "mac", index, 0, buf.data(), len);
	fuzz_check((ret == 0) == valid, "form %d: %d for a %s text", form, ret, valid ? "valid" : "invalid");
	if (ret == 0) {
		uint64_t got = 0;
		for (int i = 0; i < 6; i++)
			got = got << 8 | buf[i];
		fuzz_check(got == want, "form %d: %012llx, not %012llx", form, (unsigned long long)got,
			   (unsigned long long)want);
		for (size_t i = 6; i < len; i++)
			fuzz_check(buf[i] == orig[i], "byte %zu changed", i);
	}
	return 0;
}
