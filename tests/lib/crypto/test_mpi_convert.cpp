// Multi-precision conversions: big-endian bytes, the bit-count-prefixed
// form, hexadecimal text, the five printed formats and scatter-gather
// lists, round-tripped and checked against GMP's reading of the same bytes.
#include <gmp.h>
#include <algorithm>
#include <memory>
#include <random>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <zelvo/mpi.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/slab.h>
#include <zelvo/scatterlist.h>

namespace {

using bytes = std::vector<uint8_t>;
using MpiPtr = std::unique_ptr<struct mpi, void (*)(struct mpi *)>;
// Frees the number when the test leaves scope. unique_ptr skips its deleter for null, so a read
// that returned null can be wrapped first and checked afterwards.
MpiPtr own(struct mpi *p) { return MpiPtr(p, mpi_free); }

std::string tohex(const uint8_t *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += d[p[i] >> 4];
		s += d[p[i] & 15];
	}
	return s;
}
std::string tohex(const bytes &b) { return tohex(b.data(), b.size()); }

/* GMP's value of big-endian bytes, as lower-case hexadecimal ("0" for zero). */
std::string gmp_hex(const bytes &b, bool negative = false)
{
	mpz_t z;
	mpz_init(z);
	// With no bytes the import is skipped and z keeps the 0 that mpz_init gave it. The import
	// arguments mean most significant byte first, one byte per word and no unused bits.
	if (!b.empty())
		mpz_import(z, b.size(), 1, 1, 1, 0, b.data());
	// GMP has no negative zero, so negating 0 still prints "0".
	if (negative)
		mpz_neg(z, z);
	char *s = mpz_get_str(nullptr, 16, z);
	std::string r(s);
	void (*freefn)(void *, size_t);
	// mpz_get_str allocated the string with GMP's current allocator, so it has to go back through
	// the matching free function, which also wants the size: the text length plus its terminator.
	mp_get_memory_functions(nullptr, nullptr, &freefn);
	freefn(s, r.size() + 1);
	mpz_clear(z);
	return r;
}

/* The value of a number the same way, from its limbs. */
std::string value_hex(const struct mpi *a)
{
	bytes b;
	// limbs[0] is the least significant limb, so the walk runs from the top limb down and emits
	// each limb's high byte first. With limbs[1] = 1 and limbs[0] = 0x23 the bytes are 00000001
	// 00000023, which gmp_hex turns into "100000023".
	for (unsigned int i = a->used; i-- > 0;)
		for (int k = 3; k >= 0; k--)
			b.push_back((uint8_t)(a->limbs[i] >> (8 * k)));
	return gmp_hex(b, a->negative);
}

// Every byte is drawn before the front is cleared, so the generator advances by n draws whatever
// leading_zeros is. A count above n simply clears the whole string.
bytes random_bytes(std::mt19937 &rng, size_t n, size_t leading_zeros)
{
	bytes b(n);
	for (auto &x : b)
		x = rng();
	for (size_t i = 0; i < leading_zeros && i < n; i++)
		b[i] = 0;
	return b;
}

// Drops the zero bytes in front and keeps those further on: 00 00 05 00 becomes 05 00, and an
// all-zero input becomes empty.
bytes strip(const bytes &b)
{
	size_t i = 0;
	while (i < b.size() && !b[i])
		i++;
	return bytes(b.begin() + i, b.end());
}

