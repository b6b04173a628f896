// The QUICC Engine Ethernet driver on the engine's register model: the
// probe of each node shape, the configuration checks of the channel's
// start-up as tables, the station-address refusal of open, and the ethtool
// operations (rings, pause, the statistics groups).
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "drivers/of/of_test.h"
#include "sim/qe_model.h"

#include <soc/fsl/qe/qe.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/netdevice.h>
#include <zelvo/of_platform.h>
#include <zelvo/platform_device.h>
#include <zelvo/rtnetlink.h>
#include <uapi/ethtool.h>

#include "../../../../../drivers/net/ethernet/freescale/ucc_geth.h"

using namespace oftest;

namespace {

class UccGeth : public ::testing::Test {
protected:
	static inline Blob *blob;
	std::unique_ptr<qe_model> model;
	std::vector<struct platform_device *> bound;
	std::vector<struct platform_device *> created;

	static void SetUpTestSuite()
	{
		if (blob)
			return;
		ktest_netdev_boot();
		ktest_boot_irq();
		platform_core_init();
		blob = new Blob(edit(load(DTB_UCC_GETH), [](void *fdt) {
			int m = fdt_path_offset(fdt, "/qe@e0100000/muram@10000");
			u32 r[3] = {cpu_to_fdt32(0), cpu_to_fdt32((u32)(uintptr_t)qe_model::muram()),
				    cpu_to_fdt32(qe_model::MURAM_SIZE)};
			fdt_setprop(fdt, m, "ranges", r, sizeof(r));
		}));
		ASSERT_NE(unflatten_live(*blob), nullptr);
	}
	void SetUp() override
	{
		model = std::make_unique<qe_model>();
		qe_reset();
		log_capture();
	}
	void TearDown() override
	{
		for (auto *pdev : bound)
			ucc_geth_remove(pdev);
		for (auto *pdev : created)
			of_platform_device_destroy(&pdev->dev, nullptr);
		model.reset();
	}
	// The probe's result for the node; the device stays bound on success.
	int probe(const char *path, struct net_device **out = nullptr)
	{
		struct platform_device *pdev = of_platform_device_create(node_at(path), nullptr, nullptr);
		EXPECT_NE(pdev, nullptr) << path;
		if (!pdev)
			return -1;
		created.push_back(pdev);
		int err = ucc_geth_probe(pdev);
		if (!err) {
			bound.push_back(pdev);
			if (out)
				*out = (struct net_device *)platform_get_drvdata(pdev);
		}
		return err;
	}
	static struct ucc_geth_private *ugeth(struct net_device *dev)
	{
		return (struct ucc_geth_private *)netdev_priv(dev);
	}
	// UCC4 at 100 Mb/s, one thread each way.
	int probe_single_thread_port(struct net_device **dev) { return probe("/qe@e0100000/ucc@2800", dev); }
	static bool logged(const std::string &s) { return log_text().find(s) != std::string::npos; }
	u32 reg(unsigned long ucc_base, unsigned long off) { return model->reg32(ucc_base - qe_model::QE_BASE + off); }
};

/* Probe. */

TEST_F(UccGeth, channel_numbers_outside_one_to_eight_are_no_device)
{
	EXPECT_EQ(probe("/qe@e0100000/ucc@3200"), -ENODEV) << "9";
	EXPECT_EQ(probe("/qe@e0100000/ucc@2400"), -ENODEV) << "none";
	EXPECT_TRUE(log_capture_state().texts().empty());
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe("/qe@e0100000/ucc@3400", &dev), 0) << "8, the last";
	EXPECT_EQ(ugeth(dev)->ug_info->uf_info.ucc_num, 7);
}

