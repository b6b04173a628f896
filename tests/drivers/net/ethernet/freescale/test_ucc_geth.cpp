// The QUICC Engine Ethernet driver on the engine's register model: the
// probe of each node shape, the configuration checks of the channel's
// start-up as tables, open and its failures, frames both ways through the
// rings, link changes through a graceful stop, the receive mode, and the
// ethtool operations (rings, pause, the statistics groups).
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "drivers/of/of_test.h"
#include "../../phy/phy_test.h"
#include "sim/fake_pic.h"
#include "sim/qe_model.h"
#include "support/ktask.h"

#include <soc/fsl/qe/qe.h>
#include <zelvo/delay.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/etherdevice.h>
#include <zelvo/irqdesc.h>
#include <zelvo/ethtool.h>
#include <zelvo/netdevice.h>
#include <zelvo/of_platform.h>
#include <zelvo/phy_fixed.h>
#include <zelvo/platform_device.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <net/sock.h>
#include <uapi/ethtool.h>
#include <uapi/if.h>

#include "../../../../../drivers/net/ethernet/freescale/ucc_geth.h"

using namespace oftest;

// Boots the kernel pieces once, then gives each test a fresh engine model and calls the driver's
// hooks either directly or through the network core. Frames handed to the model's receive fill the
// driver's ring and raise an interrupt that is merely counted; dispatch then runs handler and
// poll, and a packet tap copies what comes out into received. The other way, send fills a
// descriptor, the model's transmit takes the frame out, and dispatch lets the driver reclaim it. A
// port must be probed before it is opened. TearDown closes, unbinds and destroys devices before
// the model goes.
int fixed_mdio_bus_init(void);

// Buffer mappings: call n after arming fails.
static int map_fail_at;
// The names carry the C++ mangling because the linker's wrap option matches mangled symbols. The
// two j's are size_t as unsigned int and the final m is unsigned long, so a changed signature, or
// a target with another size_t, needs new names here; otherwise calls would bypass the hook or
// fail to link.
extern "C" dma_addr_t __real__Z18dma_map_page_attrsP6deviceP4pagejj18dma_data_directionm(
	struct device *, struct page *, size_t, size_t, enum dma_data_direction, unsigned long);
extern "C" dma_addr_t __wrap__Z18dma_map_page_attrsP6deviceP4pagejj18dma_data_directionm(
	struct device *dev, struct page *page, size_t off, size_t size, enum dma_data_direction dir, unsigned long attrs)
{
	// Counts down once per mapping: armed with 1 the very next call fails, with 2 one call goes
	// through first. Reaching 0 disarms the hook, so one arming causes one failure and later
	// mappings work again.
	if (map_fail_at > 0 && --map_fail_at == 0)
		return DMA_MAPPING_ERROR;
	return __real__Z18dma_map_page_attrsP6deviceP4pagejj18dma_data_directionm(dev, page, off, size, dir, attrs);
}

namespace {

// The model and the device lists belong to one test. The tree, the interrupt controller, the
// raised count and the received frames are static: the first two outlive the tests, while SetUp
// clears the last two each time.
class UccGeth : public ::testing::Test {
protected:
	// Doubles as the mark that the boot steps have run; it is never freed, because the unflattened
	// tree lives as long as the process.
	static inline Blob *blob;
	std::unique_ptr<qe_model> model;
	// Devices whose probe succeeded, so only these get ucc_geth_remove. The created list is wider
	// and also holds those the driver refused.
	std::vector<struct platform_device *> bound;
	std::vector<struct platform_device *> created;

