// The FIB's /proc/net files against golden text for a fixed route set:
// fib_trie's node walk, fib_triestat's counts and route's padded lines
// of the main table alone, with the local table sharing the main trie
// and after it has a trie of its own.
#include <string>

#include "support/kfib.h"
#include "support/kproc_net.h"
#include <zelvo/user_namespace.h>

namespace {

// Tests run with the RTNL lock held, as the base fixture leaves it. Mounting happens under it, but
// reading and unmounting are done with it released, so those helpers must hand it back locked.
struct fib_proc : kfib_env {
	struct vfsmount *mnt = nullptr;

	void SetUp() override
	{
		kfib_env::SetUp();
		host_user_reset();
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
		// The FIB's per-namespace set-up made the files at boot; each test makes its own.
		static bool boot_files_removed;
		// The static flag limits this to the first test of the process; after that, TearDown
		// removes the files each test made, and fib_proc_init can create them anew.
		if (!boot_files_removed) {
			boot_files_removed = true;
			fib_proc_exit(&init_net);
		}
		ASSERT_EQ(fib_proc_init(&init_net), 0);
	}
	void TearDown() override
	{
		// The files go first, then the mount they were read through. The lock is dropped for the
		// unmount alone and is held again for the base TearDown.
		fib_proc_exit(&init_net);
		rtnl_unlock();
		proc_test_umount(mnt);
		rtnl_lock();
		// A test may have split the local table, which replaces its record, so the pointer is
		// fetched again before the base fixture uses it.
		local_tb = fib_table_get(&init_net, RT_TABLE_LOCAL);
		kfib_env::TearDown();
	}
	// Call with RTNL held: it is released for the read and taken again before returning.
	std::string read(const char *name)
	{
		rtnl_unlock();
		std::string t = kproc_net_read(mnt, name);
		rtnl_lock();
		return t;
	}
	// A gateway of 0 means none. The assertion returns from this helper only, so a failed insert
	// is reported but the calling test goes on.
	void add(__be32 dst, u8 len, u8 type, u8 scope, u32 table, __be32 gw = 0, u32 prio = 0)
	{
		struct fib_config cfg = on_a(dst, len, scope);
		cfg.fc_type = type;
		cfg.fc_table = table;
		cfg.fc_priority = prio;
		if (gw) {
			cfg.fc_gw4 = gw;
			cfg.fc_gw_family = AF_INET;
		}
		// The table id in the config and the table passed to insert must agree; ids other than
		// local go to main here.
		ASSERT_EQ(insert(cfg, table == RT_TABLE_LOCAL ? local_tb : main_tb), 0) << msg();
	}
};

std::string padded(const std::string &line) { return line + std::string(127 - line.size(), ' ') + "\n"; }

TEST_F(fib_proc, empty_tables)
{
	// An empty trie prints nothing here, not even its heading, whereas fib_triestat prints a block
	// for each table.
	EXPECT_EQ(read("fib_trie"), "");
	std::string block = "\tAver depth:     0.00\n\tMax depth:      0\n\tLeaves:         0\n\tPrefixes:       0\n"
			    "\tInternal nodes: 0\n\t\n\tPointers: 0\nNull ptrs: 0\nTotal size: 0  kB\n";
	EXPECT_EQ(read("fib_triestat"),
		  "Basic info: size of leaf: 32 bytes, size of tnode: 28 bytes.\nId 253:\n" + block + "Main:\n" + block +
			  "Local:\n" + block);
	EXPECT_EQ(read("route"),
		  padded("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"));
}

TEST_F(fib_proc, golden_route_set_shared_then_split)
{
	// This link-scope route comes first because the next one needs it to reach its gateway,
	// 10.0.0.9.
	add(kfib_addr(10, 0, 0, 0), 8, RTN_UNICAST, RT_SCOPE_LINK, RT_TABLE_MAIN);
	add(kfib_addr(10, 1, 0, 0), 16, RTN_UNICAST, RT_SCOPE_UNIVERSE, RT_TABLE_MAIN, kfib_addr(10, 0, 0, 9), 7);
	add(kfib_addr(10, 0, 0, 1), 32, RTN_LOCAL, RT_SCOPE_HOST, RT_TABLE_LOCAL);
	add(kfib_addr(10, 255, 255, 255), 32, RTN_BROADCAST, RT_SCOPE_LINK, RT_TABLE_LOCAL);
	// It names no device, which the route file shows as "*" in the interface column.
	struct fib_config rej = kfib_route(kfib_addr(192, 168, 0, 0), 16);
	rej.fc_type = RTN_UNREACHABLE;
	ASSERT_EQ(insert(rej), 0) << msg();

	std::string hdr = padded("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
	std::string route_lines = hdr + padded("fiba\t0A000000\t00000000\t0001\t0\t0\t0\tFF000000\t0\t0\t0") +
				  padded("fiba\t0A010000\t0A000009\t0003\t0\t0\t7\tFFFF0000\t0\t0\t0") +
				  padded("*\tC0A80000\t00000000\t0201\t0\t0\t0\tFFFF0000\t0\t0\t0");
	EXPECT_EQ(read("route"), route_lines) << "only table 254, in key order";
	// The local table shares the main trie: both headers show the same nodes.
	const std::string shared_trie = "  +-- 0.0.0.0/0 2 0 2\n"
					"     +-- 10.0.0.0/8 2 0 2\n"
					"        +-- 10.0.0.0/15 2 0 2\n"
					"           +-- 10.0.0.0/31 1 0 0\n"
					"              |-- 10.0.0.0\n"
					"                 /8 link UNICAST\n"
					"              |-- 10.0.0.1\n"
					"                 /32 host LOCAL\n"
					"           |-- 10.1.0.0\n"
					"              /16 universe UNICAST\n"
					"        |-- 10.255.255.255\n"
					"           /32 link BROADCAST\n"
					"     |-- 192.168.0.0\n"
					"        /16 universe UNREACHABLE\n";
	// A node line gives prefix, index bits, full children and empty children. The root indexes the
	// top two bits: 10.x falls in slot 0 and 192.x in slot 3, so two of its four slots are empty.
	EXPECT_EQ(read("fib_trie"), "Main:\n" + shared_trie + "Local:\n" + shared_trie);
	const std::string empty = "\tAver depth:     0.00\n\tMax depth:      0\n\tLeaves:         0\n\tPrefixes:       0\n"
				  "\tInternal nodes: 0\n\t\n\tPointers: 0\nNull ptrs: 0\nTotal size: 0  kB\n";
	// Depths 4, 4, 3, 2, 1; 32 x 5 + 36 x 5 + 28 x 4 + 4 x 14 = 508 bytes.
	const std::string shared_stat = "\tAver depth:     2.80\n\tMax depth:      4\n\tLeaves:         5\n"
					"\tPrefixes:       5\n\tInternal nodes: 4\n\t  1: 1  2: 3\n\tPointers: 14\n"
					"Null ptrs: 6\nTotal size: 1  kB\n";
	// The depths sum to 14 over 5 leaves, hence 2.80. Three 2-bit nodes and one 1-bit node hold 4
	// x 3 + 2 = 14 pointers, 6 of them null, and 508 bytes round up to 1 kB.
	EXPECT_EQ(read("fib_triestat"), "Basic info: size of leaf: 32 bytes, size of tnode: 28 bytes.\nId 253:\n" +
						empty + "Main:\n" + shared_stat + "Local:\n" + shared_stat);

	ASSERT_EQ(fib_split_local(&init_net), 0);
	// The split replaced the local table's record, so the old pointer must not be used for it.
	local_tb = fib_table_get(&init_net, RT_TABLE_LOCAL);
	// This file left out the local entries before, so moving them away changes nothing in it.
	EXPECT_EQ(read("route"), route_lines);
	EXPECT_EQ(read("fib_trie"), "Main:\n"
				    "  +-- 0.0.0.0/0 2 0 2\n"
				    "     +-- 10.0.0.0/15 2 0 2\n"
				    "        |-- 10.0.0.0\n"
				    "           /8 link UNICAST\n"
				    "        |-- 10.1.0.0\n"
				    "           /16 universe UNICAST\n"
				    "     |-- 192.168.0.0\n"
				    "        /16 universe UNREACHABLE\n"
				    "Local:\n"
				    "  +-- 10.0.0.0/8 2 0 2\n"
				    "     |-- 10.0.0.1\n"
				    "        /32 host LOCAL\n"
				    "     |-- 10.255.255.255\n"
				    "        /32 link BROADCAST\n");
}

TEST_F(fib_proc, route_lines_stay_in_order_across_reads)
{
	// 40 lines of 128 bytes: the file is read in many pieces and resumes at the remembered leaf.
	std::string want = padded("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
	for (int i = 1; i <= 40; i++) {
		// Addresses are added in ascending order, so insertion order is also the key order in
		// which the file lists them.
		add(kfib_addr(10, 9, 0, (u8)i), 32, RTN_UNICAST, RT_SCOPE_LINK, RT_TABLE_MAIN);
		const char *hex = "0123456789ABCDEF";
		// The last octet is written as two hex digits: i = 40 gives 28, so the line shows
		// 0A090028. Flags 0005 are up plus host, for a /32.
		want += padded(std::string("fiba\t0A0900") + hex[i >> 4] + hex[i & 15] +
			       "\t00000000\t0005\t0\t0\t0\tFFFFFFFF\t0\t0\t0");
	}
	EXPECT_EQ(read("route"), want);
}

} // namespace