TEST_F(UccGeth, clock_properties_by_name_and_number)
{
	EXPECT_EQ(probe("/qe@e0100000/ucc@3000"), -EINVAL);
	EXPECT_TRUE(logged("invalid rx-clock property\n"));
	log_capture();
	EXPECT_EQ(probe("/qe@e0100000/ucc@2200"), -EINVAL);
	EXPECT_TRUE(logged("missing tx-clock-name property\n"));
	EXPECT_FALSE(logged("rx-clock")) << "clock 40 is the last accepted";

	struct net_device *dev = nullptr;
	ASSERT_EQ(probe("/qe@e0100000/ucc@2000", &dev), 0);
	EXPECT_EQ(ugeth(dev)->ug_info->uf_info.rx_clock, QE_CLK_NONE);
	EXPECT_EQ(ugeth(dev)->ug_info->uf_info.tx_clock, QE_CLK12);
	ASSERT_EQ(probe("/qe@e0100000/ucc@2600", &dev), 0);
	EXPECT_EQ(ugeth(dev)->ug_info->uf_info.rx_clock, QE_BRG1);
	EXPECT_EQ(ugeth(dev)->ug_info->uf_info.tx_clock, QE_BRG2);
}

TEST_F(UccGeth, a_gigabit_mode_takes_big_fifos_and_six_receive_threads)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe("/qe@e0100000/ucc@2000", &dev), 0);
	ASSERT_EQ(qe_get_num_of_snums(), 46u);
	struct ucc_geth_private *ug = ugeth(dev);
	const struct ucc_fast_info &uf = ug->ug_info->uf_info;
	EXPECT_EQ(ug->phy_interface, PHY_INTERFACE_MODE_RGMII_ID);
	EXPECT_EQ(ug->max_speed, 1000);
	EXPECT_EQ(uf.urfs, 4096);
	EXPECT_EQ(uf.urfet, 2048);
	EXPECT_EQ(uf.urfset, 3072);
	EXPECT_EQ(uf.utfs, 4096);
	EXPECT_EQ(uf.utfet, 2048);
	EXPECT_EQ(uf.utftt, 4096);
	EXPECT_EQ(ugeth_thread_count(ug->ug_info->num_threads_rx), 6u);
	EXPECT_EQ(ugeth_thread_count(ug->ug_info->num_threads_tx), 4u);
	EXPECT_EQ(uf.regs, 0xe0102000u);
	EXPECT_TRUE(logged("UCC1 at 0xe0102000 (irq = 0)"));
	const u8 mac[6] = {0x00, 0x04, 0x9f, 0x00, 0x00, 0x11};
	EXPECT_TRUE(ether_addr_equal(dev->dev_addr, mac));
	EXPECT_EQ(ug->msg_enable, (u32)UGETH_MSG_DEFAULT);
	EXPECT_EQ(dev->mtu, 1500u);
	EXPECT_EQ(dev->mtu_max, 1518u);
	EXPECT_EQ(ugeth_primary_info.uf_info.urfs, 512) << "the default record is left alone";

	// Reduced MII stays at 100 with the small FIFOs; no mode is MII.
	ASSERT_EQ(probe("/qe@e0100000/ucc@3400", &dev), 0);
	EXPECT_EQ(ugeth(dev)->phy_interface, PHY_INTERFACE_MODE_RMII);
	EXPECT_EQ(ugeth(dev)->max_speed, 100);
	EXPECT_EQ(ugeth(dev)->ug_info->uf_info.urfs, 512);
	EXPECT_EQ(ugeth_thread_count(ugeth(dev)->ug_info->num_threads_rx), 1u);
	ASSERT_EQ(probe("/qe@e0100000/ucc@2600", &dev), 0);
	EXPECT_EQ(ugeth(dev)->phy_interface, PHY_INTERFACE_MODE_MII);
	EXPECT_EQ(ugeth(dev)->max_speed, 100);
}

TEST_F(UccGeth, message_classes_from_the_debug_value)
{
	struct {
		int v;
		u32 mask;
	} cases[] = {{-1, 0x3f}, {-200, 0x3f}, {32, 0x3f}, {31, 0x7fffffff}, {0, 0}, {1, 1}, {5, 0x1f}};
	for (auto &c : cases)
		EXPECT_EQ(ugeth_msg_enable(c.v), c.mask) << c.v;
}