	static void SetUpTestSuite()
	{
		// The kernel's init calls are for one run per process, while the test framework may enter
		// here again when the tests are repeated.
		if (blob)
			return;
		ktest_vfs_boot();
		device_model_init();
		ASSERT_EQ(leds_init(), 0);
		ASSERT_EQ(phy_init(), 0);
		ktest_tick(6);
		ktest_netdev_boot();
		ktest_skb_boot();
		ktest_boot_irq();
		platform_core_init();
		ASSERT_EQ(fixed_mdio_bus_init(), 0);
		// The engine's multi-user RAM is ordinary memory of this process, so the tree's ranges
		// entry is rewritten to translate child address 0 to that buffer. The three cells are
		// child address, parent address and size, big-endian as in any flattened tree. The pointer
		// is cut to 32 bits, which fits one address cell.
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
		map_fail_at = 0;
		received.clear();
		raised = 0;
		// Raising does no more than count. The handler therefore never runs inside the model call
		// that caused it, and a test can look at the rings between the engine's work and the
		// driver's reaction.
		model->raise_irq = [](unsigned int) { raised++; };
		// Made by the first test and kept: the mapping of hardware interrupt 1 stays valid for
		// later ones, whose ports are all routed to this one virq.
		if (!pic) {
			pic = new fake_pic(0xf0310000, 8);
			virq = (int)irq_create_mapping(pic->domain, 1);
		}
	}
	void TearDown() override
	{
		// A device opened twice in one test stands twice in the list, and a test may have closed
		// it itself; the running check makes the extra entries harmless.
		for (auto *dev : opened)
			if (netif_running(dev))
				close(dev);
		opened.clear();
		// A null handler means capture was not called. The tap is a member of the fixture, so it
		// must be unhooked before the fixture is destroyed, or the core would keep a pointer into
		// freed memory.
		if (tap.handler)
			dev_remove_pack(&tap);
		tap = {};
		// Remove runs the driver's own teardown first; destroying the platform device before it
		// would take away the device the driver still works on.
		for (auto *pdev : bound)
			ucc_geth_remove(pdev);
		for (auto *pdev : created)
			of_platform_device_destroy(&pdev->dev, nullptr);
		// Goes last because closing a port writes to the engine's registers and gives commands,
		// which need the model behind them.
		model.reset();
	}
	// The probe's result for the node; the device stays bound on success.
	int probe(const char *path, struct net_device **out = nullptr)
	{
		// The driver's probe is called by hand below instead of by bus matching, so its exact
		// error code reaches the test.
		struct platform_device *pdev = of_platform_device_create(node_at(path), nullptr, nullptr);
		EXPECT_NE(pdev, nullptr) << path;
		if (!pdev)
			return -1;
		// Recorded before the probe, so that a refused device is destroyed by TearDown as well.
		created.push_back(pdev);
		int err = ucc_geth_probe(pdev);
		if (!err) {
			bound.push_back(pdev);
			// The engine side of the port modelled, its interrupt routed.
			struct ucc_fast_info &uf =
				ugeth((struct net_device *)platform_get_drvdata(pdev))->ug_info->uf_info;
			// The model counts register offsets from the engine's base: a port at 0xe0102800 gets
			// window 0x2800. The index is the zero-based channel number, so UCC4 is entry 3.
			model->enet[uf.ucc_num].window = uf.regs - qe_model::QE_BASE;
			// Replaces what the probe read from the tree. The driver requests its interrupt at
			// open, so setting it after the probe is early enough.
			uf.irq = virq;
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
	// Takes a physical register base, as the driver keeps it in regs; reading 0xe0102000 plus an
	// offset is the same as asking the model for 0x2000 plus that offset.
	u32 reg(unsigned long ucc_base, unsigned long off) { return model->reg32(ucc_base - qe_model::QE_BASE + off); }

	static inline fake_pic *pic;
	static inline int virq;
	static inline int raised;
	// Static because the tap's handler is a plain function pointer and has no fixture object to
	// reach.
	static inline std::vector<std::vector<u8>> received;
	std::vector<struct net_device *> opened;
	struct packet_type tap = {};

	// The port's engine side modelled and its interrupt routed, then the
	// stack's open; the result.
	int open(struct net_device *dev)
	{
		// The core's open and close must be called with the RTNL lock held.
		rtnl_lock();
		int err = dev_open(dev, nullptr);
		rtnl_unlock();
		// Only a successful open is recorded, so TearDown has nothing to close after a failed one.
		if (!err)
			opened.push_back(dev);
		return err;
	}
	static void close(struct net_device *dev)
	{
		rtnl_lock();
		dev_close(dev);
		rtnl_unlock();
	}
	// The interrupts the engine raised, each through the handler, then the NAPI poll they scheduled.
	static void dispatch()
	{
		// The count goes down before the handler runs, so an interrupt raised while handling adds
		// a further round instead of being lost.
		while (raised) {
			raised--;
			unsigned long flags;
			// Interrupts off and hardirq_enter give the handler the context of a real hard
			// interrupt, in which scheduling NAPI merely marks the softirq as pending.
			local_irq_save(flags);
			hardirq_enter();
			generic_handle_irq((unsigned int)virq);
			hardirq_exit();
			local_irq_restore(flags);
		}
		// Enabling bottom halves again runs the pending softirqs, and with them the NAPI poll.
		// This happens even when nothing was raised. An interrupt raised during the poll itself
		// waits for the next dispatch.
		local_bh_disable();
		local_bh_enable();
	}
	static int tap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
	{
		// By now the stack has moved skb->data past the Ethernet header, so the 14 header bytes
		// are fetched through the MAC header offset and put in front. The copy can then be
		// compared whole with what frame built.
		std::vector<u8> f(skb_mac_header(skb), skb_mac_header(skb) + ETH_HDR_LEN);
		f.insert(f.end(), skb->data, skb->data + skb->len);
		received.push_back(f);
		// A packet handler owns the reference it is given, and must drop it.
		kfree_skb(skb);
		return NET_RX_SUCCESS;
	}
	void capture(struct net_device *dev)
	{
		// With this type the tap sees frames of whatever protocol, and the device pointer narrows
		// it to the one port. Frames from send do not turn up here, since that calls the driver
		// directly and passes by the core's transmit path.
		tap.type = cpu_to_be16(PACKET_TYPE_ALL);
		tap.dev = dev;
		tap.handler = tap_rcv;
		dev_add_pack(&tap);
	}
	// Builds a frame addressed to the device, so it gets through without promiscuous mode. The
	// length must be at least 14 for the header. Payload byte i is i * 7 + seed modulo 256: byte
	// 14 is 98 with seed 0 and 99 with seed 1, so frames of equal length can be told apart.
	static std::vector<u8> frame(struct net_device *dev, unsigned int len, u8 seed = 0)
	{
		std::vector<u8> f(len);
		memcpy(f.data(), dev->dev_addr, 6);
		const u8 src[6] = {0x02, 0, 0, 0, 0, 0x99};
		memcpy(f.data() + 6, src, 6);
		f[12] = 0x88;
		f[13] = 0xb5;
		for (unsigned int i = 14; i < len; i++)
			f[i] = (u8)(i * 7 + seed);
		return f;
	}
	// Hands the buffer straight to the driver, without the core's queueing. When the driver
	// answers NETDEV_TX_OK it owns the buffer, even if it dropped the frame, so the caller must
	// not free it.
	static netdev_tx_t send(struct net_device *dev, const std::vector<u8> &bytes)
	{
		struct sk_buff *skb = alloc_skb((unsigned int)bytes.size(), GFP_KERNEL);
		memcpy(skb_put(skb, (unsigned int)bytes.size()), bytes.data(), bytes.size());
		skb->dev = dev;
		return dev->device_ops->ndo_start_xmit(skb, dev);
	}
	// The engine commands of the Ethernet protocol given so far, by code.
	std::vector<u32> enet_commands() const
	{
		// Bits 6 to 10 of the command word name the protocol, 12 being Ethernet, and the low six
		// bits the command. A word ending in 0x31a gives 12 and 0x1a. The channel's sub-block sits
		// in higher bits and is ignored, so commands of two ports are not told apart.
		std::vector<u32> c;
		for (auto &cmd : model->commands)
			if ((cmd.cecr >> 6 & 0x1f) == 12)
				c.push_back(cmd.cecr & 0x3f);
		return c;
	}
};

/* Probe. */

TEST_F(UccGeth, channel_numbers_outside_one_to_eight_are_no_device)
{
	EXPECT_EQ(probe("/qe@e0100000/ucc@3200"), -ENODEV) << "9";
	EXPECT_EQ(probe("/qe@e0100000/ucc@2400"), -ENODEV) << "none";
	EXPECT_FALSE(logged(" at 0x")) << "refused before anything is said";
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe("/qe@e0100000/ucc@3400", &dev), 0) << "8, the last";
	// The tree counts channels from 1 and the driver from 0, hence 7 for channel 8.
	EXPECT_EQ(ugeth(dev)->ug_info->uf_info.ucc_num, 7);
}

// The receive clock is checked before the transmit clock, so the second node's complaint about the
// transmit clock also proves that its receive clock was accepted. The log is captured anew between
// probes so that an old message cannot satisfy a later check.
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
	// Pins the serial number count for which the six receive threads below are expected; another
	// count would make that expectation meaningless.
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
	// Each port works on its own copy of the default record. Had the gigabit FIFO sizes been
	// written into the default, the reduced MII port probed next would start from 4096 rather than
	// 512.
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

// A value from 0 to 31 turns on that many of the lowest classes: 5 gives 0x1f, 31 gives 0x7fffffff
// and 0 gives silence. Anything outside, such as -1 or 32, falls back to 0x3f, which also avoids a
// shift by the full word width.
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
	// Forced in directly, since the probe does not take such an address from the tree.
	dev_addr_set(dev, mcast);
	log_capture();
	// The core's address check would refuse it first; the driver's own open refuses it too.
	EXPECT_EQ(dev->device_ops->ndo_open(dev), -EINVAL);
	EXPECT_TRUE(logged("Multicast address used for station address - is this what you wanted?"));
	ugeth(dev)->msg_enable = 0;
	log_capture();
	EXPECT_EQ(dev->device_ops->ndo_open(dev), -EINVAL);
	EXPECT_TRUE(log_capture_state().texts().empty()) << "quiet without its message class";

