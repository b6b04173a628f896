// Neighbour-discovery options: the parser files the first of each kind,
// the first and last prefix and user options, and refuses a malformed
// option area as a whole.
#include "ktest.h"
#include <vector>
#include <net/ndisc.h>
#include <zelvo/netdevice.h>

namespace {

struct opt_case {
	const char *what;
	std::vector<u8> area;
	bool ok;
};

struct net_device *plain_dev()
{
	static struct net_device *dev = (struct net_device *)calloc(1, sizeof(struct net_device));
	dev->addr_len = 6;
	dev->type = 1;
	return dev;
}

TEST(ndisc_options, malformed_areas_are_refused_whole)
{
	const opt_case cases[] = {
		{"empty", {}, true},
		{"one option", {1, 1, 0, 0, 0, 0, 0, 0}, true},
		{"zero length", {1, 0, 0, 0, 0, 0, 0, 0}, false},
		{"longer than the area", {1, 2, 0, 0, 0, 0, 0, 0}, false},
		{"a trailing byte", {1, 1, 0, 0, 0, 0, 0, 0, 5}, false},
		{"unknown types are skipped", {200, 1, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0}, true},
	};
	for (const opt_case &c : cases) {
		struct ndisc_options nd;
		std::vector<u8> buf = c.area;
		buf.push_back(0);
		struct ndisc_options *r = ndisc_parse_options(plain_dev(), buf.data(), (int)c.area.size(), &nd);
		EXPECT_EQ(r != nullptr, c.ok) << c.what;
	}
	struct ndisc_options nd;
	u8 b[8] = {};
	EXPECT_EQ(ndisc_parse_options(plain_dev(), nullptr, 0, &nd), nullptr);
	EXPECT_EQ(ndisc_parse_options(plain_dev(), b, -1, &nd), nullptr);
	EXPECT_EQ(ndisc_parse_options(plain_dev(), b, 8, nullptr), nullptr);
}

TEST(ndisc_options, slots_keep_the_first_of_a_kind_and_both_ends_of_prefixes_and_user_options)
{
	std::vector<u8> area;
	auto add = [&](u8 type, u8 len8) {
		size_t at = area.size();
		area.resize(at + len8 * 8u);
		area[at] = type;
		area[at + 1] = len8;
		return at;
	};
	size_t src1 = add(ND_OPT_SOURCE_LL_ADDR, 1);
	add(ND_OPT_SOURCE_LL_ADDR, 1);
	size_t pi1 = add(ND_OPT_PREFIX_INFO, 4);
	size_t mtu = add(ND_OPT_MTU, 1);
	size_t rdnss = add(ND_OPT_RDNSS, 3);
	size_t pi2 = add(ND_OPT_PREFIX_INFO, 4);
	size_t nonce = add(ND_OPT_NONCE, 1);
	struct ndisc_options nd;
	ASSERT_EQ(ndisc_parse_options(plain_dev(), area.data(), (int)area.size(), &nd), &nd);
	auto at = [&](size_t off) { return (struct nd_opt_hdr *)(area.data() + off); };
	EXPECT_EQ(nd.nd_opts_src_lladdr, at(src1)) << "the first one counts";
	EXPECT_EQ(nd.nd_opts_tgt_lladdr, nullptr);
	EXPECT_EQ(nd.nd_opts_pi, at(pi1));
	EXPECT_EQ(nd.nd_opts_pi_end, at(pi2));
	EXPECT_EQ(nd.nd_opts_mtu, at(mtu));
	EXPECT_EQ(nd.nd_opts_nonce, at(nonce));
	EXPECT_EQ(nd.nd_useropts, at(pi1)) << "prefix options are user options too";
	EXPECT_EQ(nd.nd_useropts_end, at(pi2));
	(void)rdnss;
	for (int slot = 6; slot < 14; slot++)
		EXPECT_EQ(nd.nd_opt_array[slot], nullptr) << slot;
}

TEST(ndisc_options, link_layer_options_must_fit_the_device_exactly)
{
	struct net_device *dev = plain_dev();
	u8 opt[16] = {ND_OPT_TARGET_LL_ADDR, 1, 1, 2, 3, 4, 5, 6};
	EXPECT_EQ(ndisc_opt_addr_space(dev), 8);
	EXPECT_EQ(ndisc_opt_addr_data((struct nd_opt_hdr *)opt, dev), opt + 2);
	opt[1] = 2;
	EXPECT_EQ(ndisc_opt_addr_data((struct nd_opt_hdr *)opt, dev), nullptr);
	// Two pad bytes on InfiniBand: a 20-byte address takes 24 bytes.
	struct net_device ib = *dev;
	ib.type = ARPHRD_INFINIBAND;
	ib.addr_len = 20;
	EXPECT_EQ(ndisc_opt_addr_space(&ib), 24);
	opt[1] = 3;
	EXPECT_EQ(ndisc_opt_addr_data((struct nd_opt_hdr *)opt, &ib), opt + 4);
}

} // namespace