TEST_F(UccGeth, a_multicast_station_address_refuses_open)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe("/qe@e0100000/ucc@3400", &dev), 0);
	const u8 mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	EXPECT_FALSE(ether_addr_equal(dev->dev_addr, mcast)) << "the tree's multicast address is not taken";
	dev_addr_set(dev, mcast);
	log_capture();
	// The core's address check would refuse it first; the driver's own open refuses it too.
	EXPECT_EQ(dev->device_ops->ndo_open(dev), -EINVAL);
	EXPECT_TRUE(logged("Multicast address used for station address - is this what you wanted?"));
	ugeth(dev)->msg_enable = 0;
	log_capture();
	EXPECT_EQ(dev->device_ops->ndo_open(dev), -EINVAL);
	EXPECT_TRUE(log_capture_state().texts().empty()) << "quiet without its message class";
}

/* Start-up: parameter RAM and the initialise command. */

namespace initblock {
u32 be32(const std::vector<u8> &b, size_t off)
{
	return (u32)b[off] << 24 | (u32)b[off + 1] << 16 | (u32)b[off + 2] << 8 | b[off + 3];
}
void put32(std::vector<u8> &b, size_t off, u32 v)
{
	for (int i = 3; i >= 0; i--, v >>= 8)
		b[off + i] = (u8)v;
}
u32 muram32(u32 off) { return initblock::be32(std::vector<u8>(qe_model::muram() + off, qe_model::muram() + off + 4), 0); }
u16 muram16(u32 off) { return (u16)(qe_model::muram()[off] << 8 | qe_model::muram()[off + 1]); }
} // namespace initblock

// Opens the port once; the initialise command must have read a block
// whose every byte is as the engine expects for rx and tx threads.
static std::vector<u8> open_and_check_init_block(qe_model &model, struct net_device *dev, unsigned int rx_threads,
						 u32 rx_code, unsigned int tx_threads, u32 tx_code)
{
	using namespace initblock;
	const struct ucc_geth_private *ug = (struct ucc_geth_private *)netdev_priv(dev);
	const u8 risc = 3;
	model.enet_init_blocks.clear();
	model.commands.clear();
	log_capture();
	EXPECT_EQ(dev->device_ops->ndo_open(dev), -EOPNOTSUPP);
	EXPECT_NE(log_text().find("Cannot initialize MAC, aborting"), std::string::npos) << log_text();
	EXPECT_EQ(model.enet_init_blocks.size(), 1u);
	if (model.enet_init_blocks.size() != 1)
		return {};
	const std::vector<u8> &got = model.enet_init_blocks[0];
	EXPECT_EQ(got.size(), qe_model::ENET_INIT_SIZE);
	if (got.size() != qe_model::ENET_INIT_SIZE)
		return {};
	// The command: initialise transmit and receive on this UCC's sub-block, Ethernet.
	const qe_model::command &cmd = model.commands.back();
	EXPECT_EQ(cmd.cecr, 0x00010000u | (0x02000000u + 0x00200000u * (u32)ug->ug_info->uf_info.ucc_num) | 12u << 6);
	EXPECT_EQ(cmd.cecdr % 4, 0u);

	std::vector<u8> want(qe_model::ENET_INIT_SIZE, 0);
	want[0] = 0x06;
	want[1] = 0x30;
	want[2] = 0xff;
	want[4] = 0x04;
	u32 rx_glbl = be32(got, 0x08) & 0x00fffff0;
	EXPECT_EQ(rx_glbl % 256, 0u);
	put32(want, 0x08, rx_code << 28 | tx_code << 24 | rx_glbl | risc);
	// The receive global parameters the offset names.
	EXPECT_EQ(muram16(rx_glbl + 0x20), 3072);
	EXPECT_EQ(qe_model::muram()[rx_glbl + 0x36], 0x30);
	EXPECT_EQ(muram16(rx_glbl + 0x46), 1536);
	EXPECT_EQ(muram16(rx_glbl + 0x4c), 1534);
	EXPECT_EQ(muram16(rx_glbl + 0x4e), 64);
	EXPECT_EQ(muram16(rx_glbl + 0x7c), 0x8100);
	EXPECT_EQ(muram32(rx_glbl), 0x1000u) << "receive firmware statistics on";
	EXPECT_EQ(muram32(rx_glbl + 0x9a), 0xffffffffu);
	EXPECT_EQ(muram32(rx_glbl + 0x9a + 20), 0xffffffffu);
	u32 coal = muram32(rx_glbl + 0x30);
	EXPECT_EQ(coal % 64, 0u);
	EXPECT_EQ(muram32(coal), 1u);
	EXPECT_EQ(muram32(coal + 4), 1u);

	std::vector<u32> areas, snums;
	auto entry = [&](size_t off, bool with_area, u8 r) {
		u32 e = be32(got, off);
		u32 snum = e >> 24, area = e & 0x00fffff0;
		snums.push_back(snum);
		if (with_area) {
			EXPECT_EQ(area % 128, 0u) << off;
			EXPECT_GT(area, 0u) << off;
			areas.push_back(area);
		}
		put32(want, off, snum << 24 | (with_area ? area : 0) | r);
	};
	for (unsigned int i = 0; i <= rx_threads; i++)
		entry(0x0c + 4 * i, i != 0, risc);
	u32 tx_glbl = be32(got, 0x38) & 0x00fffff0;
	EXPECT_EQ(tx_glbl % 128, 0u);
	put32(want, 0x38, tx_glbl | risc);
	EXPECT_EQ(muram16(tx_glbl), 0xc100) << "transmit firmware statistics on";
	EXPECT_EQ(muram32(tx_glbl + 0x44), 0x30000000u);
	EXPECT_EQ(muram32(tx_glbl + 0x70) % 256, 0u);
	for (unsigned int i = 0; i < tx_threads; i++)
		entry(0x3c + 4 * i, true, risc);
	EXPECT_EQ(got, want);

	// Serial numbers from the engine's table, each once; areas apart.
	std::sort(snums.begin(), snums.end());
	EXPECT_EQ(std::adjacent_find(snums.begin(), snums.end()), snums.end());
	std::sort(areas.begin(), areas.end());
	for (size_t i = 1; i < areas.size(); i++)
		EXPECT_GE(areas[i] - areas[i - 1], 64u);
	return got;
}