	// Nor is it taken as a new address.
	struct sockaddr sa = {};
	memcpy(sa.sa_data, mcast, 6);
	const u8 unicast[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
	// A known good address first, so that the last check can tell an untouched address from one
	// that was overwritten.
	dev_addr_set(dev, unicast);
	EXPECT_EQ(dev->device_ops->ndo_set_mac_address(dev, &sa), -EADDRNOTAVAIL);
	EXPECT_TRUE(ether_addr_equal(dev->dev_addr, unicast));
}

/* Start-up: parameter RAM and the initialise command. */

namespace initblock {
u32 be32(const std::vector<u8> &b, size_t off)
{
	return (u32)b[off] << 24 | (u32)b[off + 1] << 16 | (u32)b[off + 2] << 8 | b[off + 3];
}
// Writes from the last byte back, taking the low byte of v each time, so the most significant byte
// ends up at the lowest offset, as be32 reads it.
void put32(std::vector<u8> &b, size_t off, u32 v)
{
	for (int i = 3; i >= 0; i--, v >>= 8)
		b[off + i] = (u8)v;
}
// MURAM as it was while the port was open.
const std::vector<u8> *seen;
// Both readers look through seen, which has to be set first; open_and_check_init_block points it
// at its own snapshot, and the pointer is good only while that call runs.
u32 muram32(u32 off) { return be32(*seen, off); }
u16 muram16(u32 off) { return (u16)((*seen)[off] << 8 | (*seen)[off + 1]); }
} // namespace initblock

// Opens the port once; the initialise command must have read a block
// whose every byte is as the engine expects for rx and tx threads.
static std::vector<u8> open_and_check_init_block(qe_model &model, struct net_device *dev, unsigned int rx_threads,
						 u32 rx_code, unsigned int tx_threads, u32 tx_code)
{
	using namespace initblock;
	const struct ucc_geth_private *ug = (struct ucc_geth_private *)netdev_priv(dev);
	const u8 risc = 3;
	// Cleared so that the single block and the command found below belong to this open and not to
	// an earlier one.
	model.enet_init_blocks.clear();
	model.commands.clear();
	log_capture();
	EXPECT_EQ(dev->device_ops->ndo_open(dev), 0) << log_text();
	// Read before the port is closed again.
	std::vector<u8> rx_pram(qe_model::muram(), qe_model::muram() + qe_model::MURAM_SIZE);
	// The stop comes after the snapshot because it gives the parameter RAM back, and the contents
	// would no longer be the running port's.
	EXPECT_EQ(dev->device_ops->ndo_stop(dev), 0);
	EXPECT_EQ(model.enet_init_blocks.size(), 1u);
	if (model.enet_init_blocks.size() != 1)
		return {};
	const std::vector<u8> &got = model.enet_init_blocks[0];
	EXPECT_EQ(got.size(), qe_model::ENET_INIT_SIZE);
	if (got.size() != qe_model::ENET_INIT_SIZE)
		return {};
	// The command: initialise transmit and receive on this UCC's sub-block, Ethernet.
	auto init = std::find_if(model.commands.begin(), model.commands.end(),
				 [](const qe_model::command &c) { return (c.cecr & 0x3f) == 0 && (c.cecr >> 6 & 0x1f) == 12; });
	EXPECT_NE(init, model.commands.end());
	if (init == model.commands.end())
		return {};
	const qe_model::command &cmd = *init;
	// The sub-block field rises by 0x00200000 per channel: UCC1, number 0, gives 0x02010300 in
	// total, and UCC4, number 3, gives 0x02610300.
	EXPECT_EQ(cmd.cecr, 0x00010000u | (0x02000000u + 0x00200000u * (u32)ug->ug_info->uf_info.ucc_num) | 12u << 6);
	EXPECT_EQ(cmd.cecdr % 4, 0u);

	// The expected block starts as zeros plus fixed bytes. Offsets and serial numbers cannot be
	// known beforehand, so they are taken from the block received, checked for alignment and
	// uniqueness, and copied in. The final comparison then catches a stray bit anywhere else,
	// including entries that should be empty.
	std::vector<u8> want(qe_model::ENET_INIT_SIZE, 0);
	want[0] = 0x06;
	want[1] = 0x30;
	want[2] = 0xff;
	want[4] = 0x04;
	// The word packs three things: thread codes in the top byte, the offset in the middle, and the
	// RISC selection in the low four bits. With codes 3 and 0 it is 0x30000003 plus the offset.
	u32 rx_glbl = be32(got, 0x08) & 0x00fffff0;
	EXPECT_EQ(rx_glbl % 256, 0u);
	put32(want, 0x08, rx_code << 28 | tx_code << 24 | rx_glbl | risc);
	// The receive global parameters the offset names.
	seen = &rx_pram;
	EXPECT_EQ(muram16(rx_glbl + 0x20), 3072);
	EXPECT_EQ(rx_pram[rx_glbl + 0x36], 0x30);
	EXPECT_EQ(muram16(rx_glbl + 0x46), 1536);
	EXPECT_EQ(muram16(rx_glbl + 0x4c), 1534);
	EXPECT_EQ(muram16(rx_glbl + 0x4e), 64);
	EXPECT_EQ(muram16(rx_glbl + 0x7c), 0x8100);
	EXPECT_EQ(muram32(rx_glbl), 0x1000u) << "receive firmware statistics on";
	EXPECT_EQ(muram32(rx_glbl + 0x9a), 0xffffffffu);
	EXPECT_EQ(muram32(rx_glbl + 0x9a + 20), 0xffffffffu);
	// The coalescing table is reached through its offset stored in the global parameters, so this
	// also proves that the stored offset points at the table itself.
	u32 coal = muram32(rx_glbl + 0x30);
	EXPECT_EQ(coal % 64, 0u);
	EXPECT_EQ(muram32(coal), 1u);
	EXPECT_EQ(muram32(coal + 4), 1u);

	std::vector<u32> areas, snums;
	// Checks one thread entry and copies it to the expected block. The serial number is the top
	// byte and the area offset the middle bits. For an entry without an area the middle bits are
	// expected as zero, so an offset written there makes the final comparison fail.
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
	// One entry more than there are threads: the first has a serial number but no area of its own.
	// Six threads give seven entries, from 0x0c to 0x24.
	for (unsigned int i = 0; i <= rx_threads; i++)
		entry(0x0c + 4 * i, i != 0, risc);
	u32 tx_glbl = be32(got, 0x38) & 0x00fffff0;
	EXPECT_EQ(tx_glbl % 128, 0u);
	put32(want, 0x38, tx_glbl | risc);
	EXPECT_EQ(muram16(tx_glbl), 0xc100) << "transmit firmware statistics on";
	EXPECT_EQ(muram32(tx_glbl + 0x44), 0x30000000u);
	EXPECT_EQ(muram32(tx_glbl + 0x70) % 256, 0u);
	// Unlike the receive side there is no extra entry, so four threads fill 0x3c to 0x48, each
	// with an area.
	for (unsigned int i = 0; i < tx_threads; i++)
		entry(0x3c + 4 * i, true, risc);
	EXPECT_EQ(got, want);

	// Serial numbers from the engine's table, each once; areas apart.
	std::sort(snums.begin(), snums.end());
	// Sorting puts equal serial numbers side by side, where adjacent_find sees them. One number
	// given to two threads would fail here.
	EXPECT_EQ(std::adjacent_find(snums.begin(), snums.end()), snums.end());
	// The offsets are multiples of 128, so two neighbours closer than 64 can only be the same area
	// handed out twice.
	std::sort(areas.begin(), areas.end());
	for (size_t i = 1; i < areas.size(); i++)
		EXPECT_GE(areas[i] - areas[i - 1], 64u);
	// Returned so that a caller can compare two start-ups byte for byte.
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
	// Taken just to see which number comes next, and put back so the start-up below finds the full
	// set.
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
	// The reference start-up. Offsets and serial numbers depend on what is already in use, so any
	// RAM or number leaked by a failed open would make a later block differ from this one.
	std::vector<u8> first = open_and_check_init_block(*model, dev, 1, 1, 1, 1);
	struct ucc_geth_info *ug = ugeth(dev)->ug_info;
	// The cases fail at different depths of the start-up, so each leaves a different amount to be
	// undone.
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
		// The driver reads the port's own record at open, so it is spoiled in place and restored
		// from this copy before the good start-up that follows.
		struct ucc_geth_info saved = *ug;
		c.spoil(*ug);
		model->enet_init_blocks.clear();
		log_capture();
		EXPECT_EQ(dev->device_ops->ndo_open(dev), -EINVAL) << c.msg;
		EXPECT_TRUE(logged(c.msg)) << log_text();
		EXPECT_TRUE(logged("Cannot configure net device, aborting")) << c.msg;
		// The refusal comes before the engine is given the initialise command.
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
	// A one-byte allocation shows where the free run begins; it is freed at once.
	ASSERT_GE(base, 0);
	qe_muram_free(base);
	// What is left from that point to the end of the RAM. Allocating exactly this much succeeds
	// only if nothing else is in use, which the loop relies on to find leaks.
	const u32 span = qe_model::MURAM_SIZE - (u32)base;
	std::vector<std::string> seen;
	bool thread_area_refused = false, started = false;
	// Leave ever more of the RAM free: the blocks run out one after another.
	for (u32 left = 0x400; left <= 0x1800 && !started; left += 4) {
		// Takes the bottom of the run and leaves just left bytes at the top for the driver.
		// Starting at 0x400 and growing by 4, each round lets the start-up get as far as the last
		// one or further.
		s32 hog = qe_muram_alloc(span - left, 1);
		ASSERT_EQ(hog, base) << left;
		model->enet_init_blocks.clear();
		log_capture();
		int err = dev->device_ops->ndo_open(dev);
		std::string text = log_text();
		size_t at = text.find("Can not allocate DPRAM memory for ");
		if (at != std::string::npos) {
			EXPECT_EQ(err, -ENOMEM);
			// 34 is the length of the message searched for, so the name runs from just behind it
			// to the end of the line. Repeats of the same name in neighbouring rounds are kept
			// once.
			std::string name = text.substr(at + 34, text.find('\n', at) - at - 34);
			if (seen.empty() || seen.back() != name)
				seen.push_back(name);
		} else if (text.find("Can not allocate DPRAM memory\n") != std::string::npos) {
			EXPECT_EQ(err, -ENOMEM);
			thread_area_refused = true;
		}
		// A block that reached the engine means the RAM was enough, which also ends the loop. Only
		// then is there something to stop.
		started = !model->enet_init_blocks.empty();
		if (started)
			EXPECT_EQ(dev->device_ops->ndo_stop(dev), 0);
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
		// The search starts behind the previous match, so a name that comes too early in the
		// order, or a second time, is not found.
		auto it = std::find(order.begin() + (long)pos, order.end(), name);
		ASSERT_NE(it, order.end()) << name << " out of order or unknown";
		pos = (size_t)(it - order.begin()) + 1;
	}
	// Guards against an empty result, with which the order check above would pass without checking
	// anything.
	EXPECT_GE(seen.size(), 4u);
}

/* Open, the data path and link changes. */

TEST_F(UccGeth, a_port_opens_and_moves_frames_both_ways)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe_single_thread_port(&dev), 0);
	struct ucc_geth_private *ug = ugeth(dev);
	const unsigned long w = 0x2800;
	ASSERT_EQ(open(dev), 0) << log_text();
	// The MAC as the start-up leaves it at 100 Mb/s over MII.
	EXPECT_EQ(model->reg32(w + UGETH_MACCFG1), (u32)(MACCFG1_FLOW_RX | MACCFG1_FLOW_TX | 0x5));
	EXPECT_EQ(model->reg32(w + UGETH_MACCFG2), 0x20u | 0x100 | 0x4 | 7u << 12);
	EXPECT_EQ(model->reg32(w + UGETH_IPGIFG), 0x40605060u);
	EXPECT_EQ(model->reg32(w + UGETH_HAFDUP), 0x00a1f037u);
	EXPECT_EQ(model->reg32(w + UGETH_UEMPR), 0xf000u);
	EXPECT_EQ(model->reg32(w + UGETH_UPSMR), (u32)(UCCE_GETH_UPSMR_INIT | UPSMR_HW_STATISTICS));
	EXPECT_EQ(model->reg16(w + UGETH_SCAR), 0x4000);
	// The registers hold the station address from its last byte back: 0x1400009f followed by
	// 0x0400 reads as 00:04:9f:00:00:14.
	EXPECT_EQ(model->reg32(w + UGETH_MACSTNADDR1), 0x1400009fu);
	EXPECT_EQ(model->reg32(w + UGETH_MACSTNADDR2), 0x04000000u);
	EXPECT_EQ(model->reg32(w) & 0x30, 0x30u) << "both directions on";
	// Rings whose descriptors fill a power of two take exactly that: 32 and 16 of 8 bytes.
	EXPECT_EQ(ug->rx_bd_size, 256u);
	ASSERT_EQ(ug->ug_info->bd_ring_len_tx[0], 16u);
	EXPECT_EQ(ug->tx_bd_size, 128u);
	// Every receive descriptor has a buffer; only the last wraps.
	for (unsigned int i = 0; i < 32; i++)
		EXPECT_EQ(be32_to_cpu(ug->rx_bd_ring[i].status),
			  BD_READY_EMPTY | BD_INTERRUPT | (i == 31 ? BD_WRAP : 0)) << i;