class MpiConvert : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(MpiConvert, raw_bytes_round_trip_and_limits)
{
	std::mt19937 rng(1);
	for (int i = 0; i < 600; i++) {
		size_t n = rng() % 700;
		// About a third of the inputs get 0 to 11 zero bytes in front. Where n is no larger than
		// that count, the input is entirely zero.
		bytes in = random_bytes(rng, n, rng() % 3 ? 0 : rng() % 12);
		auto a = own(mpi_read_raw_data(in.data(), in.size()));
		ASSERT_TRUE(a);
		bytes sig = strip(in);
		ASSERT_EQ(value_hex(a.get()), gmp_hex(in));
		ASSERT_EQ(a->negative, 0u);
		// A number read from bytes has no zero limb on top, even when the bytes began with zeros.
		ASSERT_TRUE(!a->used || a->limbs[a->used - 1]);
		mpz_t z;
		mpz_init(z);
		if (!in.empty())
			mpz_import(z, in.size(), 1, 1, 1, 0, in.data());
		// mpz_sizeinbase reports 1 for the value 0, while bit_count must be 0 there, hence the
		// separate case.
		ASSERT_EQ(a->bit_count, sig.empty() ? 0u : (unsigned)mpz_sizeinbase(z, 2));
		mpz_clear(z);

		// Back to bytes: leading zeros left out, a short buffer refused
		// with the length it needs.
		bytes out(sig.size() + 3, 0xee);
		unsigned int nb = 0;
		// Starts as neither 0 nor 1, so the check below proves that the call stored a sign.
		int sign = 7;
		ASSERT_EQ(mpi_read_buffer(a.get(), out.data(), out.size(), &nb, &sign), 0);
		ASSERT_EQ(sign, 0);
		ASSERT_EQ(nb, sig.size());
		ASSERT_EQ(tohex(out.data(), nb), tohex(sig));
		// The buffer is three bytes longer than the number and filled with 0xee, so the first byte
		// after the written length shows an overrun.
		ASSERT_EQ(out[nb], 0xee);
		// A zero value has no shorter buffer to try, and sig.size() - 1 would wrap around.
		if (!sig.empty()) {
			nb = 0;
			ASSERT_EQ(mpi_read_buffer(a.get(), out.data(), sig.size() - 1, &nb, nullptr), -EOVERFLOW);
			ASSERT_EQ(nb, sig.size());
		}
		unsigned int gn;
		uint8_t *g = (uint8_t *)mpi_get_buffer(a.get(), &gn, nullptr);
		// The pointer must be non-null for a zero value too, where the reported length is 0. The
		// buffer belongs to the caller, who releases it with kfree.
		ASSERT_TRUE(g);
		ASSERT_EQ(tohex(g, gn), tohex(sig));
		kfree(g);
	}

	// 2048 significant bytes are the limit, counted after leading zeros.
	bytes big(2048, 0x5a);
	big[0] = 0x01;
	auto a = own(mpi_read_raw_data(big.data(), big.size()));
	ASSERT_TRUE(a);
	// The top byte 0x01 adds one bit to the 2047 full bytes below it: 2047 * 8 + 1 = 16377. The
	// 2048 bytes fill 2048 / 4 = 512 limbs.
	EXPECT_EQ(a->bit_count, 16377u);
	EXPECT_EQ(a->used, 512u);
	KlogCapture log;
	bytes over(2049, 0x11);
	EXPECT_EQ(mpi_read_raw_data(over.data(), over.size()), nullptr);
	// The message counts whole bytes, 2049 * 8 = 16392, although the top byte 0x11 has only five
	// significant bits.
	EXPECT_EQ(log.texts(), std::vector<std::string>{ "MPI: mpi too large (16392 bits)" });
	EXPECT_EQ(log.lines()[0].level, 6);
	// With the first byte cleared, 2048 significant bytes remain and the read succeeds with 2047 *
	// 8 + 5 = 16381 bits.
	over[0] = 0;
	auto b = own(mpi_read_raw_data(over.data(), over.size()));
	ASSERT_TRUE(b);
	EXPECT_EQ(b->bit_count, 16381u);

	bytes zeros(9, 0);
	auto z = own(mpi_read_raw_data(zeros.data(), zeros.size()));
	ASSERT_TRUE(z);
	EXPECT_EQ(z->used, 0u);
	EXPECT_EQ(z->capacity, 0u);
	EXPECT_EQ(z->bit_count, 0u);

