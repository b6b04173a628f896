#include <random>

#include "ktest.h"
#include <arch/checksum.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <uapi/in6.h>

namespace {
// RFC 1071 over big-endian 16-bit words, folded to 16 bits.
u16 ref_sum(const std::vector<u8> &b)
{
	u32 s = 0;
	for (size_t i = 0; i < b.size(); i += 2)
		s += (u32)b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (u16)s;
}

// The 16-bit fold of a 32-bit partial sum, as its bytes in memory.
std::vector<u8> folded_bytes(__wsum sum)
{
	u32 s = sum;
	s = (s & 0xffff) + (s >> 16);
	s = (s & 0xffff) + (s >> 16);
	u16 h = (u16)s;
	u8 b[2];
	memcpy(b, &h, 2);
	return { b[0], b[1] };
}

std::vector<u8> be_bytes(u16 v) { return { (u8)(v >> 8), (u8)v }; }
} // namespace

// A native-order sum, stored natively, gives the network-order bytes.
TEST(checksum, partial_sum_matches_rfc1071)
{
	std::mt19937 gen(8);
	for (int len = 0; len < 300; len++) {
		std::vector<u8> b(len);
		for (auto &x : b)
			x = (u8)gen();
		for (size_t off : { 0, 1, 3 }) {
			std::vector<u8> buf(off + len + 1);
			memcpy(buf.data() + off, b.data(), len);
			EXPECT_EQ(folded_bytes(__csum_partial(buf.data() + off, len, 0)), be_bytes(ref_sum(b)))
				<< len << " at " << off;
		}
	}
	// Carries wrap around: 0xffff words summed far past 32 bits.
	std::vector<u8> ones(70000, 0xff);
	EXPECT_EQ(folded_bytes(__csum_partial(ones.data(), (int)ones.size(), 0xffffffffu)),
		  std::vector<u8>({ 0xff, 0xff }));
}

TEST(checksum, copies_and_user_faults)
{
	host_user_reset();
	char *u = (char *)HOST_USER_START;
	std::vector<u8> data(100);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (u8)(i * 13 + 5);
	u8 dst[100];
	__wsum s = csum_partial_copy_generic(data.data(), dst, 100);
	EXPECT_EQ(memcmp(dst, data.data(), 100), 0);
	EXPECT_EQ(folded_bytes(s), be_bytes(ref_sum(data)));
	EXPECT_NE(csum_partial_copy_generic(dst, dst, 0), 0u) << "an empty copy still sums to non-zero";

	EXPECT_EQ(csum_copy_to_user_checked(data.data(), u, 100), s);
	EXPECT_EQ(memcmp(u, data.data(), 100), 0);
	memset(dst, 0, sizeof(dst));
	EXPECT_EQ(csum_copy_from_user_checked(u, dst, 100), s);
	EXPECT_EQ(memcmp(dst, data.data(), 100), 0);
	EXPECT_EQ(mfspr(SPRN_PID), 0u) << "window closed";

	EXPECT_EQ(csum_copy_from_user_checked((const void *)(TASK_SIZE - 50), dst, 100), 0u) << "bad range";
	EXPECT_EQ(csum_copy_to_user_checked(data.data(), (void *)(TASK_SIZE - 50), 100), 0u);
	host_user_set_pages(HOST_USER_START + 4096, 1, HOST_USER_ABSENT);
	EXPECT_EQ(csum_copy_from_user_checked(u + 4096 - 50, dst, 100), 0u) << "a fault";
	EXPECT_EQ(csum_copy_to_user_checked(data.data(), u + 4096 - 50, 100), 0u);
	EXPECT_EQ(mfspr(SPRN_PID), 0u);
	host_user_reset();
}

TEST(checksum, ipv6_pseudo_header)
{
	struct in6_addr a, b;
	memset(&a, 0xff, sizeof(a));
	memset(&b, 0xff, sizeof(b));
	// All-ones words sum to all ones: the complement of the fold is 0.
	__sum16 s = csum_ipv6_magic(&a, &b, 0, 0, 0xffffffff);
	EXPECT_EQ(s, 0);
	memset(&a, 0, sizeof(a));
	memset(&b, 0, sizeof(b));
	u32 r = csum_ipv6_magic(&a, &b, 0x10000, 6, 0);
	EXPECT_EQ(r >> 16, 0u) << "a 16-bit value";
	// Length and protocol fold into one word, stored in the wire's byte order.
	__sum16 folded = (__sum16)r;
	EXPECT_EQ(std::vector<u8>((u8 *)&folded, (u8 *)&folded + 2), be_bytes((u16)~(0x0001 + 0x0006)));
}
