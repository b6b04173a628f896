/*
 * Checks which texts mac_pton accepts as a MAC address, and that a refused text leaves the output
 * bytes alone.
 */
#include "ktest.h"
#include <zelvo/net_utils.h>

TEST(net_utils, mac_pton)
{
	struct {
		const char *text;
		bool ok;
		u8 mac[6];
	} cases[] = {
		{ "00:11:22:aa:BB:ff", true, { 0x00, 0x11, 0x22, 0xaa, 0xbb, 0xff } },
		{ "00:11:22:aa:bb:ff and more", true, { 0x00, 0x11, 0x22, 0xaa, 0xbb, 0xff } },
		{ "00-11-22-aa-bb-ff", false, {} },
		{ "0:11:22:aa:bb:ff0", false, {} },
		{ "00:11:22:aa:bb:f", false, {} },
		{ "00:11:22:aa:bb:fg", false, {} },
		{ "00:11:22:aa:bb", false, {} },
		{ "", false, {} },
	};
	for (auto &c : cases) {
		// The 9s are a sentinel: a refused text must leave all six, even when its first pairs were
		// valid.
		u8 mac[6] = { 9, 9, 9, 9, 9, 9 };
		EXPECT_EQ(mac_pton(c.text, mac), c.ok) << c.text;
		for (int i = 0; i < 6; i++)
			EXPECT_EQ(mac[i], c.ok ? c.mac[i] : 9) << c.text << " byte " << i;
	}
}
