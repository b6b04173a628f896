// Key digests and HMACs against OpenSSL on random keys and messages, the
// one-time warning for an over-long message, and the ADD_ADDR message.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <random>
#include <vector>

#include "ktest.h"
#include "support/klog.h"
#include "../../../net/mptcp/protocol.h"
#include <zelvo/unaligned.h>
#include <zelvo/bug.h>

namespace {

// Joins the two keys into one 16-byte HMAC key, big-endian, with k1 in bytes 0 to 7 and k2 in
// bytes 8 to 15. The order matters: exchanging k1 and k2 gives another HMAC, which the ADD_ADDR
// test checks.
std::vector<u8> be_keys(u64 k1, u64 k2)
{
	std::vector<u8> k(16);
	put_unaligned_be64(k1, k.data());
	put_unaligned_be64(k2, k.data() + 8);
	return k;
}

// OpenSSL's answer serves as the reference for the HMAC tests. It stores the digest length in n,
// so the check for 32 shows that out was filled before it is copied.
std::vector<u8> openssl_hmac(u64 k1, u64 k2, const u8 *msg, size_t len)
{
	auto key = be_keys(k1, k2);
	u8 out[32];
	unsigned int n = 0;
	EXPECT_TRUE(HMAC(EVP_sha256(), key.data(), (int)key.size(), msg, len, out, &n));
	EXPECT_EQ(n, 32u);
	return std::vector<u8>(out, out + 32);
}

TEST(mptcp_crypto, key_digest_is_the_head_and_tail_of_one_sha256)
{
	// A fixed seed repeats the same keys on each run, so a failure can be reproduced.
	std::mt19937 rng(122);
	for (int i = 0; i < 200; i++) {
		u64 key = (u64)rng() << 32 | rng();
		u8 in[8], d[32];
		put_unaligned_be64(key, in);
		SHA256(in, 8, d);
		u32 token = 0;
		u64 idsn = 0;
		mptcp_key_digest(key, &token, &idsn);
		EXPECT_EQ(token, get_unaligned_be32(d));
		// The token is digest bytes 0 to 3 and the initial data sequence is bytes 24 to 31, both
		// read big-endian.
		EXPECT_EQ(idsn, get_unaligned_be64(d + 24));
		// Either output may be left out.
		u32 t2 = 0;
		mptcp_key_digest(key, &t2, nullptr);
		EXPECT_EQ(t2, token);
		u64 i2 = 0;
		mptcp_key_digest(key, nullptr, &i2);
		EXPECT_EQ(i2, idsn);
	}
}

TEST(mptcp_crypto, hmac_matches_openssl_for_every_length_up_to_32)
{
	std::mt19937 rng(2104);
	for (int len = 0; len <= 32; len++) {
		for (int r = 0; r < 8; r++) {
			u64 k1 = (u64)rng() << 32 | rng(), k2 = (u64)rng() << 32 | rng();
			// One byte more than the longest length: at length 0 there is still storage to point
			// at, and the byte past len is random, so hashing it would change the result.
			std::vector<u8> msg(33);
			for (auto &b : msg)
				b = (u8)rng();
			u8 got[32];
			mptcp_hmac_sha256(k1, k2, msg.data(), len, got);
			EXPECT_EQ(std::vector<u8>(got, got + 32), openssl_hmac(k1, k2, msg.data(), (size_t)len)) << len;
		}
	}
}

TEST(mptcp_crypto, a_33_byte_message_warns_once_and_uses_32)
{
	u8 msg[34];
	for (int i = 0; i < 34; i++)
		msg[i] = (u8)(i * 7);
	bug_clear_once_marks();
	KlogCapture log;
	u8 got[32];
	mptcp_hmac_sha256(1, 2, msg, 33, got);
	EXPECT_EQ(std::vector<u8>(got, got + 32), openssl_hmac(1, 2, msg, 32));
	std::string first = log.joined();
	EXPECT_TRUE(log.contains("net/mptcp/crypto.cpp")) << first;
	mptcp_hmac_sha256(1, 2, msg, 34, got);
	EXPECT_EQ(std::vector<u8>(got, got + 32), openssl_hmac(1, 2, msg, 32));
	EXPECT_EQ(log.joined(), first);
	// Exactly 32 bytes is no fault.
	bug_clear_once_marks();
	log.clear();
	mptcp_hmac_sha256(1, 2, msg, 32, got);
	EXPECT_TRUE(log.lines().empty()) << log.joined();
}

TEST(mptcp_crypto, add_addr_hmac_covers_id_address_and_port)
{
	struct mptcp_addr_info a = {};
	a.id = 5;
	a.family = AF_INET;
	a.addr.s_addr = htonl(0x0a000002);
	// The message is the id, the address in network order and two port bytes. A port of zero still
	// takes its two bytes.
	u8 m4[7] = {5, 10, 0, 0, 2, 0, 0};
	auto want = openssl_hmac(11, 22, m4, sizeof(m4));
	EXPECT_EQ(mptcp_add_addr_hmac(11, 22, &a), get_unaligned_be64(&want[24]));
	a.port = htons(8080);
	// 8080 is 0x1f90, so the port bytes are 0x1f and 0x90.
	m4[5] = 8080 >> 8;
	m4[6] = 8080 & 0xff;
	want = openssl_hmac(11, 22, m4, sizeof(m4));
	EXPECT_EQ(mptcp_add_addr_hmac(11, 22, &a), get_unaligned_be64(&want[24]));

	a.family = AF_INET6;
	a.port = 0;
	u8 m6[19] = {5};
	for (int i = 0; i < 16; i++)
		a.addr6.s6_addr[i] = m6[1 + i] = (u8)(0x20 + i);
	want = openssl_hmac(33, 44, m6, sizeof(m6));
	EXPECT_EQ(mptcp_add_addr_hmac(33, 44, &a), get_unaligned_be64(&want[24]));
	// The receiver checks with the keys the other way round.
	EXPECT_NE(mptcp_add_addr_hmac(44, 33, &a), get_unaligned_be64(&want[24]));

	a.family = 0;
	// With neither address family the message is the id and port alone, though a still holds an
	// IPv6 address.
	u8 m0[3] = {5, 0, 0};
	want = openssl_hmac(1, 2, m0, sizeof(m0));
	EXPECT_EQ(mptcp_add_addr_hmac(1, 2, &a), get_unaligned_be64(&want[24]));
}

} // namespace