	capture(dev);
	// The model numbers channels from 0, so 3 is UCC4. Nothing reaches the tap until dispatch runs
	// the handler and the poll.
	ASSERT_TRUE(model->receive(3, frame(dev, 60)));
	ASSERT_TRUE(model->receive(3, frame(dev, 1514, 1)));
	dispatch();
	ASSERT_EQ(received.size(), 2u);
	EXPECT_EQ(received[0], frame(dev, 60)) << "the check sequence is not passed on";
	EXPECT_EQ(received[1], frame(dev, 1514, 1));
	EXPECT_EQ(dev->legacy_stats.rx_packets, 2u);
	EXPECT_EQ(dev->legacy_stats.rx_bytes, 60u + 1514);

	// A frame with an error bit is dropped; its descriptor gets a new buffer and receives again.
	ASSERT_TRUE(model->receive(3, frame(dev, 100), 0x00010000));
	dispatch();
	EXPECT_EQ(received.size(), 2u);
	EXPECT_EQ(dev->legacy_stats.rx_dropped, 1u);
	for (unsigned int i = 0; i < 40; i++) {
		ASSERT_TRUE(model->receive(3, frame(dev, 64, (u8)i))) << i;
		dispatch();
	}
	// The 2 good frames from before plus 40. Three descriptors were used already, so 43 pass
	// through a ring of 32, and the buffers refilled in the first round are used again.
	EXPECT_EQ(received.size(), 42u) << "round the ring and past the wrap";