TEST_F(UccGeth, the_initialise_command_sees_the_block_byte_for_byte)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe("/qe@e0100000/ucc@2000", &dev), 0);
	// Gigabit: six receive threads (code 3) and four transmit (code 0).
	std::vector<u8> first = open_and_check_init_block(*model, dev, 6, 3, 4, 0);
	ASSERT_FALSE(first.empty());
	// Everything was given back: the next start-up gets the same RAM and serial numbers.
	EXPECT_EQ(open_and_check_init_block(*model, dev, 6, 3, 4, 0), first);
	int snum = qe_get_snum();
	EXPECT_EQ(snum, 0x04) << "the first serial number is free again";
	qe_put_snum((u8)snum);

	ASSERT_EQ(probe_single_thread_port(&dev), 0);
	open_and_check_init_block(*model, dev, 1, 1, 1, 1);
}

TEST_F(UccGeth, a_refused_start_up_gives_back_what_it_took)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe_single_thread_port(&dev), 0);
	std::vector<u8> first = open_and_check_init_block(*model, dev, 1, 1, 1, 1);
	struct ucc_geth_info *ug = ugeth(dev)->ug_info;
	struct {
		void (*spoil)(struct ucc_geth_info &);
		const char *msg;
	} cases[] = {
		{[](auto &i) { i.extended_filtering = true; }, "Null Extended Filtering Chain Pointer\n"},
		{[](auto &i) {
			 i.extended_filtering = true;
			 i.extended_filtering_chain = 0x1000;
			 i.largest_external_lookup_key_size = 64;
		 },
		 "Invalid largest External Lookup Key Size\n"},
		{[](auto &i) { i.num_threads_rx = (enum ucc_geth_num_of_threads)5; }, "Bad number of Rx threads value\n"},
		{[](auto &i) { i.num_threads_tx = (enum ucc_geth_num_of_threads)5; }, "Bad number of Tx threads value\n"},
	};
	for (auto &c : cases) {
		struct ucc_geth_info saved = *ug;
		c.spoil(*ug);
		model->enet_init_blocks.clear();
		log_capture();
		EXPECT_EQ(dev->device_ops->ndo_open(dev), -EINVAL) << c.msg;
		EXPECT_TRUE(logged(c.msg)) << log_text();
		EXPECT_TRUE(logged("Cannot configure net device, aborting")) << c.msg;
		EXPECT_TRUE(model->enet_init_blocks.empty()) << c.msg;
		*ug = saved;
		EXPECT_EQ(open_and_check_init_block(*model, dev, 1, 1, 1, 1), first) << c.msg;
	}
}