	unsigned int nb;
	// A null buffer with a non-zero length and a missing length pointer are both refused, even
	// though a zero value would write no bytes.
	EXPECT_EQ(mpi_read_buffer(z.get(), nullptr, 4, &nb, nullptr), -EINVAL);
	EXPECT_EQ(mpi_read_buffer(z.get(), zeros.data(), 4, nullptr, nullptr), -EINVAL);
	EXPECT_EQ(mpi_get_buffer(z.get(), nullptr, nullptr), nullptr);
	{
		// Allocations fail while f is alive, so the inner block limits the failure to these two
		// calls.
		auto f = ScopedAllocFailure::all();
		EXPECT_EQ(mpi_read_raw_data(big.data(), big.size()), nullptr);
		EXPECT_EQ(mpi_get_buffer(a.get(), &nb, nullptr), nullptr);
	}
}

TEST_F(MpiConvert, bit_count_prefixed_form)
{
	KlogCapture log;
	unsigned int n = 4;
	// The header 0x4001 announces 16385 bits, one more than the 16384 that 2048 bytes can hold.
	const uint8_t too_big[] = { 0x40, 0x01, 0, 0 };
	struct mpi *r = mpi_read_from_buffer(too_big, &n);
	EXPECT_EQ(PTR_ERR(r), -EINVAL);
	n = 3;
	// Nine bits need two bytes after the two-byte header, four in all, and only three are there.
	const uint8_t short_buf[] = { 0x00, 0x09, 0xff };
	r = mpi_read_from_buffer(short_buf, &n);
	EXPECT_EQ(PTR_ERR(r), -EINVAL);
	// One byte cannot hold the header. This refusal logs nothing, so the capture below holds just
	// the two earlier messages.
	n = 1;
	EXPECT_EQ(PTR_ERR(mpi_read_from_buffer(short_buf, &n)), -EINVAL);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{ "MPI: mpi too large (16385 bits)",
							 "MPI: mpi larger than buffer nbytes=2 ret_nread=3" }));

	// A bit count of 0 is a complete number made of the header alone: n comes back as 2 and the
	// 0x77 is left for the caller.
	const uint8_t zero[] = { 0x00, 0x00, 0x77 };
	n = 3;
	auto z = own(mpi_read_from_buffer(zero, &n));
	ASSERT_FALSE(IS_ERR(z.get()));
	EXPECT_EQ(n, 2u);
	EXPECT_EQ(z->used, 0u);

	// The header's bit count is not checked against what follows.
	const uint8_t v[] = { 0x00, 0x11, 0x01, 0x23, 0x45, 0x99 };
	// The header says 0x11 = 17 bits, so three bytes follow it. n goes in as the bytes available
	// and comes out as the bytes used, 2 + 3 = 5, leaving the 0x99 unread.
	n = 6;
	auto a = own(mpi_read_from_buffer(v, &n));
	ASSERT_FALSE(IS_ERR(a.get()));
	EXPECT_EQ(n, 5u);
	EXPECT_EQ(value_hex(a.get()), "12345");
	const uint8_t lying[] = { 0x00, 0x18, 0x00, 0x00, 0x05 };
	n = 5;
	auto c = own(mpi_read_from_buffer(lying, &n));
	ASSERT_FALSE(IS_ERR(c.get()));
	// The header claims 24 bits, but bit_count is taken from the bytes actually read: 00 00 05 has
	// three.
	EXPECT_EQ(c->bit_count, 3u);
	{
		auto f = ScopedAllocFailure::all();
		n = 6;
		EXPECT_EQ(PTR_ERR(mpi_read_from_buffer(v, &n)), -ENOMEM);
		// A failed allocation leaves n as it was passed in.
		EXPECT_EQ(n, 6u);
	}
}