	// Transmit: each frame leaves as one descriptor; completion frees it.
	EXPECT_EQ(send(dev, frame(dev, 60)), NETDEV_TX_OK);
	EXPECT_EQ(send(dev, frame(dev, 900, 3)), NETDEV_TX_OK);
	// The engine takes the frames here, but the driver still holds their buffers; counters and
	// slots change only in the dispatch below.
	auto out = model->transmit(3);
	ASSERT_EQ(out.size(), 2u);
	EXPECT_EQ(out[0], frame(dev, 60));
	EXPECT_EQ(out[1], frame(dev, 900, 3));
	dispatch();
	EXPECT_EQ(dev->legacy_stats.tx_packets, 2u);
	EXPECT_EQ(dev->legacy_stats.tx_bytes, 960u);
	EXPECT_EQ(ug->tx_skbuff[0], nullptr);

	// A full ring stops the queue; completions wake it.
	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	// Sixteen frames fill the ring of sixteen exactly. Starting at descriptor 2, they also run
	// past the wrap. The last one must stop the queue, since a further send would find no free
	// descriptor.
	for (unsigned int i = 0; i < 16; i++)
		EXPECT_EQ(send(dev, frame(dev, 60, (u8)i)), NETDEV_TX_OK);
	EXPECT_TRUE(netif_tx_queue_stopped(txq));
	EXPECT_EQ(model->transmit(3).size(), 16u);
	dispatch();
	EXPECT_FALSE(netif_tx_queue_stopped(txq));
	EXPECT_EQ(dev->legacy_stats.tx_packets, 18u);

	// A busy event counts a receive error.
	u32 errors = (u32)dev->legacy_stats.rx_errors;
	// Raises the event without a frame, so the error counter can move only through the event
	// handling.
	model->raise(3, UCCE_BSY);
	dispatch();
	EXPECT_EQ(dev->legacy_stats.rx_errors, errors + 1u);

	close(dev);
	// With the mask at zero the closed port cannot interrupt any more, and the checks after it
	// show that the ring and the PHY were let go too.
	EXPECT_EQ(model->reg32(w + 0x14), 0u) << "events masked";
	EXPECT_EQ(model->reg32(w + UGETH_MACCFG1) & 0x5, 0u);
	EXPECT_EQ(ug->rx_bd_ring, nullptr);
	EXPECT_EQ(ug->phydev, nullptr);
}

TEST_F(UccGeth, a_mapping_that_fails_never_reaches_the_engine)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe_single_thread_port(&dev), 0);
	ASSERT_EQ(open(dev), 0);
	capture(dev);
	// Transmit: dropped and counted, the descriptor left alone.
	map_fail_at = 1;
	// The driver answers OK although the frame is lost: it has freed the buffer, and asking for a
	// retry would have the core send a freed one.
	EXPECT_EQ(send(dev, frame(dev, 60)), NETDEV_TX_OK);
	EXPECT_EQ(dev->legacy_stats.tx_dropped, 1u);
	EXPECT_EQ(be32_to_cpu(ugeth(dev)->tx_bd_ring[0].status) & BD_READY_EMPTY, 0u);
	EXPECT_TRUE(model->transmit(3).empty());
	EXPECT_EQ(send(dev, frame(dev, 61)), NETDEV_TX_OK);
	// The failed frame took no place in the ring: the next one uses the descriptor it left and
	// comes out alone.
	EXPECT_EQ(model->transmit(3), std::vector<std::vector<u8>>{frame(dev, 61)});

	// Receive: the frame is delivered, but the refill fails: the
	// descriptor stays with the CPU and the engine finds no room there.
	ugeth(dev)->msg_enable |= UGETH_MSG_RX_ERR;
	log_capture();
	// The frame arrives before the failure is armed, so the mapping that fails is the refill
	// during the poll and not one made elsewhere.
	ASSERT_TRUE(model->receive(3, frame(dev, 70)));
	map_fail_at = 1;
	dispatch();
	EXPECT_EQ(received.size(), 1u);
	EXPECT_TRUE(logged("No Rx Data Buffer\n"));
	EXPECT_EQ(dev->legacy_stats.rx_dropped, 1u);
	EXPECT_EQ(be32_to_cpu(ugeth(dev)->rx_bd_ring[0].status) & BD_READY_EMPTY, 0u);
	// The next poll finds it without a buffer, drops it, gives it one and goes on.
	ASSERT_TRUE(model->receive(3, frame(dev, 71)));
	// Descriptor 0 has no buffer, so the engine put this frame in the following one. The poll
	// starts at descriptor 0 and must get past it, or reception would hang there for good.
	log_capture();
	dispatch();
	EXPECT_TRUE(logged("3020: ERROR!!! skb - 0x00000000\n")) << log_text();
	EXPECT_EQ(dev->legacy_stats.rx_dropped, 2u);
	EXPECT_EQ(be32_to_cpu(ugeth(dev)->rx_bd_ring[0].status) & BD_READY_EMPTY, BD_READY_EMPTY);
	EXPECT_EQ(received.size(), 2u);
	EXPECT_EQ(received.back(), frame(dev, 71));
}

TEST_F(UccGeth, a_software_transmit_stamp_goes_to_the_sending_socket)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe_single_thread_port(&dev), 0);
	ASSERT_EQ(open(dev), 0);
	// A bare socket on the stack serves because the stamp needs no more than its flags, its
	// namespace and its error queue.
	struct sock sk = {};
	sk.skc_net = &init_net;
	sock_init_data(nullptr, &sk);
	// The socket asks for both stamps, so only the driver keeps the
	// software one back while a hardware one is on its way.
	WRITE_ONCE(sk.sk_tsflags, SK_TS_OPT_TSONLY | SK_TS_OPT_TX_SWHW);
	// A stamp is expected in the software-only case alone. With a hardware stamp in progress the
	// software one is held back, even when both are asked for.
	const struct {
		u8 tx_flags;
		unsigned int stamps;
	} cases[] = {
		{0, 0},
		{SKB_TSTAMP_SW, 1},
		{SKB_TSTAMP_HW_IN_PROGRESS, 0},
		{SKB_TSTAMP_SW | SKB_TSTAMP_HW_IN_PROGRESS, 0},
	};
	for (auto &c : cases) {
		std::vector<u8> bytes = frame(dev, 60);
		struct sk_buff *skb = alloc_skb((unsigned int)bytes.size(), GFP_KERNEL);
		memcpy(skb_put(skb, (unsigned int)bytes.size()), bytes.data(), bytes.size());
		skb->dev = dev;
		// Set without a destructor, so freeing the buffer does not try to release memory charged
		// to this socket.
		skb->sk = &sk;
		skb_shinfo(skb)->tx_flags = c.tx_flags;
		EXPECT_EQ(dev->device_ops->ndo_start_xmit(skb, dev), NETDEV_TX_OK);
		EXPECT_EQ(model->transmit(3).size(), 1u);
		dispatch();
		EXPECT_EQ(skb_queue_len(&sk.sk_error_queue), c.stamps) << (int)c.tx_flags;
		// Emptied after each case so that the next one counts from zero. The info field tells that
		// the stamp was taken at sending.
		while (struct sk_buff *err = sock_dequeue_err_skb(&sk)) {
			EXPECT_EQ(SKB_EXT_ERR(err)->ee.ee_info, (u32)SCM_TSTAMP_SND);
			kfree_skb(err);
		}
	}
	// The socket is a local and is gone before TearDown runs, so the port is closed while it still
	// exists.
	close(dev);
}