TEST_F(UccGeth, multi_user_ram_runs_out_block_by_block_in_order)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe_single_thread_port(&dev), 0);
	const std::vector<std::string> order = {
		"p_tx_glbl_pram",	   "p_thread_data_tx",	      "p_send_q_mem_reg",
		"p_tx_fw_statistics_pram", "p_rx_glbl_pram",	      "p_thread_data_rx",
		"p_rx_fw_statistics_pram", "p_rx_irq_coalescing_tbl", "p_rx_bd_qs_tbl",
		"p_init_enet_pram",
	};
	// The engine keeps the bottom of the RAM; the rest is one free run.
	s32 base = qe_muram_alloc(1, 1);
	ASSERT_GE(base, 0);
	qe_muram_free(base);
	const u32 span = qe_model::MURAM_SIZE - (u32)base;
	std::vector<std::string> seen;
	bool thread_area_refused = false, started = false;
	// Leave ever more of the RAM free: the blocks run out one after another.
	for (u32 left = 0x400; left <= 0x1800 && !started; left += 4) {
		s32 hog = qe_muram_alloc(span - left, 1);
		ASSERT_EQ(hog, base) << left;
		model->enet_init_blocks.clear();
		log_capture();
		int err = dev->device_ops->ndo_open(dev);
		std::string text = log_text();
		size_t at = text.find("Can not allocate DPRAM memory for ");
		if (at != std::string::npos) {
			EXPECT_EQ(err, -ENOMEM);
			std::string name = text.substr(at + 34, text.find('\n', at) - at - 34);
			if (seen.empty() || seen.back() != name)
				seen.push_back(name);
		} else if (text.find("Can not allocate DPRAM memory\n") != std::string::npos) {
			EXPECT_EQ(err, -ENOMEM);
			thread_area_refused = true;
		}
		started = !model->enet_init_blocks.empty();
		qe_muram_free(hog);
		// Nothing of the failed start-up stays allocated.
		s32 all = qe_muram_alloc(span, 1);
		ASSERT_EQ(all, base) << "left " << left << ": " << text;
		qe_muram_free(all);
	}
	EXPECT_TRUE(started);
	EXPECT_TRUE(thread_area_refused);
	// Blocks are refused in allocation order (small ones may fit in the
	// alignment gaps of big ones, so not each is ever the first to fail).
	size_t pos = 0;
	for (auto &name : seen) {
		auto it = std::find(order.begin() + (long)pos, order.end(), name);
		ASSERT_NE(it, order.end()) << name << " out of order or unknown";
		pos = (size_t)(it - order.begin()) + 1;
	}
	EXPECT_GE(seen.size(), 4u);
}

/* Start-up checks. */