TEST_F(MpiConvert, hexadecimal_text)
{
	auto a = own(mpi_alloc(0));
	ASSERT_EQ(mpi_fromstr(a.get(), "-0x1F"), 0);
	EXPECT_EQ(value_hex(a.get()), "-1f");
	// Only a lower-case x is taken as a prefix. The refusal also wipes the -0x1f stored just
	// before.
	EXPECT_EQ(mpi_fromstr(a.get(), "0X1F"), -EINVAL);
	EXPECT_EQ(a->used, 0u);
	ASSERT_EQ(mpi_fromstr(a.get(), ""), 0);
	EXPECT_EQ(a->used, 0u);
	ASSERT_EQ(mpi_fromstr(a.get(), "00000000ff"), 0);
	// Room is taken at eight digits a limb, so ten digits give two limbs, and mpi_fromstr keeps
	// the zero one on top.
	EXPECT_EQ(a->used, 2u);
	EXPECT_EQ(a->limbs[1], 0u);
	EXPECT_EQ(a->limbs[0], 0xffu);
	ASSERT_EQ(mpi_fromstr(a.get(), "abc"), 0);
	EXPECT_EQ(value_hex(a.get()), "abc");
	// A bad digit anywhere clears the destination.
	EXPECT_EQ(mpi_fromstr(a.get(), "-12345678g"), -EINVAL);
	EXPECT_EQ(a->used, 0u);
	EXPECT_EQ(a->negative, 0u);
	EXPECT_EQ(mpi_scanval("xyz"), nullptr);
	{
		auto f = ScopedAllocFailure::all();
		EXPECT_EQ(mpi_scanval("1234"), nullptr);
	}
	// Texts longer than 16 MiB characters are refused before any growth.
	std::string huge(16 * 1024 * 1024 + 1, '1');
	// Stores a non-zero value first, so that the check after the refusal can tell a cleared number
	// from an untouched one.
	ASSERT_EQ(mpi_fromstr(a.get(), "5"), 0);
	EXPECT_EQ(mpi_fromstr(a.get(), huge.c_str()), -EINVAL);
	EXPECT_EQ(a->used, 0u);

	std::mt19937 rng(2);
	for (int i = 0; i < 500; i++) {
		bytes b = strip(random_bytes(rng, rng() % 300, 0));
		bool neg = rng() & 1;
		std::string text = gmp_hex(b, neg);
		// substr drops the old "-" so that it can go before the prefix. For a negative draw with
		// no bytes the text is "0" and the cut leaves only "-0x", which must read as zero.
		if (rng() % 3 == 0)
			text = (neg ? "-0x" : "0x") + text.substr(neg ? 1 : 0);
		auto v = own(mpi_scanval(text.c_str()));
		ASSERT_TRUE(v) << text;
		ASSERT_EQ(value_hex(v.get()), gmp_hex(b, neg && !b.empty()));
		// Unlike mpi_fromstr above, mpi_scanval must not leave a zero limb on top, whether the
		// text is "0" or a longer number.
		ASSERT_TRUE(!v->used || v->limbs[v->used - 1]);

		// Printed back: "-", then "00" before a top bit, upper-case pairs.
		size_t need = 0;
		// With a null buffer and size 0 the call only reports the space needed. The second call
		// has to fill exactly that much.
		ASSERT_EQ(mpi_print(MPI_FORMAT_HEX, nullptr, 0, &need, v.get()), 0);
		std::vector<unsigned char> out(need);
		size_t got = 0;
		ASSERT_EQ(mpi_print(MPI_FORMAT_HEX, out.data(), out.size(), &got, v.get()), 0);
		ASSERT_EQ(got, need);
		std::string want = (neg && !b.empty()) ? "-" : "";
		// The "00" keeps a set top bit from looking like a sign: 0xff prints as "00FF", 0x7f as
		// "7F". Zero has no bytes and prints as "00" alone.
		if (b.empty() || (b[0] & 0x80))
			want += "00";
		for (char ch : tohex(b))
			want += (char)(ch >= 'a' ? ch - 32 : ch);
		ASSERT_EQ(std::string((const char *)out.data()), want);
		// The length includes the terminator, so "-00FF" needs six bytes.
		ASSERT_EQ(out[need - 1], 0);
		// Reading the printed text gives the number again.
		auto again = own(mpi_scanval((const char *)out.data()));
		ASSERT_TRUE(again);
		ASSERT_EQ(mpi_cmp(again.get(), v.get()), 0);
	}
}

