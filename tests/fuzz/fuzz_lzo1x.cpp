// LZO1X decompression of untrusted streams (plain and LZO-RLE), into an
// output bound and into exactly sized buffers, and the compressors' output
// decompressed back.
//
// Invariants: the result is one of the library's codes; the length
// produced never exceeds the capacity (the buffer is exactly that long, so
// the sanitizer sees any write past it); a stream that decodes whole
// decodes identically into a buffer of exactly its length and overruns one
// byte shorter; a plain stream decodes whole exactly when liblzo2 decodes
// it (but for end markers of the wrong length, which only this decoder
// refuses), to the same bytes; compressed data decompresses to itself.
#include <algorithm>
#include <vector>

#include "fuzz.h"

#include <zelvo/lzo.h>

// liblzo2 (tests/lib/lzo/lzo_ref.c).
extern "C" int ref_lzo_init(void);
extern "C" int ref_lzo1x_decompress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
					 size_t *out_len);

namespace {

constexpr size_t MAX_OUT = 1 << 20;

int decode(const fuzz::Bytes &in, size_t cap, std::vector<uint8_t> *out, size_t *produced)
{
	fuzz::Bytes buf(nullptr, cap);
	size_t len = cap;
	int rc = lzo1x_decompress_safe(in.data(), in.len, buf.data(), &len);
	fuzz_check(rc == LZO_E_OK || rc == LZO_E_ERROR || rc == LZO_E_INPUT_OVERRUN || rc == LZO_E_OUTPUT_OVERRUN ||
			   rc == LZO_E_LOOKBEHIND_OVERRUN || rc == LZO_E_INPUT_NOT_CONSUMED,
		   "result %d", rc);
	fuzz_check(len <= cap, "produced %zu into %zu", len, cap);
	*produced = len;
	if (out)
		out->assign(buf.data(), buf.data() + len);
	return rc;
}

void decompress(const uint8_t *data, size_t size, size_t small_cap)
{
	fuzz::Bytes in(data, size);
	std::vector<uint8_t> whole, again;
	size_t produced, n;
	size_t cap = std::min(MAX_OUT, 256 * size + 64);
	int rc = decode(in, cap, &whole, &produced);

	// liblzo2 knows no LZO-RLE: streams that may carry its version byte differ.
	if (!(size >= 5 && data[0] == 17)) {
		fuzz::Bytes ref(nullptr, cap);
		size_t ref_len = cap;
		int ref_rc = ref_lzo1x_decompress_safe(in.data(), in.len, ref.data(), &ref_len);
		// An end marker of another length than 3 is refused here and
		// taken by liblzo2.
		bool stricter = rc == LZO_E_ERROR && ref_rc == LZO_E_OK;
		fuzz_check((rc == LZO_E_OK) == (ref_rc == LZO_E_OK) || stricter, "result %d, liblzo2 %d", rc, ref_rc);
		if (rc == LZO_E_OK)
			fuzz_check(ref_len == produced && !memcmp(ref.data(), whole.data(), produced),
				   "liblzo2 decodes other bytes");
	}

	// A bound below what the stream needs: the same bytes, cut short.
	std::vector<uint8_t> cut;
	int rc_small = decode(in, small_cap, &cut, &n);
	if (rc == LZO_E_OK && small_cap < produced)
		fuzz_check(rc_small == LZO_E_OUTPUT_OVERRUN, "%d into %zu of %zu", rc_small, small_cap, produced);
	if (rc_small == LZO_E_OK)
		fuzz_check(rc == LZO_E_OK && cut == whole);
	if (rc != LZO_E_OK)
		return;

	fuzz_check(decode(in, produced, &again, &n) == LZO_E_OK && again == whole, "exact-length buffer");
	if (produced)
		fuzz_check(decode(in, produced - 1, nullptr, &n) == LZO_E_OUTPUT_OVERRUN, "one byte short");
}

void round_trip(const uint8_t *data, size_t size, bool rle)
{
	static std::vector<uint8_t> wrkmem(LZO1X_MEM_COMPRESS);
	fuzz::Bytes in(data, size);
	fuzz::Bytes packed(nullptr, lzo1x_worst_compress(size));
	size_t packed_len = packed.len;
	int rc = rle ? lzorle1x_1_compress(in.data(), in.len, packed.data(), &packed_len, wrkmem.data())
		     : lzo1x_1_compress(in.data(), in.len, packed.data(), &packed_len, wrkmem.data());
	fuzz_check(rc == LZO_E_OK && packed_len <= packed.len);

	fuzz::Bytes stream(packed.data(), packed_len);
	fuzz::Bytes out(nullptr, size);
	size_t out_len = size;
	rc = lzo1x_decompress_safe(stream.data(), stream.len, out.data(), &out_len);
	fuzz_check(rc == LZO_E_OK && out_len == size && !memcmp(out.data(), data, size), "round trip (%s): %d",
		   rle ? "rle" : "plain", rc);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) { return ref_lzo_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	// The first byte chooses the use, the next two a small output bound.
	uint8_t mode = data[0];
	size_t small_cap = data[1] | (size_t)data[2] << 8;
	data += 3;
	size -= 3;
	if (mode & 1)
		round_trip(data, size, mode & 2);
	else
		decompress(data, size, small_cap);
	return 0;
}