TEST_F(UccGeth, startup_refuses_configurations_as_tabled)
{
	struct {
		void (*spoil)(struct ucc_geth_info &);
		const char *msg;
	} cases[] = {
		{[](auto &i) { i.bd_ring_len_rx[0] = 10; }, "Rx BD ring length must be multiple of 4, no smaller than 8\n"},
		{[](auto &i) { i.bd_ring_len_rx[0] = 4; }, "Rx BD ring length must be multiple of 4, no smaller than 8\n"},
		{[](auto &i) { i.bd_ring_len_tx[0] = 1; }, "Tx BD ring length must be no smaller than 2\n"},
		{[](auto &i) { i.uf_info.max_rx_buf_length = 0; }, "max_rx_buf_length must be non-zero multiple of 128\n"},
		{[](auto &i) { i.uf_info.max_rx_buf_length = 1500; }, "max_rx_buf_length must be non-zero multiple of 128\n"},
		{[](auto &i) { i.vlan_priority[7] = 1; },
		 "VLAN priority table entry must not be larger than number of Rx queues\n"},
		{[](auto &i) { i.ip_priority[63] = 1; }, "IP priority table entry must not be larger than number of Rx queues\n"},
		{[](auto &i) { i.cam_mode = true; }, "If cam mode is chosen, must supply cam ptr\n"},
		{[](auto &i) {
			 i.extended_parsing = true;
			 i.num_station_addrs = 2;
		 },
		 "Number of station addresses greater than 1 not allowed in extended parsing mode\n"},
		{[](auto &i) { i.preamble_length = 2; }, "Preamble length must be between 3 and 7 inclusive\n"},
		{[](auto &i) { i.preamble_length = 8; }, "Preamble length must be between 3 and 7 inclusive\n"},
	};
	for (auto &c : cases) {
		struct ucc_geth_info i = ugeth_primary_info;
		c.spoil(i);
		log_capture();
		EXPECT_EQ(ucc_geth_check_config(&i), -EINVAL) << c.msg;
		EXPECT_EQ(log_text(), c.msg);
	}
	void (*pass[])(struct ucc_geth_info &) = {
		[](auto &i) { i.bd_ring_len_rx[0] = 12; },
		[](auto &i) { i.bd_ring_len_rx[0] = 8; },
		[](auto &i) { i.bd_ring_len_tx[0] = 2; },
		[](auto &i) { i.uf_info.max_rx_buf_length = 128; },
		[](auto &i) {
			i.num_queues_rx = 2;
			i.bd_ring_len_rx[1] = 8;
			i.vlan_priority[7] = 1;
			i.ip_priority[63] = 1;
		},
		[](auto &i) {
			i.cam_mode = true;
			i.cam_ptr = 0x100;
		},
		[](auto &i) { i.extended_parsing = true; },
		[](auto &i) { i.num_station_addrs = 2; },
		[](auto &i) { i.preamble_length = 3; },
	};
	for (auto fn : pass) {
		struct ucc_geth_info i = ugeth_primary_info;
		fn(i);
		log_capture();
		EXPECT_EQ(ucc_geth_check_config(&i), 0) << log_text();
	}
}

TEST_F(UccGeth, inter_frame_gap_and_half_duplex_limits)
{
	u32 w = 0;
	ASSERT_EQ(ugeth_ipgifg_word(&ugeth_primary_info, &w), 0);
	EXPECT_EQ(w, 0x40605060u);
	ASSERT_EQ(ugeth_half_duplex_word(&ugeth_primary_info, &w), 0);
	EXPECT_EQ(w, 0x00a1f037u);

	struct {
		u8 ipg1, ipg2, min, b2b;
		bool ok;
	} gaps[] = {
		{0x40, 0x40, 0x50, 0x60, true},	 {0x41, 0x40, 0x50, 0x60, false}, {0x7f, 0x80, 0x50, 0x60, false},
		{0x80, 0x80, 0x50, 0x60, false}, {0x40, 0x60, 0x50, 0x80, false}, {0x40, 0x60, 0x80, 0x7f, true},
	};
	for (auto &g : gaps) {
		struct ucc_geth_info i = ugeth_primary_info;
		i.non_b2b_ipg1 = g.ipg1;
		i.non_b2b_ipg2 = g.ipg2;
		i.min_ifg = g.min;
		i.b2b_ipg = g.b2b;
		log_capture();
		EXPECT_EQ(ugeth_ipgifg_word(&i, &w), g.ok ? 0 : -EINVAL) << std::hex << (int)g.ipg1 << " " << (int)g.ipg2;
		EXPECT_EQ(logged("IPGIFG initialization parameter too large\n"), !g.ok);
		EXPECT_EQ(ucc_geth_check_config(&i), g.ok ? 0 : -EINVAL);
	}

	struct {
		u8 trunc, retries, window;
		bool ok;
	} hd[] = {
		{15, 15, 63, true}, {16, 0, 0, false}, {0, 16, 0, false}, {0, 0, 64, false},
	};
	for (auto &h : hd) {
		struct ucc_geth_info i = ugeth_primary_info;
		i.alt_beb_truncation = h.trunc;
		i.max_retransmission = h.retries;
		i.collision_window = h.window;
		i.alt_beb = i.back_pressure_no_backoff = i.no_backoff = true;
		log_capture();
		EXPECT_EQ(ugeth_half_duplex_word(&i, &w), h.ok ? 0 : -EINVAL);
		EXPECT_EQ(logged("Half Duplex initialization parameter too large\n"), !h.ok);
		if (h.ok)
			EXPECT_EQ(w, 0x00fff03fu | 0xf0000);
	}
}

