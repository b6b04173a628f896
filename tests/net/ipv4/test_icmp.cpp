// ICMP: the extension structure of a queued error.
#include <string>
#include <vector>
#include <cstring>

#include "support/kfib.h"
#include "support/ksockfamily.h"
#include <net/icmp.h>
#include <zelvo/checksum.h>
#include <zelvo/skbuff.h>
#include <zelvo/unaligned.h>

namespace {

struct icmp_ext : kfib_env {
	void SetUp() override
	{
		kfib_env::SetUp();
		rtnl_unlock();
	}
	void TearDown() override
	{
		rcu_test_end_grace_period();
		rtnl_lock();
		kfib_env::TearDown();
	}
};

// An error as the error queue holds it: ICMP header, the quoted IPv4 and
// UDP headers already pulled, then the rest of the 128-byte quote and ext.
struct sk_buff *queued_error(const std::string &ext)
{
	std::string pkt(8 + 128, '\0');
	pkt[0] = 3, pkt[1] = 3;
	pkt[8] = 0x45;
	pkt += ext;
	struct sk_buff *skb = alloc_skb((unsigned int)pkt.size(), GFP_KERNEL);
	if (!skb)
		return nullptr;
	memcpy(skb_put(skb, (unsigned int)pkt.size()), pkt.data(), pkt.size());
	skb_reset_transport_header(skb);
	skb_pull(skb, 8 + 28);
	return skb;
}

// Extension header of the version, then objects of the given lengths; summed when asked.
std::string ext_struct(u8 version, std::vector<u16> objs, bool sum, bool spoil = false)
{
	std::string s(4, '\0');
	s[0] = (char)(version << 4);
	for (u16 len : objs) {
		std::string o(len < 4 ? 4 : len, '\x11');
		put_unaligned_be16(len, o.data());
		s += o;
	}
	if (sum) {
		__sum16 c = csum_fold(__csum_partial(s.data(), (int)s.size(), 0));
		memcpy(s.data() + 2, &c, 2);
		if (spoil)
			s[3] ^= 1;
	}
	return s;
}

TEST_F(icmp_ext, rfc4884_locates_and_checks_the_structure)
{
	const struct {
		const char *what;
		std::string ext;
		int off;
		u16 len;
		u8 flags;
	} cases[] = {
		{"offset below 128 fills nothing", ext_struct(2, {8}, true), 127, 0, 0},
		{"summed version 2 with one object", ext_struct(2, {8}, true), 128, 100, 0},
		{"no checksum, two objects", ext_struct(2, {8, 12}, false), 128, 100, 0},
		{"version 1 is left unchecked", ext_struct(1, {2}, false), 128, 100, 0},
		{"bad checksum", ext_struct(2, {8}, true, true), 128, 100, ICMP_EXT_REPORT_INVALID},
		{"object shorter than its header", ext_struct(2, {2}, false), 128, 100, ICMP_EXT_REPORT_INVALID},
		{"object past the end", ext_struct(2, {8}, false).substr(0, 10), 128, 100, ICMP_EXT_REPORT_INVALID},
		{"header past the end fills nothing", "\x20\0", 128, 0, 0},
		{"offset beyond the quote fills nothing", ext_struct(2, {8}, true), 240, 0, 0},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = queued_error(c.ext);
		ASSERT_TRUE(skb);
		struct icmp_ext_report r = {};
		ip_icmp_error_rfc4884(skb, &r, 8, c.off);
		EXPECT_EQ(r.len, c.len) << c.what;
		EXPECT_EQ(r.flags, c.flags) << c.what;
		kfree_skb(skb);
	}
}

} // namespace