TEST_F(UccGeth, open_failure_then_a_second_open_succeeds)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe_single_thread_port(&dev), 0);
	struct ucc_geth_info *ug = ugeth(dev)->ug_info;

	// A receive ring of 10 fails the start-up; the PHY is let go.
	ug->bd_ring_len_rx[0] = 10;
	log_capture();
	EXPECT_EQ(open(dev), -EINVAL);
	EXPECT_TRUE(logged("Rx BD ring length must be multiple of 4, no smaller than 8\n"));
	EXPECT_TRUE(logged("Cannot configure net device, aborting\n"));
	EXPECT_TRUE(logged("Cannot initialize MAC, aborting\n"));
	// A PHY left attached here would be found by the next open, which has to attach it again.
	EXPECT_EQ(dev->phydev, nullptr);
	// Twelve meets both conditions of the message: it divides by 4 and is not below 8. The same
	// device then opens, so the failure left nothing behind.
	ug->bd_ring_len_rx[0] = 12;
	ASSERT_EQ(open(dev), 0) << log_text();
	close(dev);

	// No interrupt: everything the start-up took is given back, and the next open attaches the PHY again.
	ug->uf_info.irq = 0;
	log_capture();
	// The interrupt is requested after the MAC has started, so this failure has the most to undo:
	// the fast channel and the rings must both be gone.
	EXPECT_NE(open(dev), 0);
	EXPECT_TRUE(logged("Cannot get IRQ for net device, aborting\n"));
	EXPECT_EQ(ugeth(dev)->uccf, nullptr);
	EXPECT_EQ(ugeth(dev)->tx_bd_ring, nullptr);
	ug->uf_info.irq = virq;
	ASSERT_EQ(open(dev), 0) << log_text();
	capture(dev);
	ASSERT_TRUE(model->receive(3, frame(dev, 60)));
	dispatch();
	EXPECT_EQ(received.size(), 1u);
}

TEST_F(UccGeth, a_speed_change_stops_and_restarts_the_channel)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe("/qe@e0100000/ucc@3400", &dev), 0);	// reduced MII, UCC8
	// The tree gives this node a multicast address, which the probe does not take. The core checks
	// the address at open, so a proper one is set first.
	dev_addr_set(dev, std::vector<u8>{0x00, 0x04, 0x9f, 0, 0, 0x18}.data());
	struct ucc_geth_private *ug = ugeth(dev);
	const unsigned long w = 0x3400;
	// Its clocks are not ones this channel can take; routed elsewhere.
	ug->ug_info->uf_info.rx_clock = ug->ug_info->uf_info.tx_clock = QE_CLK_NONE;
	ASSERT_EQ(open(dev), 0) << log_text();
	struct phy_device *phydev = ug->phydev;
	ASSERT_NE(phydev, nullptr);
	EXPECT_EQ(model->reg32(w + UGETH_UPSMR) & (UPSMR_RMM | UPSMR_R10M), (u32)UPSMR_RMM) << "RMII at 100";

	// The order of the steps matters for the last column. The 10 Mb/s step sets the bit, the
	// gigabit step leaves it as it was, and the final 100 step clears it.
	struct {
		int speed, duplex;
		u32 maccfg2_bits, r10m;
	} steps[] = {
		{100, 1, 0x100 | MACCFG2_FDX, 0},
		{10, 1, 0x100 | MACCFG2_FDX, UPSMR_R10M},
		{1000, 0, 0x200, UPSMR_R10M},
		{100, 0, 0x100, 0},
	};
	for (auto &st : steps) {
		model->commands.clear();
		phydev->link = 1;
		phydev->speed = st.speed;
		phydev->duplex = st.duplex;
		ucc_geth_adjust_link(dev);
		// Transmit stop, receive stop, then both restarted, in that order.
		EXPECT_EQ(enet_commands(), (std::vector<u32>{5, 0x1a, 6, 0x1b})) << st.speed;
		// The mask keeps the interface field, 0x300, and the duplex bit; the remaining bits are
		// not the link's business.
		EXPECT_EQ(model->reg32(w + UGETH_MACCFG2) & 0x301, st.maccfg2_bits) << st.speed;
		EXPECT_EQ(model->reg32(w + UGETH_UPSMR) & UPSMR_R10M, st.r10m) << st.speed;
		EXPECT_EQ(model->reg32(w) & 0x30, 0x30u) << "both directions on again";
	}
	// Nothing changed: the channel runs on, and the link is not told again.
	model->commands.clear();
	ug->msg_enable |= UGETH_MSG_LINK;
	log_capture();
	// Speed and duplex equal the remembered ones, so the driver must not stop a running channel
	// for a mere repeat of the notice.
	ucc_geth_adjust_link(dev);
	EXPECT_TRUE(enet_commands().empty());
	EXPECT_FALSE(logged("Link is")) << log_text();
	// Link down forgets the old state; up again restarts.
	phydev->link = 0;
	ucc_geth_adjust_link(dev);
	// Speed 0 and duplex -1 match no real link, so the next link up counts as a change even at the
	// speed it had before.
	EXPECT_EQ(ug->oldspeed, 0);
	EXPECT_EQ(ug->oldduplex, -1);
	EXPECT_TRUE(enet_commands().empty());
	phydev->link = 1;
	ucc_geth_adjust_link(dev);
	EXPECT_EQ(enet_commands(), (std::vector<u32>{5, 0x1a, 6, 0x1b}));
	// A speed that is none of the three keeps the interface field.
	log_capture();
	phydev->speed = 2500;
	ucc_geth_adjust_link(dev);
	EXPECT_TRUE(logged("Speed (2500) is not 10/100/1000!"));
	// The field still holds 0x100 from the last accepted speed.
	EXPECT_EQ(model->reg32(w + UGETH_MACCFG2) & 0x300, 0x100u);

	// Frames still flow after the restarts.
	capture(dev);
	ASSERT_TRUE(model->receive(7, frame(dev, 60)));
	dispatch();
	EXPECT_EQ(received.size(), 1u);

	// A stop that is never acknowledged is given up after ten tries.
	model->enet[7].graceful_stop = false;
	model->commands.clear();
	// The waits between tries sleep: a task of its own sleeps them.
	int stop_err = 1;
	// The task must be run until it is done, since the disable sleeps between its tries and a
	// sleep needs something to wake it.
	struct task_struct *t = ktest_task_create("rx-stop", [&] { stop_err = ugeth_disable(ug, COMM_DIR_RX); });
	EXPECT_TRUE(ktest_run_until_done(t));
	ktest_task_finish(t);
	// Giving up is not reported as an error: the caller gets 0 whether or not the engine
	// acknowledged.
	EXPECT_EQ(stop_err, 0);
	EXPECT_EQ(enet_commands(), std::vector<u32>(10, 0x1a));
	// A transmit stop is asked for once and its event awaited for ten sleeps.
	model->commands.clear();
	unsigned long slept = 0, one_sleep = 0;
	t = ktest_task_create("tx-stop", [&] {
		// One sleep is measured first because msleep rounds up to whole ticks. Ten waits are then
		// compared with ten of these, which holds for whatever tick rate is in use.
		unsigned long from = jiffies;
		msleep(10);
		one_sleep = jiffies - from;
		from = jiffies;
		stop_err = ugeth_disable(ug, COMM_DIR_TX);
		slept = jiffies - from;
	});
	EXPECT_TRUE(ktest_run_until_done(t));
	ktest_task_finish(t);
	EXPECT_EQ(stop_err, 0);
	EXPECT_EQ(enet_commands(), std::vector<u32>{5});
	EXPECT_EQ(slept, 10 * one_sleep);
	// Stops are acknowledged again and both directions switched back on, so that the close in
	// TearDown finds a working channel.
	model->enet[7].graceful_stop = true;
	EXPECT_EQ(ugeth_enable(ug, COMM_DIR_RX_AND_TX), 0);

	// A channel number past the last is refused before anything is touched.
	model->commands.clear();
	// Valid numbers are 0 to 7, so 8 is the first one refused.
	ug->ug_info->uf_info.ucc_num = 8;
	log_capture();
	EXPECT_EQ(ugeth_disable(ug, COMM_DIR_RX_AND_TX), -EINVAL);
	EXPECT_EQ(ugeth_enable(ug, COMM_DIR_RX_AND_TX), -EINVAL);
	EXPECT_TRUE(logged("ucc_num out of range\n"));
	EXPECT_TRUE(model->commands.empty());
	// Restored because TearDown still has to close the port under its real number.
	ug->ug_info->uf_info.ucc_num = 7;
}