/* Ethtool. */

TEST_F(UccGeth, ring_lengths_are_checked_then_kept_for_the_next_open)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe("/qe@e0100000/ucc@2000", &dev), 0);
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_ringparam r = {};
	ops->get_ringparam(dev, &r, nullptr, nullptr);
	EXPECT_EQ(r.rx_max_pending, 65535u);
	EXPECT_EQ(r.tx_max_pending, 65535u);
	EXPECT_EQ(r.rx_pending, 32u);
	EXPECT_EQ(r.rx_mini_pending, 32u);
	EXPECT_EQ(r.tx_pending, 16u);
	struct {
		u32 rx, tx;
		const char *msg;
	} refused[] = {
		{6, 16, "RxBD ring size must be no smaller than 8\n"},
		{10, 16, "RxBD ring size must be multiple of 4\n"},
		{8, 1, "TxBD ring size must be no smaller than 2\n"},
	};
	for (auto &c : refused) {
		r.rx_pending = c.rx;
		r.tx_pending = c.tx;
		log_capture();
		EXPECT_EQ(ops->set_ringparam(dev, &r, nullptr, nullptr), -EINVAL) << c.msg;
		EXPECT_TRUE(logged(c.msg)) << log_text();
	}
	r.rx_pending = 65536;
	r.tx_pending = 2;
	EXPECT_EQ(ops->set_ringparam(dev, &r, nullptr, nullptr), -EINVAL) << "would wrap the stored length";
	r.rx_pending = 8;
	ASSERT_EQ(ops->set_ringparam(dev, &r, nullptr, nullptr), 0);
	EXPECT_EQ(ugeth(dev)->ug_info->bd_ring_len_rx[0], 8u);
	EXPECT_EQ(ugeth(dev)->ug_info->bd_ring_len_tx[0], 2u);

	set_bit(STATE_RUNNING, &dev->state_bits);
	r.rx_pending = 12;
	EXPECT_EQ(ops->set_ringparam(dev, &r, nullptr, nullptr), -EBUSY);
	clear_bit(STATE_RUNNING, &dev->state_bits);
	EXPECT_EQ(ugeth(dev)->ug_info->bd_ring_len_rx[0], 8u);
}

