// Stable-privacy interface identifiers: the 64-byte input block and one
// SHA-1 compression, checked against OpenSSL's block function, and the
// link-local address a device gets in that mode.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <cstring>
#include "support/kaddrconf.h"
#include <zelvo/errno.h>

namespace {

// OpenSSL's view of the same block: secret, prefix, hardware address, counter.
struct in6_addr openssl_stable(const u8 secret[16], const struct in6_addr &prefix, const u8 *hw, size_t hwlen,
			       u8 dad_count)
{
	// Bytes that are not filled below must be zero, because the compression reads all 64: with a
	// 6-byte address that is 30 to 55, and 57 to 63. The hardware address starts at 24 and the
	// counter sits at 56, so hwlen may be at most 32.
	u8 block[64] = {};
	memcpy(block, secret, 16);
	memcpy(block + 16, &prefix, 8);
	memcpy(block + 24, hw, hwlen);
	block[56] = dad_count;
	SHA_CTX c;
	SHA1_Init(&c);
	// This compresses exactly one block, without the padding and length that SHA1_Final would add.
	// The state words are in host order, hence htonl below.
	SHA1_Transform(&c, block);
	struct in6_addr out = prefix;
	out.s6_addr32[2] = htonl(c.h0);
	out.s6_addr32[3] = htonl(c.h1);
	return out;
}

struct addrconf_stable : kaddrconf_env {};

TEST_F(addrconf_stable, identifiers_match_openssl_and_need_a_secret)
{
	static const u8 mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
	struct net_device *d = add_dev("st0", false, 1500, mac);
	memcpy(d->perm_addr, mac, 6);
	struct inet6_dev *idev = __in6_dev_get(d);
	struct in6_addr addr = a6("2001:db8:1:2::");
	// The secret has not been marked initialized yet, so generation must refuse rather than hash
	// zeros.
	EXPECT_EQ(ipv6_generate_stable_address(&addr, 0, idev), -1) << "no secret anywhere";

	const u8 secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	memcpy(&idev->cnf.stable_secret.secret, secret, 16);
	idev->cnf.stable_secret.initialized = true;
	for (u8 count : {0, 1, 7}) {
		struct in6_addr got = a6("2001:db8:1:2::");
		ASSERT_EQ(ipv6_generate_stable_address(&got, count, idev), 0);
		EXPECT_EQ(text(got), text(openssl_stable(secret, a6("2001:db8:1:2::"), mac, 6, count))) << (int)count;
	}

	// The mode has to be set before the device goes up, since the link-local address is made by
	// open().
	idev->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
	open(d);
	struct in6_addr ll = openssl_stable(secret, a6("fe80::"), mac, 6, 0);
	struct inet6_ifaddr *ifp = find(d, text(ll).c_str());
	ASSERT_TRUE(ifp) << text(ll);
	EXPECT_TRUE(ifp->flags & IFA_F_STABLE_PRIVACY);
	EXPECT_EQ(ifp->ifa_proto, IFAPROT_KERNEL_LL);
	// A single address also shows that no second link-local address was formed from the MAC.
	EXPECT_EQ(addrs(d).size(), 1u);
}

TEST_F(addrconf_stable, random_mode_draws_a_secret_once)
{
	struct net_device *d = add_dev("st1", false);
	struct inet6_dev *idev = __in6_dev_get(d);
	idev->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_RANDOM;
	open(d);
	EXPECT_TRUE(idev->cnf.stable_secret.initialized);
	ASSERT_EQ(addrs(d).size(), 1u);
	// The head of an empty list points to itself, so this says that the list holds an entry.
	EXPECT_TRUE(__in6_dev_get(d)->addr_list.next != &idev->addr_list);
}

} // namespace
