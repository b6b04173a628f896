// IPv6 address classification: type bits and scope for each form.
#include "ktest.h"
#include <net/ipv6.h>
#include <zelvo/byteorder.h>

TEST(ipv6_addr_type, each_form)
{
	struct {
		u32 w[4];
		unsigned int type;
	} cases[] = {
		{{0, 0, 0, 0}, 0},
		{{0, 0, 0, 1}, 0x00020011},
		{{0, 0, 0, 0x0a000001}, 0x000e0081},
		{{0, 0, 0x0000ffff, 0x0a000001}, 0x000e1000},
		{{0, 0, 0x00010000, 1}, 0x000e0001},
		{{0, 1, 0, 0}, 0x000e0001},
		{{0x20010db8, 0, 0, 1}, 0x000e0001},
		{{0xfc000000, 0, 0, 1}, 0x000e0001},
		{{0xfe800000, 0, 0, 1}, 0x00020021},
		{{0xfebf0000, 0, 0, 1}, 0x00020021},
		{{0xfec00000, 0, 0, 1}, 0x00050041},
		{{0xff010000, 0, 0, 1}, 0x00010012},
		{{0xff020000, 0, 0, 1}, 0x00020022},
		{{0xff050000, 0, 0, 1}, 0x00050042},
		{{0xff0e0000, 0, 0, 1}, 0x000e0002},
		{{0xff180000, 0, 0, 1}, 0x00080002},
	};
	for (auto &c : cases) {
		struct in6_addr a;
		for (int i = 0; i < 4; i++)
			a.s6_addr32[i] = htonl(c.w[i]);
		EXPECT_EQ((unsigned int)__ipv6_addr_type(&a), c.type) << std::hex << c.w[0] << ":" << c.w[3];
		EXPECT_EQ((unsigned int)ipv6_addr_type(&a), c.type & 0xffff);
	}
}
