// Multi-precision integers from untrusted bytes: the raw big-endian reader,
// the bit-count-prefixed reader, the scatterlist reader over the same bytes
// cut into pieces, and the hexadecimal text reader.
//
// Invariants: a number is refused exactly when it has more than 16384
// significant bits; what is read writes back as the input without its
// leading zeros, with the bit length it has; the scatterlist reader gives
// the same number as the flat one however the bytes are cut; the
// prefixed reader consumes its header and the bytes it announces, never
// more than it was given; the printed forms read back to the same number;
// nothing allocated is left behind.
#include <vector>

#include "fuzz.h"

#include <zelvo/mpi.h>
#include <zelvo/err.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>

namespace {

size_t leading_zeros(const uint8_t *p, size_t n)
{
	size_t z = 0;
	while (z < n && !p[z])
		z++;
	return z;
}

unsigned int bit_length(const uint8_t *p, size_t n)
{
	size_t z = leading_zeros(p, n);
	if (z == n)
		return 0;
	return (unsigned int)(8 * (n - z)) - (unsigned int)__builtin_clz(p[z]) + 24;
}

std::vector<uint8_t> written(struct mpi *a)
{
	unsigned int n = 0;
	int sign;
	std::vector<uint8_t> out(4 * a->used + 1);
	fuzz_check(mpi_read_buffer(a, out.data(), (unsigned int)out.size(), &n, &sign) == 0);
	fuzz_check(n <= out.size() && sign == 0);
	out.resize(n);
	return out;
}

// The number as its bytes would have it: the input without leading zeros.
void check_number(struct mpi *a, const uint8_t *p, size_t n)
{
	size_t z = leading_zeros(p, n);
	fuzz_check(mpi_get_nbits(a) == bit_length(p, n), "%u bits for %u", mpi_get_nbits(a), bit_length(p, n));
	std::vector<uint8_t> back = written(a);
	fuzz_check(back.size() == n - z && !memcmp(back.data(), p + z, n - z), "written back differs");
}

// Equal values; a zero of either sign is zero (mpi_cmp orders a negative
// zero below zero).
bool same_value(struct mpi *a, struct mpi *b)
{
	return mpi_cmpabs(a, b) == 0 && (mpi_cmp_ui(a, 0) == 0 || mpi_cmp(a, b) == 0);
}

void check_printed(struct mpi *a)
{
	bool negative = a->negative && mpi_cmp_ui(a, 0) != 0;
	for (int format = 0; format <= 6; format++) {
		size_t need = 0, got = 0;
		int rc = mpi_print((enum mpi_format)format, nullptr, 0, &need, a);
		// The bit-count form has no sign.
		if (format < 1 || format > 5 || (format == MPI_FORMAT_OPENPGP && negative)) {
			fuzz_check(rc == -EINVAL);
			continue;
		}
		fuzz_check(rc == 0, "format %d: %d", format, rc);
		fuzz::Bytes buf(nullptr, need);
		fuzz_check(mpi_print((enum mpi_format)format, buf.data(), buf.len, &got, a) == 0 && got == need);
		if (need) {
			fuzz::Bytes small(nullptr, need - 1);
			fuzz_check(mpi_print((enum mpi_format)format, small.data(), small.len, &got, a) == -E2BIG);
		}
		if (format == MPI_FORMAT_HEX) {
			fuzz_check(buf.data()[need - 1] == 0, "hexadecimal text ends in NUL");
			struct mpi *b = mpi_scanval((const char *)buf.data());
			fuzz_check(b && same_value(a, b), "hexadecimal text reads back");
			mpi_free(b);
		}
		if (format == MPI_FORMAT_UNSIGNED) {
			struct mpi *b = mpi_read_raw_data(buf.data(), buf.len);
			fuzz_check(b && mpi_cmpabs(a, b) == 0, "unsigned bytes read back");
			mpi_free(b);
		}
	}
}

void raw_and_sgl(const uint8_t *p, size_t n, fuzz::Input &cuts)
{
	fuzz::Bytes in(p, n);
	struct mpi *a = mpi_read_raw_data(in.data(), in.len);
	bool too_large = bit_length(p, n) > MPI_MAX_IMPORT_BITS;
	fuzz_check(!a == too_large, "%u bits %s", bit_length(p, n), a ? "accepted" : "refused");

	// The same bytes in kernel memory, cut into up to eight entries.
	constexpr unsigned int MAX_ENTS = 8;
	struct scatterlist sg[MAX_ENTS];
	std::vector<void *> pieces;
	unsigned int ents = 0;
	size_t off = 0;
	sg_init_table(sg, MAX_ENTS);
	while (off < n && ents < MAX_ENTS) {
		size_t len = ents + 1 == MAX_ENTS ? n - off : std::min(n - off, (size_t)cuts.u8() + 1);
		void *piece = kmalloc(len, GFP_KERNEL);
		fuzz_check(piece);
		memcpy(piece, p + off, len);
		sg_set_buf(&sg[ents++], piece, (unsigned int)len);
		pieces.push_back(piece);
		off += len;
	}
	struct mpi *b = nullptr;
	if (ents) {
		sg_mark_end(&sg[ents - 1]);
		b = mpi_read_raw_from_sgl(sg, (unsigned int)n);
		fuzz_check(!b == too_large, "scatterlist reader: %s", b ? "accepted" : "refused");
	}

	if (a) {
		check_number(a, p, n);
		if (b)
			fuzz_check(mpi_cmp(a, b) == 0 && b->bit_count == a->bit_count, "scatterlist reader differs");
		check_printed(a);
	}
	mpi_free(a);
	mpi_free(b);
	for (void *piece : pieces)
		kfree(piece);
}

void prefixed(const uint8_t *p, size_t n)
{
	fuzz::Bytes in(p, n);
	unsigned int count = (unsigned int)n;
	struct mpi *a = mpi_read_from_buffer(in.data(), &count);
	if (IS_ERR(a)) {
		fuzz_check(PTR_ERR(a) == -EINVAL);
		return;
	}
	fuzz_check(n >= 2);
	unsigned int bits = (unsigned int)p[0] << 8 | p[1], m = (bits + 7) / 8;
	fuzz_check(bits <= MPI_MAX_IMPORT_BITS && count == m + 2 && count <= n, "consumed %u of %zu", count, n);
	check_number(a, p + 2, m);
	mpi_free(a);
}

void text(const uint8_t *p, size_t n)
{
	fuzz::Text t(p, n);
	struct mpi *a = mpi_scanval(t.str());
	if (a) {
		check_printed(a);
		mpi_free(a);
	}
}

} // namespace

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	fuzz::NoLeaks no_leaks;
	// Byte 0: the reader; byte 1: where the scatterlist cuts begin.
	uint8_t mode = data[0] % 3;
	size_t cut_bytes = std::min((size_t)data[1] % 8, size - 2);
	fuzz::Input cuts(data + 2, cut_bytes);
	data += 2 + cut_bytes;
	size -= 2 + cut_bytes;
	if (mode == 0)
		raw_and_sgl(data, size, cuts);
	else if (mode == 1)
		prefixed(data, size);
	else
		text(data, size);
	return 0;
}