// Reads hex, prints it in the given format and returns the written bytes as hexadecimal, or
// "error" when mpi_print fails. The code itself goes to err if the caller wants it.
std::string print(enum mpi_format fmt, const char *hex, int *err = nullptr)
{
	auto a = own(mpi_scanval(hex));
	std::vector<unsigned char> buf(64);
	size_t n = 0;
	int r = mpi_print(fmt, buf.data(), buf.size(), &n, a.get());
	if (err)
		*err = r;
	return r ? "error" : tohex(buf.data(), n);
}

TEST_F(MpiConvert, printed_formats)
{
	// The signed form is the shortest two's complement. +0x80 needs a 00 in front to stay
	// positive, -0x80 fits in one byte, and -0x81 takes two: 0x10000 - 0x81 = 0xff7f.
	EXPECT_EQ(print(MPI_FORMAT_SIGNED, "0x80"), "0080");
	EXPECT_EQ(print(MPI_FORMAT_SIGNED, "-0x80"), "80");
	EXPECT_EQ(print(MPI_FORMAT_SIGNED, "-0x81"), "ff7f");
	EXPECT_EQ(print(MPI_FORMAT_SIGNED, "0x7f"), "7f");
	EXPECT_EQ(print(MPI_FORMAT_SIGNED, "0"), "");
	// The SSH form is the signed form behind a four-byte length. -0x1234 gives 0x10000 - 0x1234 =
	// 0xedcc with length 2, and 0xdeadbeef has its top bit set, so it takes a 00 and length 5.
	EXPECT_EQ(print(MPI_FORMAT_SSH, "0"), "00000000");
	EXPECT_EQ(print(MPI_FORMAT_SSH, "-0x1234"), "00000002edcc");
	EXPECT_EQ(print(MPI_FORMAT_SSH, "0xdeadbeef"), "0000000500deadbeef");
	// The OpenPGP form puts a two-byte bit count in front of the magnitude: 0x1ff has nine bits,
	// hence 0009. It has no place for a sign, so the negative number below is refused.
	EXPECT_EQ(print(MPI_FORMAT_OPENPGP, "0x1ff"), "000901ff");
	EXPECT_EQ(print(MPI_FORMAT_OPENPGP, "0"), "0000");
	EXPECT_EQ(print(MPI_FORMAT_UNSIGNED, "-0xabcd"), "abcd");
	EXPECT_EQ(print(MPI_FORMAT_HEX, "0"), tohex((const uint8_t *)"00", 3));
	EXPECT_EQ(print(MPI_FORMAT_HEX, "-0xff"), tohex((const uint8_t *)"-00FF", 6));

	int err;
	print(MPI_FORMAT_OPENPGP, "-0x5", &err);
	EXPECT_EQ(err, -EINVAL);
	auto a = own(mpi_scanval("0x1ff"));
	unsigned char buf[8];
	size_t n = 99;
	EXPECT_EQ(mpi_print((enum mpi_format)0, buf, sizeof(buf), &n, a.get()), -EINVAL);
	// n held 99, so this shows that the length is reset even when the format is refused.
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(mpi_print((enum mpi_format)6, buf, sizeof(buf), nullptr, a.get()), -EINVAL);
	// One byte short is too small for every format.
	for (int f = 1; f <= 5; f++) {
		// For 0x1ff the signed and unsigned forms need 2 bytes, OpenPGP 4, hexadecimal 5 with its
		// terminator and SSH 6, so buf's eight bytes are enough for each.
		size_t need;
		ASSERT_EQ(mpi_print((enum mpi_format)f, nullptr, 0, &need, a.get()), 0);
		EXPECT_EQ(mpi_print((enum mpi_format)f, buf, need - 1, &n, a.get()), -E2BIG) << f;
		EXPECT_EQ(mpi_print((enum mpi_format)f, buf, need, &n, a.get()), 0) << f;
		EXPECT_EQ(n, need);
	}
	// A negative zero prints as zero.
	auto z = own(mpi_alloc(0));
	z->negative = 1;
	n = 0;
	ASSERT_EQ(mpi_print(MPI_FORMAT_HEX, buf, sizeof(buf), &n, z.get()), 0);
	EXPECT_EQ(std::string((const char *)buf), "00");

	// Two's complement against GMP: the shortest k bytes with
	// -2^(8k-1) <= v < 2^(8k-1), as 2^(8k) + v for negative v.
	std::mt19937 rng(3);
	for (int i = 0; i < 400; i++) {
		bytes b = strip(random_bytes(rng, 1 + rng() % 40, 0));
		if (b.empty())
			continue;
		// One draw in four sits at the edge of a byte length: 80 00 negated still fits in two
		// bytes, while 80 ff needs a third.
		if (rng() % 4 == 0)
			b[0] = 0x80, std::fill(b.begin() + 1, b.end(), rng() % 2 ? 0 : 0xff);
		bool neg = rng() & 1;
		auto v = own(mpi_scanval(gmp_hex(b, neg).c_str()));
		mpz_t val, lim, enc;
		mpz_inits(val, lim, enc, nullptr);
		mpz_import(val, b.size(), 1, 1, 1, 0, b.data());
		if (neg)
			mpz_neg(val, val);
		size_t k = 1;
		// The range is lopsided, so a negative value may equal the limit and a positive one may
		// not. For 0x80 the limit at k = 1 is 128: -0x80 stops there and +0x80 goes on to k = 2.
		for (;; k++) {
			mpz_set_ui(lim, 1);
			mpz_mul_2exp(lim, lim, 8 * k - 1);
			if (neg ? mpz_cmpabs(val, lim) <= 0 : mpz_cmp(val, lim) < 0)
				break;
		}
		mpz_set_ui(enc, 1);
		mpz_mul_2exp(enc, enc, 8 * k);
		if (neg)
			mpz_add(enc, enc, val);
		else
			mpz_set(enc, val);
		bytes want(k);
		size_t cnt;
		// Exports so that the last byte lands on want[k - 1]. A positive value one byte shorter
		// than k, such as 0x80 with k = 2, leaves want[0] as the sign byte 00.
		mpz_export(want.data() + k - (mpz_sizeinbase(enc, 256)), &cnt, 1, 1, 1, 0, enc);
		if (!neg && mpz_sizeinbase(enc, 256) < k)
			want[0] = 0;
		mpz_clears(val, lim, enc, nullptr);

		std::vector<unsigned char> out(k + 8);
		ASSERT_EQ(mpi_print(MPI_FORMAT_SIGNED, out.data(), out.size(), &n, v.get()), 0);
		ASSERT_EQ(tohex(out.data(), n), tohex(want)) << gmp_hex(b, neg);
		ASSERT_EQ(mpi_print(MPI_FORMAT_SSH, out.data(), out.size(), &n, v.get()), 0);
		ASSERT_EQ(n, k + 4);
		ASSERT_EQ(tohex(out.data() + 4, k), tohex(want));
		// The length is big-endian and k is at most 41, so it sits entirely in the fourth byte.
		ASSERT_EQ(out[3], k);
	}
}