TEST_F(UccGeth, the_interface_is_programmed_from_the_mode_and_maximum_speed)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe_single_thread_port(&dev), 0);
	struct ucc_geth_private *ug = ugeth(dev);
	const u32 rpm = UPSMR_RPM, r10m = UPSMR_R10M, tbim = UPSMR_TBIM, rmm = UPSMR_RMM, sgmm = UPSMR_SGMM;
	struct {
		phy_interface_t mode;
		int speed;
		u32 upsmr, interface;
		bool tbi_warning;
	} cases[] = {
		{PHY_INTERFACE_MODE_MII, 100, 0, 0x100, false},
		{PHY_INTERFACE_MODE_MII, 10, 0, 0x100, false},
		{PHY_INTERFACE_MODE_GMII, 1000, 0, 0x200, false},
		{PHY_INTERFACE_MODE_RMII, 10, r10m | rmm, 0x100, false},
		{PHY_INTERFACE_MODE_RMII, 100, rmm, 0x100, false},
		{PHY_INTERFACE_MODE_RGMII, 10, rpm | r10m | rmm, 0x100, false},
		{PHY_INTERFACE_MODE_RGMII_TXID, 100, rpm | rmm, 0x100, false},
		{PHY_INTERFACE_MODE_RGMII_ID, 1000, rpm, 0x200, false},
		{PHY_INTERFACE_MODE_RTBI, 10, rpm | r10m | tbim, 0x100, true},
		{PHY_INTERFACE_MODE_RTBI, 100, rpm | tbim, 0x100, true},
		{PHY_INTERFACE_MODE_TBI, 1000, tbim, 0x200, true},
		{PHY_INTERFACE_MODE_SGMII, 1000, sgmm, 0x200, false},
	};
	// Limits the comparison to the bits the mode decides; the others are checked where a port is
	// opened with its defaults.
	const u32 mode_bits = rpm | r10m | tbim | rmm | sgmm;
	// Mode and speed are set between opens, as the probe would have left them. Each round starts
	// the MAC anew and stops it, so no bits carry over from the row before.
	for (auto &c : cases) {
		ug->phy_interface = c.mode;
		ug->max_speed = c.speed;
		log_capture();
		ASSERT_EQ(dev->device_ops->ndo_open(dev), 0) << log_text();
		EXPECT_EQ(model->reg32(0x2800 + UGETH_UPSMR) & mode_bits, c.upsmr) << c.mode << " " << c.speed;
		EXPECT_EQ(model->reg32(0x2800 + UGETH_MACCFG2) & 0x300, c.interface) << c.mode << " " << c.speed;
		// Compares the presence of the warning with the table, so a warning in the wrong mode
		// fails too. A missing handle is reported but does not stop the open.
		EXPECT_EQ(logged("ucc_geth_driver: TBI mode requires that the device tree specify a tbi-handle\n"),
			  c.tbi_warning)
			<< c.mode;
		if (c.mode == PHY_INTERFACE_MODE_SGMII)
			EXPECT_TRUE(logged("SGMII mode requires that the device tree specify a tbi-handle\n"));
		EXPECT_EQ(dev->device_ops->ndo_stop(dev), 0);
	}
}

TEST_F(UccGeth, receive_mode_promiscuous_all_multicast_and_group_addresses)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe_single_thread_port(&dev), 0);
	ASSERT_EQ(open(dev), 0);
	// The offset of the receive parameters in the engine's RAM, known only once the port is open.
	// The lambda reads from there, so it sees what the engine would see.
	u32 rx = (u32)ugeth(dev)->muram[UGETH_RX_GLBL_PRAM];
	auto gaddr = [&](u32 off) { return qe_model::mem32(qe_model::muram() + rx + off); };
	const u8 group[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
	rtnl_lock();
	ASSERT_EQ(dev_mc_add(dev, group), 0);
	rtnl_unlock();
	ASSERT_FALSE(model->group_addresses.empty());
	EXPECT_EQ(model->group_addresses.back(), std::vector<u8>(group, group + 6));
	// A single group goes to the engine as a command carrying the address; the driver does not
	// write the filter words itself.
	EXPECT_EQ(gaddr(0x88), 0u);

	rtnl_lock();
	dev_set_allmulti(dev, 1);
	rtnl_unlock();
	// All ones in both words lets each group through, whatever its place in the filter.
	EXPECT_EQ(gaddr(0x88), 0xffffffffu);
	EXPECT_EQ(gaddr(0x8c), 0xffffffffu);
	rtnl_lock();
	dev_set_promiscuity(dev, 1);
	rtnl_unlock();
	EXPECT_EQ(model->reg32(0x2800 + UGETH_UPSMR) & UPSMR_PRO, (u32)UPSMR_PRO);
	rtnl_lock();
	// Both modes are counted by the core, so each +1 above needs its own -1 before the mode is
	// left.
	dev_set_promiscuity(dev, -1);
	dev_set_allmulti(dev, -1);
	rtnl_unlock();
	EXPECT_EQ(model->reg32(0x2800 + UGETH_UPSMR) & UPSMR_PRO, 0u);
	EXPECT_EQ(gaddr(0x88), 0u);
}