TEST_F(UccGeth, statistics_groups_follow_the_statistics_mode)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe("/qe@e0100000/ucc@2000", &dev), 0);
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ucc_geth_info *ug = ugeth(dev)->ug_info;
	EXPECT_EQ(ops->get_sset_count(dev, ETH_SS_STATS), 18 + 12 + 24);
	EXPECT_EQ(ops->get_sset_count(dev, ETH_SS_STATS + 1), -EOPNOTSUPP);
	std::vector<u8> names(54 * 32);
	ops->get_strings(dev, ETH_SS_STATS, names.data());
	EXPECT_STREQ((char *)&names[0], "tx-64-frames");
	EXPECT_STREQ((char *)&names[17 * 32], "rx-dropped-frames");
	EXPECT_STREQ((char *)&names[18 * 32], "tx-single-collision");
	EXPECT_STREQ((char *)&names[30 * 32], "rx-crc-errors");
	EXPECT_STREQ((char *)&names[53 * 32], "rx-ip-checksum-errors");

	model->set32(0x2000 + UGETH_HW_COUNTERS, 7);
	model->set32(0x2000 + UGETH_HW_COUNTERS + 17 * 4, 0xfffffffe);
	std::vector<u64> st(54, 0x5a5a);
	ops->get_ethtool_stats(dev, nullptr, st.data());
	EXPECT_EQ(st[0], 7u);
	EXPECT_EQ(st[17], 0xfffffffeu);
	for (unsigned int i = 18; i < 54; i++)
		EXPECT_EQ(st[i], 0u) << "firmware blocks not allocated: " << i;

	ug->statistics_mode = UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE;
	EXPECT_EQ(ops->get_sset_count(dev, ETH_SS_STATS), 18);
	ug->statistics_mode = UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX;
	EXPECT_EQ(ops->get_sset_count(dev, ETH_SS_STATS), 24);
	std::vector<u8> rx(24 * 32);
	ops->get_strings(dev, ETH_SS_STATS, rx.data());
	EXPECT_STREQ((char *)&rx[0], "rx-crc-errors");

	struct ethtool_drvinfo info = {};
	ops->get_drvinfo(dev, &info);
	EXPECT_STREQ(info.driver, "ucc_geth");
	EXPECT_STREQ(info.bus_info, "QUICC ENGINE");
	EXPECT_EQ(ops->get_regs_len(dev), 512);
	model->set32(0x2000 + UGETH_MACCFG2, 0x7205);
	std::vector<u32> regs(128);
	struct ethtool_regs rh = {};
	ops->get_regs(dev, &rh, regs.data());
	EXPECT_EQ(regs[UGETH_MACCFG2 / 4], 0x7205u);
	EXPECT_EQ(regs[UGETH_HW_COUNTERS / 4], 7u);
	struct ethtool_link_ksettings ks = {};
	EXPECT_EQ(ops->get_link_ksettings(dev, &ks), -ENODEV);
	EXPECT_EQ(ops->set_link_ksettings(dev, &ks), -ENODEV);
}

TEST_F(UccGeth, pause_without_autonegotiation_programs_the_mac_at_once)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe("/qe@e0100000/ucc@2000", &dev), 0);
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	ugeth(dev)->ug_info->extension_field = 0x12;
	ugeth(dev)->ug_info->auto_flow_control = true;
	struct ethtool_pauseparam p = {0, 0, 1, 0};
	ASSERT_EQ(ops->set_pauseparam(dev, &p), 0);
	EXPECT_EQ(reg(0xe0102000, UGETH_UEMPR), 0x0012f000u);
	EXPECT_EQ(reg(0xe0102000, UGETH_UPSMR) & UPSMR_AUTOMATIC_FLOW_CONTROL, (u32)UPSMR_AUTOMATIC_FLOW_CONTROL);
	EXPECT_EQ(reg(0xe0102000, UGETH_MACCFG1), (u32)MACCFG1_FLOW_RX);
	struct ethtool_pauseparam g = {};
	ops->get_pauseparam(dev, &g);
	EXPECT_EQ(g.rx_pause, 1u);
	EXPECT_EQ(g.tx_pause, 0u);
	EXPECT_EQ(g.autoneg, 0u);

	// With an autonegotiating PHY the setting waits for the next open.
	auto phy = std::make_unique<struct phy_device>();
	phy->autoneg = 1;
	dev->phydev = phy.get();
	model->set32(0x2000 + UGETH_MACCFG1, 0);
	set_bit(STATE_RUNNING, &dev->state_bits);
	log_capture();
	p = {0, 1, 1, 1};
	ASSERT_EQ(ops->set_pauseparam(dev, &p), 0);
	EXPECT_TRUE(logged("Please re-open the interface"));
	EXPECT_EQ(reg(0xe0102000, UGETH_MACCFG1), 0u);
	EXPECT_TRUE(ugeth(dev)->ug_info->tx_flow_control);
	ops->get_pauseparam(dev, &g);
	EXPECT_EQ(g.autoneg, 1u);
	clear_bit(STATE_RUNNING, &dev->state_bits);
	log_capture();
	ASSERT_EQ(ops->set_pauseparam(dev, &p), 0);
	EXPECT_FALSE(logged("Please re-open the interface")) << "a closed port takes it at open";
	dev->phydev = nullptr;
}

} // namespace