TEST_F(MpiConvert, byte_negation)
{
	struct {
		const char *in, *out;
	} cases[] = {
		{ "00", "00" }, { "01", "ff" }, { "80", "80" }, { "0100", "ff00" }, { "1234", "edcc" }, { "0a00", "f600" },
	};
	for (auto &c : cases) {
		bytes b;
		for (size_t i = 0; c.in[i]; i += 2)
			b.push_back((uint8_t)std::stoul(std::string(c.in + i, 2), nullptr, 16));
		// Negates in place at a fixed width, with no byte added: 0x10000 - 0x0100 = 0xff00, and
		// 0x80 is its own negative in one byte.
		mpi_bytes_negate(b.data(), b.size());
		EXPECT_EQ(tohex(b), c.out) << c.in;
	}
}

/*
 * A list over pieces of one kernel buffer: each entry takes the next
 * piece after a gap, so pieces start at odd offsets and may cross pages.
 */
struct SgList {
	std::vector<struct scatterlist> sg;
	// Owned by the list and freed by its destructor. Lists are built in place and not copied.
	uint8_t *buf = nullptr;
	std::vector<std::pair<size_t, size_t>> pieces; // offset, length

	SgList(const std::vector<size_t> &lengths, size_t first_offset = 3)
	{
		buf = (uint8_t *)kmalloc(4 * 4096, GFP_KERNEL);
		// The 0xcc pattern marks every byte that no one has written; gaps_intact looks for it
		// between the pieces.
		std::fill(buf, buf + 4 * 4096, 0xcc);
		sg.resize(lengths.size());
		sg_init_table(sg.data(), sg.size());
		size_t off = first_offset;
		for (size_t i = 0; i < lengths.size(); i++) {
			sg_set_buf(&sg[i], buf + off, lengths[i]);
			pieces.push_back({ off, lengths[i] });
			// The five-byte gap keeps neighbouring pieces apart. The start offset, lengths and
			// gaps together must stay within the four pages allocated above.
			off += lengths[i] + 5;
		}
	}
	~SgList() { kfree(buf); }
	// Gathers the first n bytes in list order without the gaps, or fewer if the pieces run out.
	bytes contents(size_t n) const
	{
		bytes b;
		for (auto [off, len] : pieces)
			for (size_t i = 0; i < len && b.size() < n; i++)
				b.push_back(buf[off + i]);
		return b;
	}
	void fill(const bytes &b)
	{
		size_t k = 0;
		for (auto [off, len] : pieces)
			for (size_t i = 0; i < len && k < b.size(); i++)
				buf[off + i] = b[k++];
	}
	// Whether the gaps between pieces are untouched.
	bool gaps_intact() const
	{
		// The scan starts at buf[0], so the bytes before the first piece are checked too, but
		// nothing after the last piece is.
		size_t end = pieces.empty() ? 0 : pieces.back().first + pieces.back().second;
		for (size_t i = 0; i < end; i++) {
			bool inside = false;
			for (auto [off, len] : pieces)
				inside |= i >= off && i < off + len;
			if (!inside && buf[i] != 0xcc)
				return false;
		}
		return true;
	}
};

