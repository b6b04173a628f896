// Netfilter socket-option ranges: half-open ranges per family, overlap
// refused, calls routed by range, and no range meaning ENOPROTOOPT.
#include "nf_env.h"
#include <net/nf_sockopt.h>

namespace {

std::vector<std::string> served;

int set_a(struct sock *, int opt, struct ukptr, unsigned int) { served.push_back("a set " + std::to_string(opt)); return 0; }
int get_a(struct sock *, int opt, void __user *, int *) { served.push_back("a get " + std::to_string(opt)); return 0; }
int set_b(struct sock *, int opt, struct ukptr, unsigned int) { served.push_back("b set " + std::to_string(opt)); return 3; }
int get_b(struct sock *, int opt, void __user *, int *) { served.push_back("b get " + std::to_string(opt)); return 4; }

struct nf_sockopt_ops ranges(u8 pf, int smin, int smax, int gmin, int gmax, bool first)
{
	return {{}, pf, smin, smax, first ? set_a : set_b, gmin, gmax, first ? get_a : get_b, nullptr};
}

} // namespace

TEST(nf_sockopt, ranges_are_half_open_and_may_not_overlap)
{
	ktest_boot();
	struct nf_sockopt_ops a = ranges(NFPROTO_IPV4, 64, 68, 64, 66, true);
	struct nf_sockopt_ops b = ranges(NFPROTO_IPV4, 68, 70, 66, 70, false);
	struct nf_sockopt_ops set_overlap = ranges(NFPROTO_IPV4, 67, 70, 90, 91, false);
	struct nf_sockopt_ops get_overlap = ranges(NFPROTO_IPV4, 90, 91, 65, 67, false);
	struct nf_sockopt_ops v6 = ranges(NFPROTO_IPV6, 64, 68, 64, 68, false);

	ASSERT_EQ(nf_register_sockopt(&a), 0);
	ASSERT_EQ(nf_register_sockopt(&b), 0);
	EXPECT_EQ(nf_register_sockopt(&set_overlap), -EBUSY);
	EXPECT_EQ(nf_register_sockopt(&get_overlap), -EBUSY);
	EXPECT_EQ(nf_register_sockopt(&v6), 0) << "families keep their own ranges";

	EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 67, ukptr_kernel(nullptr), 0), 0);
	EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 68, ukptr_kernel(nullptr), 0), 3);
	EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 70, ukptr_kernel(nullptr), 0), -ENOPROTOOPT);
	EXPECT_EQ(nf_getsockopt(nullptr, NFPROTO_IPV4, 66, nullptr, nullptr), 4);
	EXPECT_EQ(nf_getsockopt(nullptr, NFPROTO_IPV4, 63, nullptr, nullptr), -ENOPROTOOPT);
	EXPECT_EQ(served, (std::vector<std::string>{"a set 67", "b set 68", "b get 66"}));

	nf_unregister_sockopt(&a);
	nf_unregister_sockopt(&b);
	nf_unregister_sockopt(&v6);
	EXPECT_EQ(nf_register_sockopt(&set_overlap), 0) << "unregistered ranges are free again";
	nf_unregister_sockopt(&set_overlap);
}

TEST(nf_sockopt, nothing_registered_answers_no_such_option)
{
	ktest_boot();
	for (int opt = 0; opt < 128; opt++) {
		int len = 4;
		ASSERT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, opt, ukptr_kernel(&len), 4), -ENOPROTOOPT) << opt;
		ASSERT_EQ(nf_getsockopt(nullptr, NFPROTO_IPV6, opt, nullptr, &len), -ENOPROTOOPT) << opt;
	}
}
