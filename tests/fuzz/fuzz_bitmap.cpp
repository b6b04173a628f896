// The text forms of bitmaps written to sysfs and given on the command line:
// hexadecimal masks (bitmap_parse) and range lists (bitmap_parselist),
// over bitmaps of every size up to 1024 bits, each exactly as many words
// long as its size needs.
//
// Invariants: a parser writes no word past the bitmap (the sanitizer sees
// the word after the last) and sets no bit at or past its size; failures
// are the documented errors; what parses prints back ("%*pb", "%*pbl") as
// text that parses to the same bitmap.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.h"

#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/sprintf.h>

namespace {

struct Bits {
	static constexpr unsigned long FILL = 0xa5a5a5a5ul;
	size_t words;
	std::unique_ptr<unsigned long[]> map;
	explicit Bits(unsigned int nbits) : words(BITS_TO_LONGS(nbits)), map(new unsigned long[words])
	{
		for (size_t i = 0; i < words; i++)
			map[i] = FILL;
	}
	bool same_below(const Bits &o, unsigned int nbits) const
	{
		for (unsigned int i = 0; i < nbits; i++)
			if (test_bit(i, map.get()) != test_bit(i, o.map.get()))
				return false;
		return true;
	}
};

constexpr unsigned int WORD_BITS = BITS_PER_TYPE(unsigned long);

// Bits past the size in the last word are no one's: a parser clears them
// or leaves them as they were, but sets none.
void check_tail(const Bits &b, unsigned int nbits)
{
	if (!(nbits % WORD_BITS))
		return;
	unsigned long tail = b.map[b.words - 1] >> (nbits % WORD_BITS);
	fuzz_check(!tail || tail == Bits::FILL >> (nbits % WORD_BITS), "a bit past %u is set", nbits);
}

void round_trip(const Bits &b, unsigned int nbits, bool list)
{
	std::vector<char> text(16 * 1024);
	int n = scnprintf(text.data(), text.size(), list ? "%*pbl" : "%*pb", nbits, b.map.get());
	fuzz_check(n >= 0 && (size_t)n < text.size());
	fuzz::Text t((const uint8_t *)text.data(), (size_t)n);
	Bits again(nbits);
	int rc = list ? bitmap_parselist(t.str(), again.map.get(), nbits)
		      : bitmap_parse(t.str(), (unsigned int)t.len, again.map.get(), nbits);
	fuzz_check(rc == 0 && again.same_below(b, nbits), "\"%s\" does not read back (%d)", t.str(), rc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3 || size > 8192)
		return 0;
	fuzz::Input in(data, size);
	uint8_t mode = in.u8();
	unsigned int nbits = in.u16() % 1025;
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	fuzz::Text text(rest, len);

	Bits b(nbits);
	int rc;
	bool list = mode & 1;
	if (list) {
		rc = bitmap_parselist(text.str(), b.map.get(), nbits);
		fuzz_check(rc == 0 || rc == -EINVAL || rc == -EOVERFLOW || rc == -ERANGE, "parselist gave %d", rc);
	} else {
		// The length: the whole text, a cut inside it, or the user forms' "no limit".
		unsigned int buflen = mode & 2 ? 0xffffffffu : (mode & 4 ? (unsigned int)len / 2 : (unsigned int)len);
		rc = bitmap_parse(text.str(), buflen, b.map.get(), nbits);
		fuzz_check(rc == 0 || rc == -EINVAL || rc == -EOVERFLOW, "parse gave %d", rc);
	}
	if (rc)
		return 0;
	check_tail(b, nbits);
	round_trip(b, nbits, list);
	return 0;
}