TEST_F(MpiConvert, scatterlist_round_trips)
{
	std::mt19937 rng(4);
	// The layouts split limbs across one-byte entries, include an empty entry, and have a piece of
	// 4100 bytes that must cross a page wherever it starts.
	const std::vector<std::vector<size_t>> layouts = {
		{ 64 }, { 1, 1, 1, 1, 1, 1, 1, 1, 60 }, { 3, 0, 5, 7, 200 }, { 4090, 300 }, { 2, 4100, 9 }, { 17, 33, 129, 1000 },
	};
	for (const auto &layout : layouts) {
		size_t total = 0;
		for (size_t l : layout)
			total += l;
		for (int rep = 0; rep < 25; rep++) {
			size_t n = 1 + rng() % total;
			// At most 599 significant bytes, well below the 2048 limit; the remaining n - sig
			// bytes are zeros in front.
			size_t sig = std::min<size_t>(n, rng() % 600);
			bytes in = random_bytes(rng, n, n - sig);
			auto a = own(mpi_read_raw_data(in.data(), in.size()));
			ASSERT_TRUE(a);

			// Written right-aligned and zero-padded to exactly n bytes.
			SgList out(layout, 1 + rng() % 4000);
			int sign = 5;
			ASSERT_EQ(mpi_write_to_sgl(a.get(), out.sg.data(), n, &sign), 0);
			ASSERT_EQ(sign, 0);
			ASSERT_EQ(tohex(out.contents(n)), tohex(in));
			ASSERT_TRUE(out.gaps_intact());

			// And read back through a list, leading zeros and all.
			SgList src(layout, 1 + rng() % 4000);
			src.fill(in);
			auto b = own(mpi_read_raw_from_sgl(src.sg.data(), n));
			ASSERT_TRUE(b);
			ASSERT_EQ(value_hex(b.get()), gmp_hex(in));
			ASSERT_EQ(b->bit_count, a->bit_count);
			// The padding zeros must not turn into extra limbs.
			ASSERT_EQ(b->used, a->used);
		}
	}
}

