// Texts the overlay reads back from its layers while resolving names: the
// link-count text of an indexed file and the hexadecimal names of index
// entries.
//
// Invariants: a link-count text parses only when it is at most 12 bytes,
// begins with 'U' or 'L' and a sign, and the rest is a decimal int whose
// sign is the text's; an index name decodes only when it has an even length of
// at least 42 hex digits, and then its bytes are the decoded name and pass
// the record header check.
#include <cstdio>
#include <cstring>

#include "fuzz.h"

#include "overlay.h"
#include <zelvo/slab.h>

FUZZ_BOOT_KERNEL()

namespace {

void nlink_text(const uint8_t *p, size_t n)
{
	char kind = 0;
	int delta = 0;
	int r = ovl_nlink_text_parse((const char *)p, (int)(n > 64 ? 64 : n), &kind, &delta);
	if (r)
		return;
	fuzz_check(n <= 12 && n >= 3 && (p[0] == 'U' || p[0] == 'L') && (p[1] == '+' || p[1] == '-'));
	fuzz_check(kind == (char)p[0]);
	if (delta)
		fuzz_check((delta < 0) == (p[1] == '-'));
}

int hexval(uint8_t c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

void index_name(const uint8_t *p, size_t n)
{
	struct ovl_fh *fh = nullptr;
	int r = ovl_index_name_decode((const char *)p, n, &fh);

	fuzz_check(r == 0 || r == -EINVAL || r == -ENODATA || r == -ENOMEM);
	if (r) {
		fuzz_check(!fh);
		return;
	}
	fuzz_check(n >= 42 && n % 2 == 0);
	const uint8_t *b = (const uint8_t *)&fh->fb;
	for (size_t i = 0; i < n / 2; i++) {
		int hi = hexval(p[2 * i]), lo = hexval(p[2 * i + 1]);
		fuzz_check(hi >= 0 && lo >= 0 && b[i] == (uint8_t)(hi << 4 | lo));
	}
	fuzz_check(ovl_check_fh_header(&fh->fb, n / 2) == 0);
	kfree(fh);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	nlink_text(data, size);
	index_name(data, size);
	return 0;
}
