// Address text to binary: dotted quads and IPv6 text with random lengths
// and delimiters.
//
// Input: a delimiter choice, a length choice, then the text. Invariants:
// the result is 0 or 1; the end position lies inside the text and, on
// success, at a character that ends an address; nothing is written on
// failure; an accepted address written out again in full form parses
// back to the same bytes.
#include "fuzz.h"

#include <zelvo/inet.h>
#include <zelvo/sprintf.h>

namespace {

const int delims[] = {-1, '\0', '\n', '%', ' ', ':', '.', '/'};

// Whether c ends an address for delim (the parsers' end class).
bool ends(const char *text, size_t pos, size_t len, int delim, bool colon_ends)
{
	if (pos >= len)
		return true;
	unsigned char c = (unsigned char)text[pos];
	if (c == 0 || (int)c == delim || (colon_ends && c == ':'))
		return true;
	bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
	return delim == -1 && !hex && c != ':' && c != '.';
}

void v4(const char *text, int srclen, size_t len, int delim)
{
	u8 out[4] = {0xa5, 0xa5, 0xa5, 0xa5};
	const char *end = nullptr;
	int ok = in4_pton(text, srclen, out, delim, &end);
	fuzz_check(ok == 0 || ok == 1);
	fuzz_check(end >= text && end <= text + len, "end %td of %zu", end - text, len);
	if (!ok) {
		fuzz_check(out[0] == 0xa5 && out[1] == 0xa5 && out[2] == 0xa5 && out[3] == 0xa5);
		return;
	}
	fuzz_check(ends(text, (size_t)(end - text), len, delim, true), "stopped inside the address");
	char again[16];
	snprintf(again, sizeof(again), "%u.%u.%u.%u", out[0], out[1], out[2], out[3]);
	u8 back[4];
	fuzz_check(in4_pton(again, -1, back, -1, nullptr) == 1 && !memcmp(back, out, 4), "%s", again);
}

void v6(const char *text, int srclen, size_t len, int delim)
{
	u8 out[16];
	memset(out, 0xa5, sizeof(out));
	const char *end = nullptr;
	int ok = in6_pton(text, srclen, out, delim, &end);
	fuzz_check(ok == 0 || ok == 1);
	fuzz_check(end >= text && end <= text + len, "end %td of %zu", end - text, len);
	if (!ok) {
		for (u8 b : out)
			fuzz_check(b == 0xa5);
		return;
	}
	fuzz_check(ends(text, (size_t)(end - text), len, delim, false), "stopped inside the address");
	char again[48];
	int n = 0;
	for (int i = 0; i < 16; i += 2)
		n += snprintf(again + n, sizeof(again) - (size_t)n, i ? ":%x" : "%x", out[i] << 8 | out[i + 1]);
	u8 back[16];
	fuzz_check(in6_pton(again, -1, back, -1, nullptr) == 1 && !memcmp(back, out, 16), "%s", again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 512)
		return 0;
	fuzz::Input in(data, size);
	int delim = delims[in.u8() % (sizeof(delims) / sizeof(delims[0]))];
	uint8_t length_choice = in.u8();
	size_t n;
	const uint8_t *rest = in.remaining(&n);
	if (length_choice == 0xff) {
		// Up to the NUL.
		fuzz::Text t(rest, n);
		size_t len = strlen(t.str());
		v4(t.str(), -1, len, delim);
		v6(t.str(), -1, len, delim);
	} else {
		// Exactly the given length, with nothing after it to read.
		size_t len = length_choice % (n + 1);
		fuzz::Bytes b(rest, len);
		v4((const char *)b.data(), (int)len, len, delim);
		v6((const char *)b.data(), (int)len, len, delim);
	}
	return 0;
}