TEST_F(MpiConvert, scatterlist_edges)
{
	// One limb into 6 bytes: 00 00 and the limb's four bytes.
	auto one = own(mpi_scanval("0x1"));
	auto full = own(mpi_scanval("0x12345678"));
	{
		SgList l({ 2, 4 });
		ASSERT_EQ(mpi_write_to_sgl(one.get(), l.sg.data(), 6, nullptr), 0);
		EXPECT_EQ(tohex(l.contents(6)), "000000000001");
		ASSERT_EQ(mpi_write_to_sgl(full.get(), l.sg.data(), 6, nullptr), 0);
		EXPECT_EQ(tohex(l.contents(6)), "000012345678");
	}
	{
		// Three bytes hold 0x000001 but not 0x12345678.
		SgList l({ 3 });
		EXPECT_EQ(mpi_write_to_sgl(full.get(), l.sg.data(), 3, nullptr), -EOVERFLOW);
		// The overflow is found before anything is stored, so the piece still holds its fill
		// pattern.
		EXPECT_EQ(tohex(l.contents(3)), "cccccc");
		ASSERT_EQ(mpi_write_to_sgl(one.get(), l.sg.data(), 3, nullptr), 0);
		EXPECT_EQ(tohex(l.contents(3)), "000001");
		// A list shorter than the count.
		EXPECT_EQ(mpi_write_to_sgl(one.get(), l.sg.data(), 4, nullptr), -EINVAL);
		auto neg = own(mpi_scanval("-0x7"));
		int sign = 0;
		ASSERT_EQ(mpi_write_to_sgl(neg.get(), l.sg.data(), 3, &sign), 0);
		// The sign comes back separately, and the list receives only the magnitude.
		EXPECT_EQ(sign, 1);
		EXPECT_EQ(tohex(l.contents(3)), "000007");
	}
	{
		SgList l({ 5, 5 });
		l.fill(bytes(10, 0));
		auto z = own(mpi_read_raw_from_sgl(l.sg.data(), 10));
		ASSERT_TRUE(z);
		EXPECT_EQ(z->used, 0u);
		EXPECT_EQ(z->bit_count, 0u);
		// The pieces hold ten bytes, so asking for eleven fails.
		EXPECT_EQ(mpi_read_raw_from_sgl(l.sg.data(), 11), nullptr);
		// Only the first n bytes count.
		bytes v = { 0, 0, 0, 0, 0, 0, 0, 0x3, 0x77, 0x88 };
		l.fill(v);
		auto a = own(mpi_read_raw_from_sgl(l.sg.data(), 9));
		ASSERT_TRUE(a);
		EXPECT_EQ(value_hex(a.get()), "377");
		// The ninth byte is the last one read, giving 0x377 with ten bits; the 0x88 after it is
		// ignored.
		EXPECT_EQ(a->bit_count, 10u);
	}
	{
		// More than 2048 significant bytes are refused; zeros in front
		// do not count.
		SgList l({ 1000, 1000, 1000 });
		bytes v(3000, 0x42);
		// 3000 - 951 leaves 2049 significant bytes, one too many, reported as 2049 * 8 = 16392
		// bits.
		std::fill(v.begin(), v.begin() + 951, 0);
		l.fill(v);
		KlogCapture log;
		EXPECT_EQ(mpi_read_raw_from_sgl(l.sg.data(), 3000), nullptr);
		EXPECT_EQ(log.texts(), std::vector<std::string>{ "MPI: mpi too large (16392 bits)" });
		v[951] = 0;
		l.fill(v);
		auto a = own(mpi_read_raw_from_sgl(l.sg.data(), 3000));
		ASSERT_TRUE(a);
		// Clearing one more byte leaves 2048. The top byte 0x42 has seven bits, so the count is
		// 2047 * 8 + 7 = 16383.
		EXPECT_EQ(a->bit_count, 2048u * 8 - 1);
		{
			auto f = ScopedAllocFailure::all();
			// The same list was read successfully just above, so only the failed allocation can
			// explain the null.
			EXPECT_EQ(mpi_read_raw_from_sgl(l.sg.data(), 3000), nullptr);
		}
	}
}

} // namespace