TEST_F(UccGeth, a_transmit_timeout_restarts_the_controller)
{
	struct net_device *dev = nullptr;
	ASSERT_EQ(probe_single_thread_port(&dev), 0);
	ASSERT_EQ(open(dev), 0);
	// The model's transmit is deliberately not called, so the frame stays in the ring as if the
	// engine had hung.
	EXPECT_EQ(send(dev, frame(dev, 60)), NETDEV_TX_OK);
	model->enet_init_blocks.clear();
	dev->device_ops->ndo_tx_timeout(dev, 0);
	// The timeout hook only schedules the restart; this runs the deferred work.
	ktest_run_tasks();
	EXPECT_EQ(dev->legacy_stats.tx_errors, 1u);
	EXPECT_EQ(model->enet_init_blocks.size(), 1u) << "started over";
	EXPECT_EQ(ugeth(dev)->tx_skbuff[0], nullptr) << "the stuck frame was freed";
	EXPECT_FALSE(netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)));
	EXPECT_EQ(send(dev, frame(dev, 62)), NETDEV_TX_OK);
	// Only the new frame comes out. The stuck one was dropped in the restart and is not sent late.
	EXPECT_EQ(model->transmit(3), std::vector<std::vector<u8>>{frame(dev, 62)});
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
		// A fresh copy of the defaults for each case, so a single field is wrong each time and no
		// earlier case shows through.
		struct ucc_geth_info i = ugeth_primary_info;
		c.spoil(i);
		log_capture();
		EXPECT_EQ(ucc_geth_check_config(&i), -EINVAL) << c.msg;
		// Compared whole and not searched: the check stops at its first complaint and says nothing
		// else.
		EXPECT_EQ(log_text(), c.msg);
	}
	// The values just inside the limits, and the counterparts of some refusals. Priority 1 is
	// refused with one receive queue but fits with two. Extended parsing and a second station
	// address are each accepted alone, and refused only together.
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

	// The first gap may equal the second but not exceed it: 0x40 with 0x40 passes, 0x41 with 0x40
	// does not. Both of these and the back-to-back gap end at 0x7f, while the minimum gap may be
	// 0x80, as the last row shows.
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
		// The full configuration check must apply the same limits, so a bad gap is refused before
		// start-up gets to the registers.
		EXPECT_EQ(ucc_geth_check_config(&i), g.ok ? 0 : -EINVAL);
	}

	// The limits are the widths of the fields: 15 fills four bits and 63 fills six. One more, 16
	// or 64, would spill into the neighbouring field.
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
		// The default word 0x00a1f037 already has bit 0x10000 set, and these three flags fill the
		// rest of 0xf0000. With 15, 15 and 63 in the other fields the result is 0x00fff03f.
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
	// 65536 divides by 4 and is above 8, and a transmit length of 2 is allowed, so only the upper
	// limit of 65535 can refuse this.
	r.rx_pending = 65536;
	r.tx_pending = 2;
	EXPECT_EQ(ops->set_ringparam(dev, &r, nullptr, nullptr), -EINVAL) << "would wrap the stored length";
	r.rx_pending = 8;
	ASSERT_EQ(ops->set_ringparam(dev, &r, nullptr, nullptr), 0);
	EXPECT_EQ(ugeth(dev)->ug_info->bd_ring_len_rx[0], 8u);
	EXPECT_EQ(ugeth(dev)->ug_info->bd_ring_len_tx[0], 2u);

	// The running bit is set by hand to imitate an open port: the lengths may not change under
	// live rings. It is cleared again because the port was never really opened.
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
	// Hardware counters first, then the firmware's transmit and receive groups: 54 in all. They
	// start at 0, 18 and 30, which are the indices looked at below. Each name takes 32 bytes.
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
	// The top bit is set, so a counter widened to 64 bits with its sign would show up as a far
	// larger number.
	model->set32(0x2000 + UGETH_HW_COUNTERS + 17 * 4, 0xfffffffe);
	// Filled with a pattern so that the zeros expected for the firmware groups must have been
	// written by the driver.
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
	// With a single group chosen it moves to the front, so names and values are packed and keep no
	// fixed place.
	EXPECT_STREQ((char *)&rx[0], "rx-crc-errors");

	struct ethtool_drvinfo info = {};
	ops->get_drvinfo(dev, &info);
	EXPECT_STREQ(info.driver, "ucc_geth");
	EXPECT_STREQ(info.bus_info, "QUICC ENGINE");
	EXPECT_EQ(ops->get_regs_len(dev), 512);
	model->set32(0x2000 + UGETH_MACCFG2, 0x7205);
	// The 512 bytes reported are 128 words, indexed by register offset divided by 4.
	std::vector<u32> regs(128);
	struct ethtool_regs rh = {};
	ops->get_regs(dev, &rh, regs.data());
	EXPECT_EQ(regs[UGETH_MACCFG2 / 4], 0x7205u);
	EXPECT_EQ(regs[UGETH_HW_COUNTERS / 4], 7u);
	struct ethtool_link_ksettings ks = {};
	// The port was not opened, so there is no PHY to ask.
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
	// In order: command, autonegotiation, receive pause, transmit pause. This one asks for receive
	// pause alone, with autonegotiation off.
	struct ethtool_pauseparam p = {0, 0, 1, 0};
	ASSERT_EQ(ops->set_pauseparam(dev, &p), 0);
	// The extension field lands in the upper half, 0x0012; the lower half, 0xf000, is what a
	// default start-up writes too.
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
	// A bare PHY record that just says it autonegotiates; the driver finds it through the device.
	dev->phydev = phy.get();
	// Zeroed so that a write to the MAC, which must not happen here, would be visible.
	model->set32(0x2000 + UGETH_MACCFG1, 0);
	set_bit(STATE_RUNNING, &dev->state_bits);
	log_capture();
	p = {0, 1, 1, 1};
	ASSERT_EQ(ops->set_pauseparam(dev, &p), 0);
	EXPECT_TRUE(logged("Please re-open the interface"));
	EXPECT_EQ(reg(0xe0102000, UGETH_MACCFG1), 0u);
	// The request is kept in the port's record although the MAC was left alone, and the next open
	// takes it from there.
	EXPECT_TRUE(ugeth(dev)->ug_info->tx_flow_control);
	ops->get_pauseparam(dev, &g);
	EXPECT_EQ(g.autoneg, 1u);
	clear_bit(STATE_RUNNING, &dev->state_bits);
	log_capture();
	ASSERT_EQ(ops->set_pauseparam(dev, &p), 0);
	EXPECT_FALSE(logged("Please re-open the interface")) << "a closed port takes it at open";
	// The record is freed at the end of this scope, and TearDown must not find a pointer to it.
	dev->phydev = nullptr;
}

} // namespace
