// The eTSEC driver on its register model: probe of the three node shapes,
// the errata table, start-up programming, link adjustment and pause,
// missed-frame counting across a carry, receive over recycled page
// halves, transmit with offload blocks, time stamps and mapping failures,
// address filtering, coalescing and the default filer table, with the
// controller's interrupts arriving through the MPIC model.
#include <array>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "drivers/of/of_test.h"
#include "../../phy/phy_test.h"
#include "sim/etsec.h"
#include "sim/etsec_mdio.h"
#include "sim/mpic.h"
#include "arch/mpic_board.h"

#include <zelvo/bitrev.h>
#include <zelvo/crc32.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/etherdevice.h>
#include <zelvo/if_vlan.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/of_irq.h>
#include <zelvo/of_platform.h>
#include <zelvo/phy_fixed.h>
#include <zelvo/rtnetlink.h>
#include <arch/reg.h>
#include <uapi/if.h>
#include <uapi/if_link.h>
#include <uapi/net_tstamp.h>
#include <uapi/sockios.h>
#include <arch/uaccess.h>
#include <zlib.h>

#include "../../../../../drivers/net/ethernet/freescale/gianfar.h"
#include "support/kwarn.h"

using namespace phytest;

// Module init functions that the suite calls by hand. fixed_mdio_bus_init runs once in
// SetUpTestSuite, before the driver registers; fsl_pq_mdio_driver_init runs only in the test whose
// PHY sits on the controller's own MII block.
int fixed_mdio_bus_init(void);
int fsl_pq_mdio_driver_init(void);

// DMA mappings: every unmap is recorded; mapping call n after arming fails.
static std::vector<std::pair<dma_addr_t, size_t>> unmaps;
// A countdown, 0 meaning unarmed. With 3, two mapping calls succeed and the third returns the
// error; the count is then 0 again, so later calls go through. Any page mapping counts, not just
// transmit ones, so arm it directly before the call under test.
static int map_fail_at;
// The names follow the linker's wrap option: references to the mapping function resolve to __wrap_
// plus its symbol, and __real_ plus the symbol reaches the original. The symbol is already a
// mangled C++ name, hence extern "C". It spells out the parameter types, with size_t as j
// (unsigned int), so a changed signature needs a changed name here and in the link options.
extern "C" dma_addr_t __real__Z18dma_map_page_attrsP6deviceP4pagejj18dma_data_directionm(
	struct device *, struct page *, size_t, size_t, enum dma_data_direction, unsigned long);
extern "C" dma_addr_t __wrap__Z18dma_map_page_attrsP6deviceP4pagejj18dma_data_directionm(
	struct device *dev, struct page *page, size_t off, size_t size, enum dma_data_direction dir, unsigned long attrs)
{
	// The first test keeps the counter from going below 0 while unarmed. The failing call does not
	// reach the real function, so nothing is mapped and there is nothing to unmap for it.
	if (map_fail_at > 0 && --map_fail_at == 0)
		return DMA_MAPPING_ERROR;
	return __real__Z18dma_map_page_attrsP6deviceP4pagejj18dma_data_directionm(dev, page, off, size, dir, attrs);
}
extern "C" void __real__Z20dma_unmap_page_attrsP6devicejj18dma_data_directionm(struct device *, dma_addr_t, size_t,
									  enum dma_data_direction, unsigned long);
extern "C" void __wrap__Z20dma_unmap_page_attrsP6devicejj18dma_data_directionm(struct device *dev, dma_addr_t addr,
									  size_t size, enum dma_data_direction dir,
									  unsigned long attrs)
{
	// The address and size are noted before the real unmap runs, so a test can later look for one
	// particular mapping. The page-reuse test searches here for a whole-page unmap at a remembered
	// address.
	unmaps.push_back({addr, size});
	__real__Z20dma_unmap_page_attrsP6devicejj18dma_data_directionm(dev, addr, size, dir, attrs);
}
// Coherent allocations fail while set.
static bool coherent_fails;
extern "C" void *__real__Z15dma_alloc_attrsP6devicejPjjm(struct device *, size_t, dma_addr_t *, gfp_t, unsigned long);
extern "C" void *__wrap__Z15dma_alloc_attrsP6devicejPjjm(struct device *dev, size_t size, dma_addr_t *handle,
							   gfp_t gfp, unsigned long attrs)
{
	// Unlike the mapping countdown this is a level: while it is set, each coherent allocation
	// through this symbol fails. The test that sets it must clear it before it expects an open to
	// work again.
	if (coherent_fails)
		return nullptr;
	return __real__Z15dma_alloc_attrsP6devicejPjjm(dev, size, handle, gfp, attrs);
}

namespace {

constexpr unsigned long mpic_base = 0xe0040000;
constexpr u16 test_proto = 0x88b5;

// What the stack received: the whole frame and the buffer's metadata.
struct rx_frame {
	// The Ethernet header followed by the payload, with linear part and page fragments joined, so
	// that it compares directly with what frame() built.
	std::vector<u8> bytes;
	unsigned int nr_frags;
	int ip_summed;
	u32 vlan_all;
	u16 vlan_tci;
	// The raw stamp in nanoseconds as the buffer carried it, compared directly with the value
	// given to the model.
	s64 hwtstamp;
};

// Runs the driver against a register model and a modelled interrupt controller. A test first
// builds the model at the node's address, then probes, opens and captures. A frame given to the
// model leaves an interrupt pending in pic; dispatch_all() runs its handler and the softirqs, and
// the frame ends up in received through tap_rcv(). Static members live as long as the process, the
// others for one test.
class Gianfar : public PhyTest {
protected:
	// Doubles as the mark that the one-time boot has been done. The derived fixtures share this
	// one variable, so their suites find it set and boot nothing again.
	static inline oftest::Blob *blob;
	// Models keep a plain pointer to this controller, so it has to outlive them. It is created
	// once and is emptied between tests, not replaced.
	static inline std::unique_ptr<mpic_model> pic;
	// Static because tap_rcv() is a plain callback without a fixture pointer. SetUp() clears it,
	// since it would otherwise carry frames over from the previous test.
	static inline std::vector<rx_frame> received;
	// Buffers the tap kept instead of freeing. The fixture owns them and frees them in TearDown(),
	// before the device they came from is destroyed.
	static inline std::vector<struct sk_buff *> held;
	// One-shot: the next captured frame is kept and the flag falls back to false, so a test that
	// wants two buffers held must set it twice.
	static inline bool hold_next;
	std::vector<struct platform_device *> devices;
	// Held by pointer, so the reference model() hands out stays valid when a second model makes
	// the vector grow.
	std::vector<std::unique_ptr<etsec_model>> models;
	// A non-null handler marks the tap as registered; TearDown() relies on that to decide whether
	// there is anything to remove.
	struct packet_type tap = {};

	// Copies one received buffer into received. On receive the data pointer stands behind the
	// Ethernet header, so the header is taken from the MAC header position and the rest with
	// skb_copy_bits(), which also walks page fragments. The tap owns the buffer it is given: it
	// must free it or put it in held, or the buffer and its page leak.
	static int tap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
	{
		rx_frame f;
		f.bytes.assign(skb_mac_header(skb), skb_mac_header(skb) + ETH_HDR_LEN);
		std::vector<u8> rest(skb->len);
		EXPECT_EQ(skb_copy_bits(skb, 0, rest.data(), (int)skb->len), 0);
		f.bytes.insert(f.bytes.end(), rest.begin(), rest.end());
		f.nr_frags = skb_shinfo(skb)->nr_frags;
		f.ip_summed = skb->ip_summed;
		f.vlan_all = skb->vlan_all;
		f.vlan_tci = skb->vlan_tci;
		f.hwtstamp = skb_shinfo(skb)->hwtstamps;
		received.push_back(f);
		if (hold_next) {
			hold_next = false;
			held.push_back(skb);
		} else {
			kfree_skb(skb);
		}
		return NET_RX_SUCCESS;
	}

	// Google Test calls this once for each suite, derived ones included, and the blob check makes
	// the later calls return early. The tree is unflattened before the interrupt controller and
	// the driver start, and the controller's model stands at its address before
	// mpicboard::start().
	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		if (blob)
			return;
		ktest_netdev_boot();
		ktest_skb_boot();
		ktest_boot_irq();
		platform_core_init();
		ASSERT_EQ(fixed_mdio_bus_init(), 0);
		blob = new oftest::Blob(oftest::load(DTB_GIANFAR));
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		pic = std::make_unique<mpic_model>(mpic_base, 0x0200);
		ASSERT_TRUE(mpicboard::start());
		ASSERT_EQ(gfar_driver_init(), 0);
	}

	// Puts back the static state a previous test may have changed: captured frames, recorded
	// unmaps, failure switches, pending interrupts and processor versions.
	void SetUp() override
	{
		PhyTest::SetUp();
		received.clear();
		unmaps.clear();
		map_fail_at = 0;
		coherent_fails = false;
		hold_next = false;
		pic->pending.clear();
		// This version pair gives errata mask 0x4 by the table in the errata test. A test that
		// needs another mask overwrites both registers before it probes, because the driver reads
		// them then.
		host_sprs[SPRN_PVR] = 0x80210010;
		host_sprs[SPRN_SVR] = 0x80e80010;
		tap.type = cpu_to_be16(PACKET_TYPE_ALL);
	}

	// The order matters. The tap goes first so no more frames are captured, held buffers are freed
	// while their device still exists, and the devices are destroyed before the models whose
	// registers their removal may still touch.
	void TearDown() override
	{
		if (tap.handler)
			dev_remove_pack(&tap);
		for (auto *skb : held)
			kfree_skb(skb);
		held.clear();
		for (auto *pdev : devices)
			of_platform_device_destroy(&pdev->dev, nullptr);
		devices.clear();
		models.clear();
	}

	// Puts a controller model at base and wires its interrupts: sources[g][i] is the controller
	// source of interrupt i of group g, so {{40, 41, 42}, {43, 44, 45}} with groups 2 gives group
	// 1 the sources 43 to 45. Call it before probe() of the node at that address. groups must be
	// at least the number of source lists.
	etsec_model &model(unsigned long base, std::vector<std::vector<int>> sources, unsigned int groups = 1)
	{
		models.push_back(std::make_unique<etsec_model>(base, groups, pic.get()));
		etsec_model &m = *models.back();
		for (unsigned int g = 0; g < sources.size(); g++)
			for (unsigned int i = 0; i < sources[g].size(); i++)
				m.groups[g].sources[i] = sources[g][i];
		return m;
	}

	// Creates the platform device, which binds the driver to it, and returns the private data the
	// driver left there. When the driver refuses the node the device still exists but has no data,
	// so the result is null and the device is still destroyed in TearDown().
	struct gfar_private *probe(const char *path)
	{
		struct platform_device *pdev = of_platform_device_create(oftest::node_at(path), nullptr, nullptr);
		EXPECT_NE(pdev, nullptr) << path;
		if (!pdev)
			return nullptr;
		devices.push_back(pdev);
		return (struct gfar_private *)platform_get_drvdata(pdev);
	}

	// dev_open() must run under the RTNL lock. The error is returned instead of checked here,
	// because one test expects an open to fail.
	static int open(struct net_device *dev)
	{
		rtnl_lock();
		int err = dev_open(dev, nullptr);
		rtnl_unlock();
		return err;
	}
	static void close(struct net_device *dev)
	{
		rtnl_lock();
		dev_close(dev);
		rtnl_unlock();
	}

	// Receives all protocols, but only from this device. tap is a single list entry that
	// TearDown() removes once, so call this at most once in a test, and after the probe that
	// supplies dev.
	void capture(struct net_device *dev)
	{
		tap.type = cpu_to_be16(PACKET_TYPE_ALL);
		tap.dev = dev;
		tap.handler = tap_rcv;
		dev_add_pack(&tap);
	}

	// The interrupts the MPIC model holds, each through its handler, then the softirqs they raised.
	static unsigned int dispatch_all()
	{
		unsigned int n = 0;
		while (!pic->pending.empty()) {
			// Interrupts off and hardirq_enter() give the handler the context of a real interrupt,
			// so softirqs it raises are accounted as raised from there.
			unsigned long flags;
			local_irq_save(flags);
			hardirq_enter();
			unsigned int virq = mpicboard::next_irq();
			if (virq)
				EXPECT_EQ(generic_handle_irq(virq), 0);
			hardirq_exit();
			local_irq_restore(flags);
			// Counts passes of the loop, also one in which next_irq() found no interrupt to hand
			// out. Tests compare it with the number of interrupts they expect.
			n++;
		}
		// Enabling bottom halves runs what is pending, such as a NAPI poll the handlers scheduled.
		// It is done even when no interrupt was waiting. An interrupt that such a poll raises
		// stays pending for the next call.
		local_bh_disable();
		local_bh_enable();
		return n;
	}

	// An Ethernet frame of len bytes of a local protocol to dev.
	static std::vector<u8> frame(struct net_device *dev, unsigned int len, u8 seed = 0)
	{
		// len must be at least 14, as the header is written without a check. The content depends
		// only on the device address, len and seed, so a test can build the same frame again to
		// compare it with what arrived.
		std::vector<u8> f(len);
		memcpy(f.data(), dev->dev_addr, 6);
		const u8 src[6] = {0x02, 0, 0, 0, 0, 0x99};
		memcpy(f.data() + 6, src, 6);
		f[12] = test_proto >> 8;
		f[13] = test_proto & 0xff;
		// Byte i is i * 7 + seed modulo 256: byte 14 is 98 with seed 0 and 99 with seed 1.
		// Different seeds tell frames of equal length apart, and the step of 7 exposes bytes that
		// moved by one.
		for (unsigned int i = 14; i < len; i++)
			f[i] = (u8)(i * 7 + seed);
		return f;
	}
};

/* Probe. */

TEST_F(Gianfar, three_queue_groups_are_refused)
{
	// A refused node still gives a platform device, so the null here is the missing private data.
	// The second message shows that the refusal surfaces as a failed device allocation.
	EXPECT_EQ(probe("/ethernet@e0028000"), nullptr);
	EXPECT_TRUE(logged("Invalid # of int groups(3)"));
	EXPECT_TRUE(logged("gianfar_driver: Cannot do alloc_etherdev, aborting"));
}

TEST_F(Gianfar, the_fec_runs_on_one_interrupt_with_a_random_address)
{
	// A single source for the group: this controller has one line for everything. The transmit
	// slot of irqinfo carries it, named after the device alone without a group suffix, and the
	// receive slot stays 0.
	etsec_model &m = model(0xe0025000, {{35}});
	struct gfar_private *priv = probe("/ethernet@e0025000");
	ASSERT_NE(priv, nullptr);
	struct net_device *dev = priv->ndev;
	EXPECT_EQ(priv->device_flags & FSL_GIANFAR_DEV_HAS_MULTI_INTR, 0u);
	EXPECT_NE(priv->gfargrp[0].irqinfo[GFAR_TX]->irq, 0u);
	EXPECT_EQ(priv->gfargrp[0].irqinfo[GFAR_RX]->irq, 0u);
	EXPECT_STREQ(priv->gfargrp[0].irqinfo[GFAR_TX]->name, dev->name);
	EXPECT_EQ(dev->addr_assign_type, ADDR_RANDOM);
	EXPECT_EQ(dev->dev_addr[0] & 0x03, 0x02) << "unicast, locally administered";
	EXPECT_TRUE(logged("Using random MAC address: "));
	EXPECT_EQ(priv->interface, PHY_INTERFACE_MODE_MII) << "no mode bits, no gigabit";

	ASSERT_EQ(open(dev), 0);
	capture(dev);
	ASSERT_TRUE(m.receive(frame(dev, 60)));
	EXPECT_EQ(dispatch_all(), 1u);
	ASSERT_EQ(received.size(), 1u);
	EXPECT_EQ(received[0].bytes, frame(dev, 60));
	close(dev);
}

TEST_F(Gianfar, errata_follow_the_processor_and_system_versions)
{
	// The errata value is a mask and depends on both registers. The svr of the second row differs
	// from the first only in bit 0x00080000 and still gives 0xe, while the third, with 0x31 in the
	// low byte, drops to 0x4.
	struct {
		u32 pvr, svr, errata;
	} cases[] = {
		{0x80200010, 0x80310020, 0xe},	// e500v1, revision 2.0 of the chip
		{0x80210010, 0x80390020, 0xe},	// its variant bit ignored
		{0x80210010, 0x80310031, 0x4},	// a later revision
		{0x80210010, 0x80e20010, 0x6},
		{0x80210010, 0x80e80010, 0x4},
		{0x80850010, 0x80b00020, 0x7},
		{0x80850010, 0x80b00010, 0xe},
		{0x80850010, 0x80c00020, 0x4},
		{0x80861010, 0x80c00010, 0x7},
		{0x80861010, 0x80b00010, 0x4},
		{0x80230010, 0x80310020, 0x4},	// another core
	};
	for (auto &c : cases)
		EXPECT_EQ(gfar_errata_for(c.pvr, c.svr), c.errata) << std::hex << c.pvr << " " << c.svr;

	// Besides the bare lookup, this shows that probe reads the two registers and keeps the mask.
	// The pair is the row above that gives 0xe, and it must be in place before the probe.
	host_sprs[SPRN_PVR] = 0x80850010;
	host_sprs[SPRN_SVR] = 0x80b00010;
	model(0xe0024000, {{29, 30, 34}});
	struct gfar_private *priv = probe("/ethernet@e0024000");
	ASSERT_NE(priv, nullptr);
	EXPECT_EQ(priv->errata, 0xeu);
	EXPECT_TRUE(logged("enabled errata workarounds, flags: 0xe"));
}

TEST_F(Gianfar, probe_programs_the_mac_and_start_unmasks_everything)
{
	etsec_model &m = model(0xe0024000, {{29, 30, 34}});
	struct gfar_private *priv = probe("/ethernet@e0024000");
	ASSERT_NE(priv, nullptr);
	struct net_device *dev = priv->ndev;
	const u8 mac[6] = {0x00, 0x04, 0x9f, 0x00, 0x00, 0x01};
	EXPECT_TRUE(ether_addr_equal(dev->dev_addr, mac));
	EXPECT_EQ(priv->device_flags, (u32)GFAR_MODEL_ETSEC_FLAGS);
	EXPECT_EQ(priv->interface, PHY_INTERFACE_MODE_RGMII_ID);
	EXPECT_STREQ(priv->gfargrp[0].irqinfo[GFAR_RX]->name, (std::string(dev->name) + "_g0_rx").c_str());
	// The station address is stored with its last byte highest. For 00:04:9f:00:00:01 the first
	// register takes bytes 5, 4, 3 and 2, giving 01 00 00 9f, and the second takes bytes 1 and 0
	// in its upper half, giving 04 00.
	EXPECT_EQ(m.reg(GFAR_MACSTNADDR(0)), 0x0100009fu);
	EXPECT_EQ(m.reg(GFAR_MACSTNADDR(0) + 4), 0x04000000u);
	EXPECT_EQ(m.reg(GFAR_MACCFG2), 0x7205u);
	EXPECT_EQ(m.reg(GFAR_MAXFRM), 9600u);
	EXPECT_EQ(m.reg(GFAR_MRBLR), 1728u);
	// One term for each feature that sets bits here. They overlap, for example 0xc0 is in three of
	// them, so they are combined by OR and not by addition; together they make 0xa77c2.
	EXPECT_EQ(m.reg(GFAR_RCTRL), 0x10c0u | 0x3c0 | 0x402 | 0xa0000 | 0x20c0 | 0x4000);
	EXPECT_EQ(m.reg(GFAR_TCTRL), 0x6000u | 0x2);
	EXPECT_EQ(m.reg(GFAR_TXIC), 0x82000015u);
	EXPECT_EQ(m.reg(GFAR_RXIC), 0u) << "receive coalescing is off";
	EXPECT_EQ(m.reg(GFAR_CAM1), 0xfffffffeu) << "the dropped-frame carry is unmasked";
	EXPECT_EQ(m.groups[0].imask, 0u);
	EXPECT_TRUE(test_bit(GFAR_DOWN, &priv->state));
	EXPECT_TRUE(logged("Running with NAPI enabled"));
	EXPECT_TRUE(logged("RX BD ring size for Q[0]: 256"));

	ASSERT_EQ(open(dev), 0);
	EXPECT_EQ(m.groups[0].imask, 0xf1710083u | 0x04000000u);
	EXPECT_EQ(m.reg(GFAR_RQUEUE), 0x00800080u);
	EXPECT_EQ(m.reg(GFAR_TQUEUE), 0x00008000u);
	EXPECT_EQ(m.reg(GFAR_DMACTRL), 0xc3u & ~0x18u);
	EXPECT_EQ(m.reg(GFAR_MACCFG1) & 0x5, 0x5u);
	// One receive descriptor stays with the driver.
	struct gfar_priv_rx_q *rxq = priv->rx_queue[0];
	unsigned int empty = 0;
	// A descriptor's lstatus word holds the status in its upper half and the length in the lower,
	// big-endian, hence the conversion and the shift before the flag test.
	for (unsigned int i = 0; i < rxq->rx_ring_size; i++)
		empty += (be32_to_cpu(rxq->rx_bd_base[i].lstatus) >> 16) & RXBD_EMPTY ? 1 : 0;
	EXPECT_EQ(empty, 255u);
	// With 255 of 256 descriptors handed over, the ring counts as full. The one kept back lets the
	// driver tell a full ring from an empty one by comparing its two indices.
	EXPECT_EQ(gfar_rxbd_unused(rxq), 0);
	EXPECT_EQ(m.reg(GFAR_RBASE(0)), (u32)rxq->rx_bd_dma_base);
	// Both rings lie in one block: 256 transmit descriptors of 8 bytes, then the receive ring 2048
	// bytes further on. The transmit wrap test depends on this neighbourhood.
	EXPECT_EQ(rxq->rx_bd_dma_base, priv->tx_queue[0]->tx_bd_dma_base + 8 * 256) << "receive rings follow";
	close(dev);
	EXPECT_EQ(m.groups[0].imask, 0u);
	EXPECT_EQ(m.reg(GFAR_MACCFG1) & 0x5, 0u);
}

TEST_F(Gianfar, two_groups_steer_their_own_queues)
{
	etsec_model &m = model(0xe0026000, {{40, 41, 42}, {43, 44, 45}}, 2);
	struct gfar_private *priv = probe("/ethernet@e0026000");
	ASSERT_NE(priv, nullptr);
	EXPECT_EQ(priv->num_grps, 2u);
	EXPECT_EQ(priv->num_rx_queues, 2u);
	// The tree counts queue 0 as the highest bit of the byte, the driver's bitmap as the lowest.
	// 0xaa is 10101010 and reversed becomes 01010101, or 0x55, so group 0 has queue 0; group 1
	// gets 0xaa and with it queue 1.
	EXPECT_EQ(priv->gfargrp[0].rx_bit_map, 0x55ul) << "0xaa reversed";
	EXPECT_EQ(priv->gfargrp[1].rx_bit_map, 0xaaul) << "0x55 reversed";
	EXPECT_EQ(priv->gfargrp[0].rx_queue, priv->rx_queue[0]);
	EXPECT_EQ(priv->gfargrp[1].rx_queue, priv->rx_queue[1]);
	// In the register queue 0 is again the highest bit: 0x00800080 for queue 0 alone, as in the
	// single-queue test, and 0x00400040 more for queue 1. The steering registers below split the
	// same bits between the groups.
	EXPECT_EQ(priv->rqueue, 0x00c000c0u);
	EXPECT_EQ(m.reg(GFAR_ISRG(0)), 0x80800000u);
	EXPECT_EQ(m.reg(GFAR_ISRG(1)), 0x40400000u);
	EXPECT_EQ(m.reg(GFAR_TXIC_Q(1)), 0x82000015u);
	EXPECT_EQ(priv->prio_sched_en, 0) << "two transmit queues are weighted";
	EXPECT_EQ(m.reg(GFAR_TR03WT), 0x18181818u);
}

TEST_F(Gianfar, the_halt_waits_for_both_graceful_stops_or_gives_up)
{
	etsec_model &m = model(0xe0024000, {{29, 30, 34}});
	struct gfar_private *priv = probe("/ethernet@e0024000");
	ASSERT_NE(priv, nullptr);
	// Columns: whether the model answers a stop request, whether it reports only the receive stop,
	// what the idle register reads, and whether the driver is expected to spend all its polls
	// before it gives up waiting.
	struct {
		bool stops, rx_only;
		u32 idle;
		bool all_polls;
	} cases[] = {
		{true, false, 0x00000080, false},  // both stops: no polling past them
		{true, true, 0x00000080, true},	   // the receive stop alone ends the wait after the polls
		{false, false, 0x2a802a80, true},  // neither: the idle register says receive is idle
	};
	for (auto &c : cases) {
		m.graceful_stop = c.stops;
		m.rx_stop_only = c.rx_only;
		m.regs[GFAR_RX_IDLE] = c.idle;
		// A stop event left over from the previous case would end the wait at once. The enables
		// are set again as well, so that the check for cleared bits proves that this halt cleared
		// them.
		m.groups[0].ievent = 0;
		m.regs[GFAR_MACCFG1] = MACCFG1_RX_EN | MACCFG1_TX_EN;
		m.ievent_reads = 0;
		gfar_halt(priv);
		EXPECT_EQ(m.ievent_reads >= 1000, c.all_polls) << m.ievent_reads;
		// The upper bound shows that the wait is limited: about a thousand reads and then the halt
		// goes on, also when no stop is ever reported.
		EXPECT_LE(m.ievent_reads, 1001u);
		EXPECT_EQ(m.reg(GFAR_MACCFG1) & (MACCFG1_RX_EN | MACCFG1_TX_EN), 0u);
		EXPECT_EQ(m.reg(GFAR_RQUEUE) | m.reg(GFAR_TQUEUE), 0u);
	}
	// The model is set back to answering stops before TearDown() destroys the device on it.
	m.graceful_stop = true;
	m.rx_stop_only = false;
}

/* Open, close and the mends. */

TEST_F(Gianfar, an_open_that_lost_its_interrupt_can_be_retried)
{
	model(0xe0024000, {{29, 30, 34}});
	struct gfar_private *priv = probe("/ethernet@e0024000");
	ASSERT_NE(priv, nullptr);
	unsigned int rx = priv->gfargrp[0].irqinfo[GFAR_RX]->irq;
	static int cookie;
	// The handler is registered without sharing, so the driver's own request for the same line
	// fails in the middle of its open. The address of cookie identifies the registration to
	// free_irq() further down.
	ASSERT_EQ(request_irq(rx, [](int, void *) { return (irqreturn_t)IRQ_RET_HANDLED; }, 0, "squatter", &cookie), 0);
	EXPECT_NE(open(priv->ndev), 0);
	EXPECT_EQ(priv->ndev->phydev, nullptr) << "the PHY is given back";
	free_irq(rx, &cookie);
	// The first open may have logged anything; clearing here makes the check below speak about the
	// second open alone, which needs the PHY that the failed one had attached.
	log.clear();
	EXPECT_EQ(open(priv->ndev), 0);
	EXPECT_FALSE(logged("could not attach to PHY"));
	close(priv->ndev);
}

TEST_F(Gianfar, an_mtu_change_reports_a_failed_restart)
{
	ktest_expect_warning("drivers/net/phy/phy.cpp:");
	model(0xe0024000, {{29, 30, 34}});
	struct gfar_private *priv = probe("/ethernet@e0024000");
	ASSERT_NE(priv, nullptr);
	EXPECT_EQ(gfar_change_mtu(priv->ndev, 2000), 0) << "down: only the value";
	ASSERT_EQ(open(priv->ndev), 0);
	EXPECT_EQ(gfar_change_mtu(priv->ndev, 3000), 0);
	EXPECT_EQ(priv->ndev->mtu, 3000u);
	// Changing the MTU of a running port stops it and starts it again with new rings. With
	// coherent memory refused the restart fails, and that error has to reach the caller and not be
	// lost behind a success.
	coherent_fails = true;
	EXPECT_EQ(gfar_change_mtu(priv->ndev, 1500), -ENOMEM);
	coherent_fails = false;
	// The flag guards a reconfiguration in progress and makes others back off, as adding a filer
	// rule does with -EBUSY. Left set after the failure it would block them for good.
	EXPECT_FALSE(test_bit(GFAR_RESETTING, &priv->state));
	// Halted without rings, it still closes, and opens again.
	close(priv->ndev);
	EXPECT_EQ(open(priv->ndev), 0);
	close(priv->ndev);
}

TEST_F(Gianfar, a_phy_on_the_controllers_own_mii_block)
{
	// The registration outlives the test, so the static flag keeps a repeated run in the same
	// process from registering the driver twice.
	static bool mdio_driver;
	if (!mdio_driver) {
		ASSERT_EQ(fsl_pq_mdio_driver_init(), 0);
		mdio_driver = true;
	}
	etsec_model &m = model(0xe002c000, {{58, 59, 60}});
	mdio_phy_model phy(0x01410cc2);
	// The PHY has to answer before the bus device is created, because registering a bus scans its
	// addresses for PHYs.
	m.mdio->attach(1, phy);
	struct platform_device *bus_dev = of_platform_device_create(oftest::node_at("/ethernet@e002c000/mdio@e002c520"),
								     nullptr, nullptr);
	ASSERT_NE(bus_dev, nullptr);
	struct mii_bus *bus = (struct mii_bus *)platform_get_drvdata(bus_dev);
	ASSERT_NE(bus, nullptr) << "the bus of the block at +0x520";
	struct gfar_private *priv = probe("/ethernet@e002c000");
	ASSERT_NE(priv, nullptr);
	ASSERT_EQ(open(priv->ndev), 0);
	struct phy_device *phydev = priv->ndev->phydev;
	ASSERT_NE(phydev, nullptr);
	EXPECT_EQ(phydev->mdio.bus, bus);
	EXPECT_EQ(phydev->mdio.addr, 1);
	EXPECT_EQ(phydev->phy_id, 0x01410cc2u);
	EXPECT_EQ(mdiobus_read(bus, 1, MII_PHYSID1), 0x0141);
	// PHY address 1 in the upper byte and register 2, the first ID register, in the lower: 1 << 8
	// | 2 is 0x102.
	EXPECT_EQ(m.mdio->add, 0x102u) << "the cycle went through the controller's window";
	EXPECT_FALSE(linkmode_test_bit(ETH_LINK_MODE_1000baseT_Half, phydev->supported)) << "limited to the MAC's modes";
	close(priv->ndev);
	// The controller goes first, while the bus its PHY belongs to still exists, and it is taken
	// out of devices so that TearDown() does not destroy it again. The bus must also go here,
	// because phy is a local variable that the model refers to.
	of_platform_device_destroy(&devices.back()->dev, nullptr);
	devices.pop_back();
	of_platform_device_destroy(&bus_dev->dev, nullptr);
}

/* Link, pause and statistics. */

TEST_F(Gianfar, link_changes_reprogram_speed_duplex_and_pause)
{
	etsec_model &m = model(0xe0024000, {{29, 30, 34}});
	struct gfar_private *priv = probe("/ethernet@e0024000");
	ASSERT_NE(priv, nullptr);
	ASSERT_EQ(open(priv->ndev), 0);
	struct phy_device *phydev = priv->ndev->phydev;
	ASSERT_NE(phydev, nullptr);

	phydev->link = 1;
	phydev->duplex = 1;
	phydev->speed = 100;
	gfar_adjust_link(priv->ndev);
	// Bits 0x300 select the interface width and bit 0x1 full duplex. At 100 Mb/s the field reads
	// 0x100; the check after the pause cases finds 0x200 at 1000 Mb/s.
	EXPECT_EQ(m.reg(GFAR_MACCFG2) & 0x301, 0x101u);
	EXPECT_EQ(m.reg(GFAR_ECNTRL) & ECNTRL_R100, (u32)ECNTRL_R100);
	EXPECT_EQ(priv->oldlink, 1);

	// A speed the MAC cannot do leaves both speed settings as 100 Mb/s had them and logs a
	// message, yet it is remembered as the last speed seen.
	phydev->speed = 2500;
	gfar_adjust_link(priv->ndev);
	EXPECT_EQ(m.reg(GFAR_MACCFG2) & 0x300, 0x100u) << "interface field kept";
	EXPECT_EQ(m.reg(GFAR_ECNTRL) & ECNTRL_R100, (u32)ECNTRL_R100) << "100 Mb/s bit kept";
	EXPECT_TRUE(logged("Ack!  Speed (2500) is not 10/100/1000!"));
	EXPECT_EQ(priv->oldspeed, 2500);

	// Pause by the IEEE rule: ours (pause, asym) against the partner's.
	struct {
		bool lp, la, rp, ra;
		u32 cfg1;
	} cases[] = {
		{true, false, true, false, 0x30}, {true, true, false, true, 0x20}, {false, true, true, true, 0x10},
		{false, true, false, true, 0x00}, {true, false, false, true, 0x00},
	};
	phydev->speed = 1000;
	for (auto &c : cases) {
		priv->pause_aneg_en = 1;
		linkmode_mod_bit(ETH_LINK_MODE_Pause, phydev->advertising, c.lp);
		linkmode_mod_bit(ETH_LINK_MODE_Asym_Pause, phydev->advertising, c.la);
		phydev->pause = c.rp;
		phydev->asym_pause = c.ra;
		// Speed and duplex are the same in each case, so the old state is set to link down to make
		// every call look like a link that has just come up.
		priv->oldlink = 0;
		gfar_adjust_link(priv->ndev);
		EXPECT_EQ(m.reg(GFAR_MACCFG1) & 0x30, c.cfg1) << c.lp << c.la << c.rp << c.ra;
		EXPECT_EQ(priv->tx_actual_en, c.cfg1 & 0x10 ? 1 : 0);
	}
	EXPECT_EQ(m.reg(GFAR_MACCFG2) & 0x300, 0x200u);

	phydev->link = 0;
	gfar_adjust_link(priv->ndev);
	EXPECT_EQ(priv->oldlink, 0);
	EXPECT_EQ(priv->oldduplex, -1);
	close(priv->ndev);
}

TEST_F(Gianfar, missed_frames_count_the_carries_of_the_dropped_counter)
{
	etsec_model &m = model(0xe0024000, {{29, 30, 34}});
	struct gfar_private *priv = probe("/ethernet@e0024000");
	ASSERT_NE(priv, nullptr);
	ASSERT_EQ(open(priv->ndev), 0);

	// The dropped-frame counter has 16 bits and reports its wrap by a carry bit, which raises the
	// error interrupt. The handler must count the carry and clear the bit, or the same wrap would
	// be counted again.
	m.carry_dropped();
	EXPECT_EQ(dispatch_all(), 1u) << "the error interrupt";
	EXPECT_EQ(priv->rmon_overflow.rdrp, 1u);
	EXPECT_EQ(m.reg(GFAR_CAR1) & 1, 0u);
	// A carry not yet seen by the interrupt is counted by the reader.
	m.regs[GFAR_CAR1] = 1;
	m.regs[GFAR_RDRP] = 7;
	struct rtnl_link_stats64 st = {};
	gfar_get_stats64(priv->ndev, &st);
	// One carry was counted by the interrupt and one is still pending in the register, each worth
	// 65536 frames, and the counter itself reads 7: 2 * 65536 + 7 is 131079.
	EXPECT_EQ(st.rx_missed_errors, 2u * 65536 + 7);
	close(priv->ndev);
}

/* Receive. */

class GianfarRx : public Gianfar {
protected:
	// These stay null until start() or a test fills them; TearDown() checks dev because a test may
	// end before that.
	etsec_model *m = nullptr;
	struct gfar_private *priv = nullptr;
	struct net_device *dev = nullptr;

	// Brings up the gigabit port with its tap in place. The ring size is written between probe and
	// open because the rings are allocated on open. A ring of 8 makes a test reach the end of the
	// ring within a few frames.
	void start(unsigned int ring = 256)
	{
		m = &model(0xe0024000, {{29, 30, 34}});
		priv = probe("/ethernet@e0024000");
		ASSERT_NE(priv, nullptr);
		dev = priv->ndev;
		priv->rx_queue[0]->rx_ring_size = (u16)ring;
		ASSERT_EQ(open(dev), 0);
		capture(dev);
	}
	// Closes the port before the base class destroys it. A test may already have closed it, and
	// then netif_running() is false.
	void TearDown() override
	{
		if (dev && netif_running(dev))
			close(dev);
		Gianfar::TearDown();
	}
	// Counts ring slots that have a page. After a complete refill that is the ring size less one,
	// 7 of 8 or 255 of 256, so a changed count shows a lost page or a missed refill.
	unsigned int held_pages() const
	{
		unsigned int n = 0;
		for (unsigned int i = 0; i < priv->rx_queue[0]->rx_ring_size; i++)
			n += priv->rx_queue[0]->rx_buff[i].page != nullptr;
		return n;
	}
};

TEST_F(GianfarRx, frames_of_one_and_of_three_buffers_arrive_whole)
{
	start();
	etsec_model::rx_options three;
	three.split = 1024;
	// 1728 is the buffer size. Less the 8-byte offload block, 10 bytes of padding and the 4-byte
	// frame checksum it leaves 1706, the longest frame expected to arrive in one buffer and so
	// without fragments.
	ASSERT_TRUE(m->receive(frame(dev, 1728 - 8 - 10 - 4)));
	ASSERT_TRUE(m->receive(frame(dev, 2500, 1), three));
	EXPECT_EQ(dispatch_all(), 1u) << "the second frame came while the poll was due";
	ASSERT_EQ(received.size(), 2u);
	EXPECT_EQ(received[0].bytes, frame(dev, 1728 - 22));
	EXPECT_EQ(received[0].nr_frags, 0u);
	EXPECT_EQ(received[1].bytes, frame(dev, 2500, 1));
	EXPECT_EQ(received[1].nr_frags, 2u);
	EXPECT_EQ(priv->rx_queue[0]->rx_packets, 2u);
	// One descriptor for the first frame and three for the second, since 2500 bytes need three
	// pieces of at most 1024. The first piece becomes the head of the buffer and the other two its
	// fragments.
	EXPECT_EQ(priv->rx_queue[0]->next_to_clean, 4u);
	EXPECT_EQ(m->groups[0].imask & IMASK_RX_DEFAULT, (u32)IMASK_RX_DEFAULT) << "re-enabled";
}

TEST_F(GianfarRx, netpoll_runs_the_handlers_with_the_lines_off)
{
	start();
	ASSERT_TRUE(m->receive(frame(dev, 70)));
	// Dropping the pending interrupt leaves the netpoll call as the only way the frame can get in.
	pic->pending.clear();
	unsigned long flags;
	local_irq_save(flags);
	dev->device_ops->ndo_netpoll_poll(dev);
	local_irq_restore(flags);
	local_bh_disable();
	local_bh_enable();
	ASSERT_EQ(received.size(), 1u);
	EXPECT_EQ(received[0].bytes, frame(dev, 70));
	// depth counts nested disables of the line. Netpoll disables it around the handlers, and 0
	// shows that the enables matched.
	struct irq_desc *desc = irq_desc_lookup(priv->gfargrp[0].irqinfo[GFAR_RX]->irq);
	EXPECT_EQ(desc->depth, 0u) << "enabled again";
}

TEST_F(GianfarRx, offload_results_and_the_block_without_checksumming)
{
	start();
	etsec_model::rx_options ok, bad, tagged;
	// CIP and CTU say that the IP and the transport checksum were checked, ETU that the transport
	// check failed. Only the first frame may skip the stack's own check; for the second the stack
	// has to verify again.
	ok.fcb_flags = RXFCB_CIP | RXFCB_CTU;
	bad.fcb_flags = RXFCB_CIP | RXFCB_CTU | RXFCB_ETU;
	tagged.fcb_flags = RXFCB_VLN;
	tagged.vlan_tci = 0x2005;
	for (auto *o : {&ok, &bad, &tagged}) {
		ASSERT_TRUE(m->receive(frame(dev, 100), *o));
		dispatch_all();
	}
	ASSERT_EQ(received.size(), 3u);
	EXPECT_EQ(received[0].ip_summed, CSUM_UNNECESSARY);
	EXPECT_EQ(received[1].ip_summed, CSUM_NONE);
	EXPECT_EQ(received[2].vlan_tci, 0x2005);
	EXPECT_NE(received[2].vlan_all, 0u) << "the tag is carried beside the frame";
	EXPECT_EQ(received[0].vlan_all, 0u);
	for (auto &f : received)
		EXPECT_EQ(f.bytes, frame(dev, 100));
}

TEST_F(GianfarRx, the_block_is_stripped_with_checksum_offload_off)
{
	m = &model(0xe0024000, {{29, 30, 34}});
	priv = probe("/ethernet@e0024000");
	ASSERT_NE(priv, nullptr);
	dev = priv->ndev;
	// Switched off after the probe and before the open. The hardware still puts the block in front
	// of frames because the filer parses them, so the driver has to strip it for another reason
	// than checksums; otherwise the frame would start 8 bytes early.
	dev->features &= ~(NETDEV_FEAT(RX_CSUM) | NETDEV_FEAT(RX_VLAN_HW_PARSE));
	ASSERT_EQ(open(dev), 0);
	capture(dev);
	EXPECT_EQ(priv->uses_rxfcb, 1) << "the filer still parses";
	ASSERT_TRUE(m->receive(frame(dev, 80)));
	dispatch_all();
	ASSERT_EQ(received.size(), 1u);
	EXPECT_EQ(received[0].bytes, frame(dev, 80));
	EXPECT_EQ(received[0].ip_summed, CSUM_NONE);
}

TEST_F(GianfarRx, errors_are_counted_as_tabled_and_dropped)
{
	start();
	using stat = unsigned long legacy_device_stats::*;
	using counter = atomic64_t gfar_extra_stats::*;
	// Each row names the error bits, the one general counter that must rise and the one detailed
	// counter. The first row sets a checksum error as well, which must not be counted because the
	// frame was cut short.
	struct {
		u16 bits;
		stat field;
		counter count;
	} cases[] = {
		{RXBD_TRUNCATED | RXBD_CRCERR, &legacy_device_stats::rx_length_errors, &gfar_extra_stats::rx_trunc},
		{RXBD_LARGE, &legacy_device_stats::rx_length_errors, &gfar_extra_stats::rx_large},
		{RXBD_SHORT, &legacy_device_stats::rx_length_errors, &gfar_extra_stats::rx_short},
		{RXBD_NONOCTET, &legacy_device_stats::rx_frame_errors, &gfar_extra_stats::rx_nonoctet},
		{RXBD_CRCERR, &legacy_device_stats::rx_crc_errors, &gfar_extra_stats::rx_crcerr},
		{RXBD_OVERRUN, &legacy_device_stats::rx_over_errors, &gfar_extra_stats::rx_overrun},
	};
	const stat all[] = {&legacy_device_stats::rx_length_errors, &legacy_device_stats::rx_frame_errors,
			    &legacy_device_stats::rx_crc_errors, &legacy_device_stats::rx_over_errors};
	for (auto &c : cases) {
		// Counters accumulate over the loop, so each case compares with values taken just before
		// its frame. Checking all four general fields also catches an error booked under two
		// headings.
		struct legacy_device_stats before = dev->legacy_stats;
		s64 count = atomic64_read(&(priv->extra_stats.*c.count));
		s64 crc = atomic64_read(&priv->extra_stats.rx_crcerr);
		u64 dropped = priv->rx_queue[0]->rx_dropped;
		etsec_model::rx_options o;
		o.error_bits = c.bits;
		ASSERT_TRUE(m->receive(frame(dev, 64), o));
		dispatch_all();
		for (stat f : all)
			EXPECT_EQ(dev->legacy_stats.*f - before.*f, f == c.field ? 1u : 0u) << std::hex << c.bits;
		EXPECT_EQ(atomic64_read(&(priv->extra_stats.*c.count)) - count, 1) << std::hex << c.bits;
		if (c.bits & RXBD_TRUNCATED)
			EXPECT_EQ(atomic64_read(&priv->extra_stats.rx_crcerr), crc) << "truncated: nothing else";
		EXPECT_EQ(priv->rx_queue[0]->rx_dropped - dropped, 1u);
	}
	EXPECT_TRUE(received.empty());
	EXPECT_EQ(priv->rx_queue[0]->rx_packets, 0u);
}

TEST_F(GianfarRx, a_budget_of_zero_consumes_and_reenables_nothing)
{
	start();
	ASSERT_TRUE(m->receive(frame(dev, 64)));
	// The mask is put in the state the receive interrupt leaves behind. A poll with budget 0 may
	// do no receive work and may not report itself finished, so this mask and the ring index must
	// be unchanged afterwards.
	m->groups[0].imask = IMASK_RX_DISABLED;
	struct napi_struct *napi = &priv->gfargrp[0].napi_rx;
	EXPECT_EQ(gfar_poll_rx_sq(napi, 0), 0);
	EXPECT_EQ(priv->rx_queue[0]->next_to_clean, 0u);
	EXPECT_EQ(m->groups[0].imask, (u32)IMASK_RX_DISABLED);
	EXPECT_TRUE(received.empty());
}

TEST_F(GianfarRx, a_page_the_stack_holds_is_unmapped_not_reused)
{
	start(8);
	EXPECT_EQ(held_pages(), 7u);
	// The kept buffer holds a reference to half of its page. The driver gives the other half, at
	// offset 2048, to slot 7, the one slot without a page; seven more frames then reach slot 7
	// while the first half is still in use.
	hold_next = true;
	ASSERT_TRUE(m->receive(frame(dev, 64)));
	dispatch_all();
	ASSERT_EQ(held.size(), 1u);
	struct page *page = virt_to_page(held[0]->head);
	// The address is taken now, because the slot loses it once its buffer is used. The unmap with
	// the full page size is looked up by it later.
	dma_addr_t dma = priv->rx_queue[0]->rx_buff[7].dma;
	EXPECT_EQ(priv->rx_queue[0]->rx_buff[7].page, page) << "the other half went back to the ring";
	EXPECT_EQ(priv->rx_queue[0]->rx_buff[7].page_offset, 2048u);
	for (int i = 0; i < 7; i++) {
		ASSERT_TRUE(m->receive(frame(dev, 64, (u8)i)));
		dispatch_all();
	}
	ASSERT_EQ(received.size(), 8u);
	bool unmapped = false;
	for (auto &[addr, size] : unmaps)
		unmapped |= addr == dma && size == PAGE_SIZE;
	EXPECT_TRUE(unmapped);
	for (unsigned int i = 0; i < 8; i++)
		EXPECT_NE(priv->rx_queue[0]->rx_buff[i].page, page) << i;
	EXPECT_EQ(held_pages(), 7u);
}

TEST_F(GianfarRx, a_small_ring_stops_at_the_descriptor_never_given)
{
	start(8);
	// Seven frames fill all that was handed over, so the eighth is refused until the poll has
	// cleaned and refilled. The frame sent after that lands in the slot that was kept back at
	// first.
	for (int i = 0; i < 7; i++)
		ASSERT_TRUE(m->receive(frame(dev, 64, (u8)i)));
	EXPECT_FALSE(m->receive(frame(dev, 64))) << "the eighth descriptor stays with the driver";
	dispatch_all();
	ASSERT_EQ(received.size(), 7u);
	EXPECT_EQ(priv->rx_queue[0]->rx_packets, 7u);
	EXPECT_EQ(held_pages(), 7u);
	ASSERT_TRUE(m->receive(frame(dev, 64, 9)));
	dispatch_all();
	ASSERT_EQ(received.size(), 8u);
	EXPECT_EQ(received[7].bytes, frame(dev, 64, 9));
}

TEST_F(GianfarRx, a_thousand_frames_leave_the_page_count_as_it_was)
{
	start();
	unsigned int pages = held_pages();
	// Lengths run from 60 to 1059, so each frame takes one buffer. Fifty between polls stay well
	// below the 255 available descriptors, while 1000 frames still go around the ring three times;
	// a page lost or taken twice on the way would change the count.
	for (int i = 0; i < 1000; i++) {
		ASSERT_TRUE(m->receive(frame(dev, 60 + i % 1500, (u8)i)));
		if (i % 50 == 49)
			dispatch_all();
	}
	dispatch_all();
	EXPECT_EQ(received.size(), 1000u);
	EXPECT_EQ(held_pages(), pages);
}

TEST_F(GianfarRx, an_incomplete_frame_gives_way_to_the_next_first)
{
	start();
	etsec_model::rx_options split;
	split.split = 1000;
	ASSERT_TRUE(m->receive(frame(dev, 1500), split));
	// Lose the last descriptor: make it look like the first of a new frame.
	struct rxbd8 *bd = &priv->rx_queue[0]->rx_bd_base[1];
	bd->lstatus = cpu_to_be32(BD_LFLAG(RXBD_EMPTY | RXBD_INTERRUPT));
	// The model is moved back to descriptor 1, so the next frame starts where the rest of the lost
	// one should have been. The driver finds a first descriptor while it still has a half-built
	// buffer, drops that one, counts it and starts anew.
	m->rx_next[0] = 1;
	ASSERT_TRUE(m->receive(frame(dev, 90, 3)));
	dispatch_all();
	ASSERT_EQ(received.size(), 1u);
	EXPECT_EQ(received[0].bytes, frame(dev, 90, 3));
	EXPECT_EQ(priv->rx_queue[0]->rx_dropped, 1u);
}

TEST_F(GianfarRx, an_underflowing_fragment_returns_its_page)
{
	start();
	etsec_model::rx_options split;
	split.split = 1000;
	ASSERT_TRUE(m->receive(frame(dev, 1500), split));
	// A last length shorter than what the first buffer held.
	struct rxbd8 *bd = &priv->rx_queue[0]->rx_bd_base[1];
	// The length in a last descriptor is that of the whole frame, and the driver subtracts what it
	// already has. With 900 against 1000 bytes the rest comes out negative, so the fragment cannot
	// be added and its page has to be given back.
	bd->lstatus = cpu_to_be32(BD_LFLAG(RXBD_LAST) | 900);
	// The pointer is saved before the poll, which empties the slot. A count of 1 means that only
	// the driver holds the page, which makes the count afterwards meaningful.
	struct page *page = priv->rx_queue[0]->rx_buff[1].page;
	ASSERT_EQ(page_ref_count(page), 1);
	dispatch_all();
	EXPECT_TRUE(logged("gianfar: rx fragment size underflow"));
	EXPECT_EQ(received.size(), 1u) << "the warning drops nothing by itself";
	// Freed, or freed and taken again by the refill: never left behind with the driver's reference.
	bool in_ring = false;
	for (unsigned int i = 0; i < 256; i++)
		in_ring |= priv->rx_queue[0]->rx_buff[i].page == page;
	EXPECT_TRUE(page_ref_count(page) == 0 || in_ring) << page_ref_count(page);
	EXPECT_EQ(held_pages(), 255u);
}

TEST_F(GianfarRx, time_stamping_is_switched_by_ioctl_and_stamps_frames)
{
	start();
	host_user_reset();
	struct ifreq ifr = {};
	// Copies the request to the address the ifreq points at. Kernel code may touch user memory
	// only between the allow and prevent calls, so the test brackets its direct copy the same way.
	auto user = [](const struct hwtstamp_user_config &c) {
		allow_user_access();
		memcpy((void *)HOST_USER_START, &c, sizeof(c));
		prevent_user_access();
	};
	auto back = [] {
		struct hwtstamp_user_config c;
		allow_user_access();
		memcpy(&c, (void *)HOST_USER_START, sizeof(c));
		prevent_user_access();
		return c;
	};
	ifr.ifr_data = (void __user *)HOST_USER_START;
	auto ioctl = [&](int cmd) { return dev->device_ops->ndo_eth_ioctl(dev, &ifr, cmd); };

	// The fields are flags, transmit type and receive filter. Transmit type 2 is refused; the next
	// request asks for type 1 with filter 4 and gets filter 1 back, as the hardware cannot stamp
	// selectively.
	user({0, 2, 0});
	EXPECT_EQ(ioctl(SIOCSHWTSTAMP), -ERANGE) << "no such transmit type";
	unsigned int resets = m->soft_resets;
	user({0, 1, 4});
	ASSERT_EQ(ioctl(SIOCSHWTSTAMP), 0);
	EXPECT_EQ(back().rx_filter, 1) << "every frame is stamped";
	EXPECT_EQ(priv->hwts_tx_en, 1u);
	EXPECT_EQ(priv->hwts_rx_en, 1u);
	EXPECT_GT(m->soft_resets, resets) << "the receive side restarted";
	EXPECT_EQ(m->reg(GFAR_RCTRL) & RCTRL_TS, (u32)RCTRL_TS);
	ASSERT_EQ(ioctl(SIOCGHWTSTAMP), 0);
	EXPECT_EQ(back().tx_type, 1);
	EXPECT_EQ(back().rx_filter, 1);

	etsec_model::rx_options o;
	o.timestamp = 0x0000123456789abcull;
	ASSERT_TRUE(m->receive(frame(dev, 80), o));
	dispatch_all();
	ASSERT_EQ(received.size(), 1u);
	EXPECT_EQ(received[0].hwtstamp, (s64)0x0000123456789abcull);
	EXPECT_EQ(received[0].bytes, frame(dev, 80)) << "the stamp went with the padding";

	// Switching off is a change too and has to clear the receive flag. The query after the close
	// fails because the call is only answered while the port runs.
	user({0, 0, 0});
	ASSERT_EQ(ioctl(SIOCSHWTSTAMP), 0);
	EXPECT_EQ(priv->hwts_rx_en, 0u);
	close(dev);
	EXPECT_EQ(ioctl(SIOCGHWTSTAMP), -EINVAL) << "not running";
}

TEST_F(Gianfar, a_controller_without_the_timer_refuses_time_stamps)
{
	model(0xe0025000, {{35}});
	struct gfar_private *priv = probe("/ethernet@e0025000");
	ASSERT_NE(priv, nullptr);
	ASSERT_EQ(open(priv->ndev), 0);
	host_user_reset();
	struct ifreq ifr = {};
	ifr.ifr_data = (void __user *)HOST_USER_START;
	// One request asks only for transmit stamps and the other only for receive stamps, so each
	// refusal is shown on its own.
	const struct hwtstamp_user_config on = {0, 1, 0}, rx_all = {0, 0, 1};
	for (auto *c : {&on, &rx_all}) {
		allow_user_access();
		memcpy((void *)HOST_USER_START, c, sizeof(*c));
		prevent_user_access();
		EXPECT_EQ(priv->ndev->device_ops->ndo_eth_ioctl(priv->ndev, &ifr, SIOCSHWTSTAMP), -ERANGE);
	}
	EXPECT_EQ(priv->hwts_tx_en | priv->hwts_rx_en, 0u);
	close(priv->ndev);
}

/* Transmit. */

class GianfarTx : public GianfarRx {
protected:
	// An IPv4 UDP frame of len bytes with a partial checksum, as the stack hands it over.
	struct sk_buff *udp(unsigned int len, unsigned int frags = 0, unsigned int frag_len = 0)
	{
		// The 64 bytes reserved in front leave room for the offload block the driver pushes before
		// the frame; another 64 remain behind it. len must be at least 42 for the three headers.
		struct sk_buff *skb = alloc_skb(len + 128, GFP_KERNEL);
		skb_reserve(skb, 64);
		u8 *p = (u8 *)skb_put(skb, len);
		memset(p, 0, len);
		memcpy(p, dev->dev_addr, 6);
		p[12] = 0x08;
		p[13] = 0x00;
		u8 *ip = p + 14;
		ip[0] = 0x45;
		// The IP length covers the fragments too. With len 100 and three fragments of 100 it is 86
		// + 300, or 386, and the UDP length is 20 less.
		unsigned int ip_len = len - 14 + frags * frag_len;
		ip[2] = (u8)(ip_len >> 8);
		ip[3] = (u8)ip_len;
		ip[8] = 64;
		ip[9] = 17;
		ip[12] = 10, ip[15] = 1, ip[16] = 10, ip[19] = 2;
		u8 *uh = ip + 20;
		uh[0] = 0x12, uh[1] = 0x34, uh[2] = 0x56, uh[3] = 0x78;
		uh[4] = (u8)((ip_len - 20) >> 8);
		uh[5] = (u8)(ip_len - 20);
		uh[6] = 0xab, uh[7] = 0xcd; // the pseudo-header sum the stack put there
		for (unsigned int i = 42; i < len; i++)
			p[i] = (u8)i;
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, 14);
		skb_set_transport_header(skb, 34);
		// Asks the driver or hardware to finish the checksum: sum from csum_start, here the UDP
		// header, and store the result 6 bytes into it, where UDP has its checksum field.
		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = 6;
		skb->protocol = cpu_to_be16(0x0800);
		skb->dev = dev;
		for (unsigned int f = 0; f < frags; f++) {
			struct page *page = alloc_page(GFP_KERNEL);
			memset(page_address(page), 0x40 + f, PAGE_SIZE);
			// The page reference passes to the buffer, so freeing the buffer frees the page.
			// frag_len must not exceed one page.
			skb_add_rx_frag(skb, (int)f, page, 0, (int)frag_len, PAGE_SIZE);
		}
		return skb;
	}
	struct netdev_queue *txq() { return netdev_get_tx_queue(dev, 0); }
};

TEST_F(GianfarTx, a_long_udp_frame_under_erratum_2_is_summed_in_software)
{
	host_sprs[SPRN_PVR] = 0x80210010;
	// With this version the errata table gives 0x6 in place of the default 0x4. It has to be set
	// before start(), which probes.
	host_sprs[SPRN_SVR] = 0x80e20010;
	start();
	ASSERT_TRUE(priv->errata & GFAR_ERRATA_76);
	struct {
		bool vlan;
		bool block;
	} cases[] = {{false, false}, {true, true}};
	for (auto &c : cases) {
		struct sk_buff *skb = udp(3000);
		if (c.vlan) {
			skb->vlan_proto = cpu_to_be16(0x8100);
			skb->vlan_tci = 7;
		}
		EXPECT_EQ(gfar_start_xmit(skb, dev), NETDEV_TX_OK);
		auto sent = m->transmit();
		ASSERT_EQ(sent.size(), 1u);
		auto &f = sent[0];
		EXPECT_EQ(f.toe(), c.block) << c.vlan;
		// When a block is present the frame starts 8 bytes in. Bytes 40 and 41 are the UDP
		// checksum, 14 + 20 + 6, and the seed value 0xabcd must be gone from there because
		// software replaced it with the finished sum.
		const u8 *frame = f.bytes.data() + (c.block ? 8 : 0);
		ASSERT_EQ(f.bytes.size(), 3000u + (c.block ? 8 : 0));
		EXPECT_FALSE(frame[40] == 0xab && frame[41] == 0xcd) << "the checksum was completed";
		if (c.block) {
			EXPECT_EQ(f.bytes[0], TXFCB_VLN) << "VLAN insertion only";
			EXPECT_EQ(f.bytes[7], 7);
		}
		dispatch_all();
	}
	EXPECT_EQ(priv->tx_queue[0]->num_txbdfree, 256u);
}

TEST_F(GianfarTx, a_short_udp_frame_gets_the_offload_block)
{
	start();
	struct sk_buff *skb = udp(200);
	EXPECT_EQ(gfar_start_xmit(skb, dev), NETDEV_TX_OK);
	auto sent = m->transmit();
	ASSERT_EQ(sent.size(), 1u);
	ASSERT_TRUE(sent[0].toe());
	// The block tells the hardware where the headers are and which starting sum to use. Bytes 4
	// and 5 carry the 0xabcd that udp() left in the checksum field.
	const u8 *fcb = sent[0].bytes.data();
	EXPECT_EQ(fcb[0], 0x5b);
	EXPECT_EQ(fcb[2], 20) << "network to transport";
	EXPECT_EQ(fcb[3], 14) << "frame start to network";
	EXPECT_EQ(fcb[4], 0xab);
	EXPECT_EQ(fcb[5], 0xcd);
	EXPECT_EQ(sent[0].statuses[0] & (TXBD_CRC | TXBD_LAST | TXBD_INTERRUPT),
		  TXBD_CRC | TXBD_LAST | TXBD_INTERRUPT);
	EXPECT_EQ(m->reg(GFAR_TSTAT), 0x80000000u);
	dispatch_all();
	EXPECT_EQ(priv->tx_queue[0]->tx_packets, 1u);
}

TEST_F(GianfarTx, a_time_stamped_frame_takes_two_descriptors)
{
	start();
	priv->hwts_tx_en = 1;
	m->tx_timestamp = 0x0123456789abcdefull;
	struct sk_buff *skb = udp(100);
	// Without a checksum request the block is there only for the time stamp. It gets a descriptor
	// of its own, 8 bytes long, ahead of the 100-byte frame, so 256 free descriptors drop to 254.
	skb->ip_summed = CSUM_NONE;
	skb_shinfo(skb)->tx_flags |= SKB_TSTAMP_HW;
	EXPECT_EQ(gfar_start_xmit(skb, dev), NETDEV_TX_OK);
	EXPECT_EQ(priv->tx_queue[0]->num_txbdfree, 254u);
	auto sent = m->transmit();
	ASSERT_EQ(sent.size(), 1u);
	ASSERT_EQ(sent[0].lengths.size(), 2u);
	EXPECT_EQ(sent[0].lengths[0], 8u);
	EXPECT_EQ(sent[0].lengths[1], 100u);
	EXPECT_EQ(sent[0].bytes[1], 1) << "the block asks for the stamp";
	dispatch_all();
	EXPECT_EQ(priv->tx_queue[0]->num_txbdfree, 256u);
}

TEST_F(GianfarTx, a_frame_needing_exactly_the_free_descriptors_stops_the_queue)
{
	start();
	// A frame takes one descriptor for its linear part and one for each fragment. The first needs
	// 4 and is refused; the second needs exactly 3, is accepted and leaves 0, so the queue stops
	// at once without waiting for a refusal.
	priv->tx_queue[0]->num_txbdfree = 3;
	struct sk_buff *big = udp(100, 3, 100);
	EXPECT_EQ(gfar_start_xmit(big, dev), NETDEV_TX_BUSY);
	EXPECT_TRUE(netif_tx_queue_stopped(txq()));
	// The refusal stopped the queue. Waking it by hand makes the later check prove that the
	// accepted frame stopped it again.
	netif_tx_wake_queue(txq());
	struct sk_buff *fits = udp(100, 2, 100);
	EXPECT_EQ(gfar_start_xmit(fits, dev), NETDEV_TX_OK);
	EXPECT_EQ(priv->tx_queue[0]->num_txbdfree, 0u);
	EXPECT_TRUE(netif_tx_queue_stopped(txq()));
	auto sent = m->transmit();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].lengths.size(), 3u);
	EXPECT_EQ(sent[0].bytes.size(), 8u + 100 + 200);

	// Completion wakes the queue only while the device is not going down.
	set_bit(GFAR_DOWN, &priv->state);
	dispatch_all();
	EXPECT_EQ(priv->tx_queue[0]->num_txbdfree, 3u);
	EXPECT_TRUE(netif_tx_queue_stopped(txq()));
	clear_bit(GFAR_DOWN, &priv->state);
	// A frame answered with NETDEV_TX_BUSY still belongs to the caller, unlike one answered with
	// NETDEV_TX_OK, so the test frees it.
	kfree_skb(big);
}

TEST_F(GianfarTx, a_frame_whose_last_descriptor_wraps_to_the_ring_start_is_cleaned)
{
	start();
	// 254 frames of one descriptor each, sent and cleaned: the next starts at 254.
	for (int i = 0; i < 254; i++) {
		ASSERT_EQ(gfar_start_xmit(udp(60), dev), NETDEV_TX_OK) << i;
		ASSERT_EQ(m->transmit().size(), 1u) << i;
		dispatch_all();
	}
	ASSERT_EQ(priv->tx_queue[0]->num_txbdfree, 256u);
	// Descriptors 254, 255 and 0: the skip from the first lands exactly on the ring end.
	ASSERT_EQ(gfar_start_xmit(udp(100, 2, 100), dev), NETDEV_TX_OK);
	EXPECT_EQ(priv->tx_queue[0]->num_txbdfree, 253u);
	auto sent = m->transmit();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].lengths.size(), 3u);
	// The receive ring follows the transmit ring: a descriptor past the end would read as still queued.
	struct rxbd8 *past = priv->rx_queue[0]->rx_bd_base;
	ASSERT_EQ((void *)past, (void *)(priv->tx_queue[0]->tx_bd_base + 256));
	u32 saved = past->lstatus;
	// Marks the neighbour as a queued frame. A cleaner that read index 256 and not index 0 would
	// take the frame for unfinished and free nothing. The old value is put back because the word
	// really belongs to the receive ring.
	past->lstatus = cpu_to_be32(BD_LFLAG(TXBD_READY) | 60);
	dispatch_all();
	past->lstatus = saved;
	EXPECT_EQ(priv->tx_queue[0]->num_txbdfree, 256u);
	EXPECT_EQ(priv->tx_queue[0]->tx_skbuff[254], nullptr);
}

TEST_F(GianfarTx, a_failed_fragment_mapping_unwinds_the_ones_before)
{
	start();
	struct sk_buff *skb = udp(100, 3, 64);
	// Armed after start(), whose own mappings would otherwise use up the count. The third fragment
	// is never reached. The frame is dropped, and the result is still NETDEV_TX_OK because the
	// driver has consumed the buffer.
	map_fail_at = 3; // the linear part, fragment 1, then fragment 2
	EXPECT_EQ(gfar_start_xmit(skb, dev), NETDEV_TX_OK);
	struct txbd8 *ring = priv->tx_queue[0]->tx_bd_base;
	EXPECT_EQ(be32_to_cpu(ring[1].lstatus) & BD_LFLAG(TXBD_READY), 0u) << "fragment 1 taken back";
	EXPECT_EQ(be32_to_cpu(ring[0].lstatus) & BD_LFLAG(TXBD_READY), 0u) << "the first was never handed over";
	EXPECT_EQ(priv->tx_queue[0]->num_txbdfree, 256u);
	EXPECT_TRUE(m->transmit().empty());
	EXPECT_EQ(priv->tx_queue[0]->tx_skbuff[0], nullptr);
}

/* Filtering, coalescing and the filer. */

TEST_F(GianfarRx, twenty_groups_fill_the_exact_entries_and_hash_the_rest)
{
	start();
	std::vector<std::array<u8, 6>> addrs;
	// There are 15 exact entries, numbered from 1 because entry 0 holds the station address.
	// Addresses 0 to 14 go there and the last five must be found through the hash.
	for (int i = 0; i < 20; i++)
		addrs.push_back({0x01, 0x00, 0x5e, 0x00, 0x01, (u8)i});
	rtnl_lock();
	for (auto &a : addrs)
		EXPECT_EQ(dev_mc_add(dev, a.data()), 0);
	rtnl_unlock();
	gfar_set_multi(dev);
	for (int i = 0; i < 15; i++) {
		const u8 *a = addrs[i].data();
		EXPECT_EQ(m->reg(GFAR_MACSTNADDR(i + 1)), (u32)a[5] << 24 | (u32)a[4] << 16 | (u32)a[3] << 8 | a[2]);
		EXPECT_EQ(m->reg(GFAR_MACSTNADDR(i + 1) + 4), (u32)a[1] << 24 | (u32)a[0] << 16);
	}
	// The expected bits from zlib's CRC-32: inverted back, then reversed.
	std::map<unsigned int, u32> want;
	for (int i = 15; i < 20; i++) {
		u32 crc = bitrev32(~(u32)crc32(0, addrs[i].data(), 6));
		// The top 9 bits of the sum choose the place: four for one of 16 registers and five for
		// the bit, counted from the highest. A sum of 0x31000000 gives register 3 and bit 2, which
		// is 0x20000000. Registers 0 to 7 are the individual ones, 8 to 15 the group ones.
		unsigned int reg = crc >> (37 - 9), bit = (crc >> (32 - 9)) & 31;
		want[reg] |= 0x80000000u >> bit;
	}
	for (unsigned int r = 0; r < 16; r++) {
		u32 got = m->reg(r < 8 ? GFAR_IADDR(r) : GFAR_GADDR(r - 8));
		EXPECT_EQ(got, want.count(r) ? want[r] : 0u) << r;
	}

	// Accepting all groups fills the hash registers with ones. Afterwards they must be computed
	// anew from the list, because bits left over would let unwanted groups through.
	dev->flags |= IFFLAG_ALLMULTI;
	gfar_set_multi(dev);
	EXPECT_EQ(m->reg(GFAR_IADDR(3)), 0xffffffffu);
	dev->flags &= ~IFFLAG_ALLMULTI;
	gfar_set_multi(dev);
	for (unsigned int r = 0; r < 8; r++)
		if (!want.count(r))
			EXPECT_EQ(m->reg(GFAR_IADDR(r)), 0u) << "individual registers cleared too: " << r;

	dev->flags |= IFFLAG_PROMISC;
	gfar_set_multi(dev);
	EXPECT_TRUE(m->reg(GFAR_RCTRL) & RCTRL_PROM);
	dev->flags &= ~IFFLAG_PROMISC;
	rtnl_lock();
	for (auto &a : addrs)
		dev_mc_del(dev, a.data());
	rtnl_unlock();
	// A MAC reset with no groups left empties every exact entry, the last one too.
	gfar_mac_reset(priv);
	for (int i = 1; i <= 15; i++) {
		EXPECT_EQ(m->reg(GFAR_MACSTNADDR(i)), 0u) << i;
		EXPECT_EQ(m->reg(GFAR_MACSTNADDR(i) + 4), 0u) << i;
	}
}

TEST_F(Gianfar, without_the_extended_hash_every_group_is_hashed)
{
	etsec_model &m = model(0xe002b000, {{55, 56, 57}});
	struct gfar_private *priv = probe("/ethernet@e002b000");
	ASSERT_NE(priv, nullptr);
	// With 8 hash bits three choose one of the eight group registers and five the bit. There are
	// no exact entries then, so entry 1 stays empty even for a single address.
	EXPECT_EQ(priv->hash_width, 8);
	const u8 a[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x09};
	rtnl_lock();
	EXPECT_EQ(dev_mc_add(priv->ndev, a), 0);
	rtnl_unlock();
	gfar_set_multi(priv->ndev);
	u32 crc = bitrev32(~(u32)crc32(0, a, 6));
	EXPECT_EQ(m.reg(GFAR_GADDR(crc >> 29)), 0x80000000u >> ((crc >> 24) & 31));
	EXPECT_EQ(m.reg(GFAR_MACSTNADDR(1)), 0u);
	rtnl_lock();
	dev_mc_del(priv->ndev, a);
	rtnl_unlock();
}

TEST_F(GianfarRx, coalescing_ticks_follow_the_link_speed)
{
	start();
	// The numbers fit ticks of 512, 2560 and 25600 ns at 1000, 100 and 10 Mb/s, rounded up to
	// ticks and down to microseconds. At 100 Mb/s 3 us are 1.17 ticks, so 2, and 2 ticks read back
	// as 5.12, so 5.
	struct {
		int speed;
		unsigned int usecs, ticks, back;
	} cases[] = {{1000, 1, 2, 1},	  {1000, 0, 0, 0}, {100, 3, 2, 5}, {10, 26, 2, 51},
		     {1000, 33554, 0xffff, 33553}}; // 0x10000 ticks: one over the field
	for (auto &c : cases) {
		dev->phydev->speed = c.speed;
		EXPECT_EQ(gfar_usecs2ticks(priv, c.usecs), c.ticks) << c.speed;
		EXPECT_EQ(gfar_ticks2usecs(priv, c.ticks), c.back) << c.speed;
	}
	priv->rx_queue[0]->rxcoalescing = 1;
	priv->rx_queue[0]->rxic = IC_ICEN | mk_ic_icft(4) | mk_ic_ictt(0);
	gfar_configure_coalescing(priv, 0xff, 0xff);
	// The enable bit is 0x80000000 and the frame count starts at bit 21, so 4 frames add
	// 0x00800000. The write before it must be 0, which disables coalescing before the new value
	// takes effect.
	EXPECT_EQ(m->writes_to(GFAR_RXIC).back(), 0x80800000u) << "0 ticks as given";
	EXPECT_EQ(m->writes_to(GFAR_RXIC).end()[-2], 0u) << "cleared first";
}

TEST_F(Gianfar, the_default_filer_table_entry_by_entry)
{
	etsec_model &m = model(0xe0024000, {{29, 30, 34}});
	struct gfar_private *priv = probe("/ethernet@e0024000");
	ASSERT_NE(priv, nullptr);
	// The table is filled from the end: entry 255 accepts everything, and six classes of four
	// entries lie below it, down to 255 - 24 = 231. Later class entries are placed below this
	// index.
	EXPECT_EQ(priv->cur_filer_idx, 231u);
	std::map<unsigned int, std::pair<u32, u32>> want = {{255, {0x20, 0xffffffff}}};
	const u32 classes[] = {0x100, 0x110, 0x120, 0x200, 0x210, 0x220};
	unsigned int r = 255;
	for (u32 c : classes) {
		want[r - 1] = {0x200, 0xffffffff};
		want[r - 2] = {0x60, 0xffffffff};
		want[r - 3] = {0x281, c};
		want[r - 4] = {0x80, c};
		r -= 4;
	}
	for (unsigned int i = 0; i < 231; i++)
		want[i] = {0x60, 0xffffffff};
	// The model shows what the hardware was given and the ftp arrays are the driver's copy. They
	// must agree, as rebuilding a class starts from the copy.
	for (unsigned int i = 0; i < 256; i++) {
		EXPECT_EQ(m.filer_ctrl[i], want[i].first) << i;
		EXPECT_EQ(m.filer_prop[i], want[i].second) << i;
		EXPECT_EQ(priv->ftp_rqfcr[i], want[i].first) << i;
		EXPECT_EQ(priv->ftp_rqfpr[i], want[i].second) << i;
	}
}

/* Ethtool operations. */

class GianfarEthtool : public GianfarRx {
protected:
	const struct ethtool_ops *ops() const { return dev->ethtool_handlers; }
	// A probed, closed port: rules need no PHY.
	void probe_only()
	{
		m = &model(0xe0024000, {{29, 30, 34}});
		priv = probe("/ethernet@e0024000");
		ASSERT_NE(priv, nullptr);
		dev = priv->ndev;
		// Probing logs messages of its own; without them a test can check that a refused rule logs
		// nothing.
		log.clear();
	}
	int nfc(u32 cmd, const struct ethtool_rx_flow_spec &fs)
	{
		struct ethtool_rxnfc r = {};
		r.cmd = cmd;
		r.fs = fs;
		return ops()->set_rxnfc(dev, &r);
	}
	static struct ethtool_rx_flow_spec tcp_rule(u32 loc, u64 cookie)
	{
		struct ethtool_rx_flow_spec fs = {};
		fs.flow_type = TCP_V4_FLOW;
		fs.h_u.tcp_ip4_spec.ip4dst = cpu_to_be32(0x0a000001);
		fs.m_u.tcp_ip4_spec.ip4dst = cpu_to_be32(0xffffffff);
		fs.h_u.tcp_ip4_spec.pdst = cpu_to_be16(80);
		fs.m_u.tcp_ip4_spec.pdst = cpu_to_be16(0xffff);
		fs.ring_cookie = cookie;
		fs.location = loc;
		return fs;
	}
	static std::vector<std::pair<u32, u32>> entries(const struct filer_table &t)
	{
		std::vector<std::pair<u32, u32>> v;
		for (unsigned int i = 0; i < t.index; i++)
			v.push_back({t.fe[i].ctrl, t.fe[i].prop});
		return v;
	}
	// The rule as the list keeps it, converted on its own.
	static std::vector<std::pair<u32, u32>> convert(struct ethtool_rx_flow_spec fs)
	{
		// The list keeps masks inverted, and the conversion expects them so. fs is a copy, so the
		// caller's rule stays as written.
		gfar_invert_masks(&fs);
		auto t = std::make_unique<struct filer_table>();
		EXPECT_EQ(gfar_convert_to_filer(&fs, t.get()), 0);
		return entries(*t);
	}
};

TEST_F(GianfarEthtool, names_statistics_and_the_register_dump)
{
	probe_only();
	struct ethtool_drvinfo info = {};
	ops()->get_drvinfo(dev, &info);
	EXPECT_STREQ(info.driver, "gfar-enet");
	ASSERT_EQ(ops()->get_regs_len(dev), 4096);
	// 13 counters kept by the driver and 44 read from the hardware, so index 12 is the last of the
	// first kind, 13 the first register and 56 the last. Each name takes 32 bytes.
	ASSERT_EQ(ops()->get_sset_count(dev, ETH_SS_STATS), 57);
	EXPECT_EQ(ops()->get_sset_count(dev, ETH_SS_STATS + 1), -EOPNOTSUPP);
	std::vector<u8> names(57 * 32);
	ops()->get_strings(dev, ETH_SS_STATS, names.data());
	EXPECT_STREQ((char *)&names[0], "rx-allocation-errors");
	EXPECT_STREQ((char *)&names[12 * 32], "tx-timeout-errors");
	EXPECT_STREQ((char *)&names[13 * 32], "tx-rx-64-frames");
	EXPECT_STREQ((char *)&names[56 * 32], "tx-fragmented-frames");

	atomic64_set(&priv->extra_stats.rx_crcerr, 3);
	m->regs[GFAR_RMON_FIRST] = 11;
	m->regs[0x72c] = 0xfffffff0;
	std::vector<u64> st(57);
	ops()->get_ethtool_stats(dev, nullptr, st.data());
	EXPECT_EQ(st[4], 3u);
	EXPECT_EQ(st[13], 11u);
	EXPECT_EQ(st[56], 0xfffffff0u) << "zero-extended";

	priv->device_flags &= ~FSL_GIANFAR_DEV_HAS_RMON;
	EXPECT_EQ(ops()->get_sset_count(dev, ETH_SS_STATS), 13);
	// One slot more than the 13 counters left without the hardware ones, filled with a mark that
	// shows a write past the end.
	std::vector<u64> few(14, 0x5a5a);
	ops()->get_ethtool_stats(dev, nullptr, few.data());
	EXPECT_EQ(few[13], 0x5a5au) << "nothing past the driver's counters";

	m->regs[GFAR_MACCFG2] = 0x7205;
	std::vector<u32> regs(1024);
	struct ethtool_regs rh = {};
	ops()->get_regs(dev, &rh, regs.data());
	EXPECT_EQ(regs[GFAR_MACCFG2 / 4], 0x7205u);
	EXPECT_EQ(regs[GFAR_RMON_FIRST / 4], 11u);
	ops()->set_msglevel(dev, 0x11);
	EXPECT_EQ(ops()->get_msglevel(dev), 0x11u);
}

TEST_F(GianfarEthtool, ring_sizes_are_powers_of_two_up_to_256)
{
	start();
	struct ethtool_ringparam r = {};
	ops()->get_ringparam(dev, &r, nullptr, nullptr);
	EXPECT_EQ(r.rx_max_pending, 256u);
	EXPECT_EQ(r.rx_pending, 256u);
	EXPECT_EQ(r.rx_jumbo_pending, 256u);
	EXPECT_EQ(r.tx_pending, 256u);
	// The upper limit is checked before the power of two: 512 and 257 are refused without the
	// message, though 257 is no power of two either, while 100, 0 and 6 bring it up.
	struct {
		u32 rx, tx;
		bool message;
	} refused[] = {{512, 256, false}, {100, 256, true}, {0, 256, true}, {256, 257, false}, {256, 6, true}};
	for (auto &c : refused) {
		log.clear();
		r.rx_pending = c.rx;
		r.tx_pending = c.tx;
		EXPECT_EQ(ops()->set_ringparam(dev, &r, nullptr, nullptr), -EINVAL) << c.rx << "/" << c.tx;
		EXPECT_EQ(logged("Ring sizes must be a power of 2"), c.message) << c.rx << "/" << c.tx;
	}
	EXPECT_EQ(priv->rx_queue[0]->rx_ring_size, 256u) << "refusals change nothing";
	r.rx_pending = 64;
	r.tx_pending = 32;
	ASSERT_EQ(ops()->set_ringparam(dev, &r, nullptr, nullptr), 0);
	EXPECT_EQ(priv->rx_queue[0]->rx_ring_size, 64u);
	EXPECT_EQ(priv->tx_queue[0]->tx_ring_size, 32u);
	EXPECT_FALSE(test_bit(GFAR_RESETTING, &priv->state));
	EXPECT_FALSE(test_bit(GFAR_DOWN, &priv->state)) << "restarted";
	ASSERT_TRUE(m->receive(frame(dev, 60)));
	dispatch_all();
	EXPECT_EQ(received.size(), 1u) << "the new ring receives";
}

TEST_F(GianfarEthtool, coalescing_limits_and_the_clamped_tick_count)
{
	start();
	struct ethtool_coalesce c = {};
	c.rx_coalesce_usecs = 0;
	c.rx_max_coalesced_frames = 10;
	c.tx_coalesce_usecs = 65535;
	c.tx_max_coalesced_frames = 255;
	ASSERT_EQ(ops()->set_coalesce(dev, &c, nullptr, nullptr), 0);
	EXPECT_EQ(priv->rx_queue[0]->rxcoalescing, 0) << "0 microseconds turns it off";
	EXPECT_EQ(priv->rx_queue[0]->rxic, IC_ICEN | mk_ic_icft(10)) << "but the value is stored";
	EXPECT_TRUE(priv->tx_queue[0]->txcoalescing);
	EXPECT_EQ(m->reg(GFAR_RXIC), 0u);
	EXPECT_EQ(m->reg(GFAR_TXIC), IC_ICEN | mk_ic_icft(255) | 0xffff) << "the ticks clamp, not wrap";
	struct ethtool_coalesce back = {};
	ASSERT_EQ(ops()->get_coalesce(dev, &back, nullptr, nullptr), 0);
	// 65535 us at 512 ns would be 127999 ticks, which the 16-bit field cannot hold. It is limited
	// to 65535 ticks, and those read back as 33553 us.
	EXPECT_EQ(back.tx_coalesce_usecs, 33553u);
	EXPECT_EQ(back.tx_max_coalesced_frames, 255u);
	EXPECT_EQ(back.rx_max_coalesced_frames, 10u);

	struct {
		u32 rx_us, rx_fr, tx_us, tx_fr;
		const char *msg;
	} refused[] = {
		{65536, 1, 1, 1, "Coalescing is limited to 65535 microseconds"},
		{1, 256, 1, 1, "Coalescing is limited to 255 frames"},
		{1, 1, 65536, 1, "Coalescing is limited to 65535 microseconds"},
		{1, 1, 1, 256, "Coalescing is limited to 255 frames"},
	};
	for (auto &r : refused) {
		log.clear();
		struct ethtool_coalesce b = {};
		b.rx_coalesce_usecs = r.rx_us;
		b.rx_max_coalesced_frames = r.rx_fr;
		b.tx_coalesce_usecs = r.tx_us;
		b.tx_max_coalesced_frames = r.tx_fr;
		EXPECT_EQ(ops()->set_coalesce(dev, &b, nullptr, nullptr), -EINVAL);
		EXPECT_TRUE(logged(r.msg)) << r.msg;
	}
	EXPECT_EQ(priv->rx_queue[0]->rxic, IC_ICEN | mk_ic_icft(10)) << "refusals change nothing";
	priv->device_flags &= ~FSL_GIANFAR_DEV_HAS_COALESCE;
	EXPECT_EQ(ops()->get_coalesce(dev, &back, nullptr, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(ops()->set_coalesce(dev, &c, nullptr, nullptr), -EOPNOTSUPP);
}

TEST_F(GianfarEthtool, pause_without_autonegotiation_programs_the_mac)
{
	start();
	// The fixed PHY is given both pause modes as supported, because a request for a pause setting
	// is checked against them.
	linkmode_set_bit(ETH_LINK_MODE_Pause, dev->phydev->supported);
	linkmode_set_bit(ETH_LINK_MODE_Asym_Pause, dev->phydev->supported);
	struct ethtool_pauseparam p = {0, 0, 1, 1};
	ASSERT_EQ(ops()->set_pauseparam(dev, &p), 0);
	EXPECT_EQ(m->reg(GFAR_MACCFG1) & 0x30, 0x30u);
	EXPECT_EQ(priv->tx_actual_en, 1);
	p = {0, 0, 1, 0};
	ASSERT_EQ(ops()->set_pauseparam(dev, &p), 0);
	EXPECT_EQ(m->reg(GFAR_MACCFG1) & 0x30, 0x20u);
	EXPECT_EQ(priv->tx_actual_en, 0);
	struct ethtool_pauseparam g = {};
	ops()->get_pauseparam(dev, &g);
	EXPECT_EQ(g.rx_pause, 1u);
	EXPECT_EQ(g.tx_pause, 0u);
	EXPECT_EQ(g.autoneg, 0u);
	u32 before = m->reg(GFAR_MACCFG1);
	// The fields are the command, autonegotiation, receive and transmit. With autonegotiation on,
	// the wish is only noted, and the register changes when a link adjustment resolves it against
	// the partner.
	p = {0, 1, 0, 1};
	ASSERT_EQ(ops()->set_pauseparam(dev, &p), 0);
	EXPECT_EQ(m->reg(GFAR_MACCFG1), before) << "autonegotiation waits for the link";
	EXPECT_TRUE(priv->pause_aneg_en);
}

TEST_F(GianfarEthtool, a_checksum_or_vlan_feature_change_reprograms_the_mac)
{
	probe_only();
	ASSERT_TRUE(dev->features & NETDEV_FEAT(RX_CSUM));
	// Writes to the receive control register stand for MAC resets: a count that stays the same
	// shows that toggling scatter-gather alone did not touch the hardware.
	auto resets = m->writes_to(GFAR_RCTRL).size();
	EXPECT_EQ(dev->device_ops->ndo_set_features(dev, dev->features ^ NETDEV_FEAT(TX_SG)), 0);
	EXPECT_EQ(m->writes_to(GFAR_RCTRL).size(), resets) << "no receive feature changed";
	EXPECT_EQ(dev->device_ops->ndo_set_features(dev, dev->features & ~NETDEV_FEAT(RX_CSUM)), 0);
	EXPECT_FALSE(dev->features & NETDEV_FEAT(RX_CSUM));
	EXPECT_EQ(m->reg(GFAR_RCTRL) & RCTRL_IPCSEN, 0u) << "the stopped port's MAC is reset with it";
	EXPECT_FALSE(test_bit(GFAR_RESETTING, &priv->state));
}

TEST_F(GianfarEthtool, rules_are_placed_by_location_and_refused_where_taken)
{
	probe_only();
	EXPECT_EQ(nfc(ETHTOOL_ADD_RX_RULE, tcp_rule(255, 0)), -EINVAL) << "the last entry is the filer's own";
	EXPECT_EQ(nfc(ETHTOOL_ADD_RX_RULE, tcp_rule(5, priv->num_rx_queues)), -EINVAL) << "no such queue";
	EXPECT_TRUE(log.texts().empty());
	ASSERT_EQ(nfc(ETHTOOL_ADD_RX_RULE, tcp_rule(5, RX_CLS_FLOW_DISC)), 0);
	EXPECT_TRUE(logged("Receive Queue Filtering enabled"));
	EXPECT_EQ(m->reg(GFAR_RQFAR), 0xc0c1c2c3u);
	// Destination address and port, the parser class first, rejecting.
	const std::vector<std::pair<u32, u32>> tcp = {{0x80, 0x220},	   {0x281, 0x220}, {0x80, 0xffffffff},
						      {0x8c, 0x0a000001}, {0x80, 0xffffffff}, {0x30e, 80}};
	// Entries come in pairs, first the mask to apply and then the value to compare. The three
	// pairs are the parser class, the address and the port; the last entry carries the verdict,
	// 0x30e to reject where a rule for queue 0 has 0x20e.
	for (unsigned int i = 0; i < tcp.size(); i++) {
		EXPECT_EQ(m->filer_ctrl[i], tcp[i].first) << i;
		EXPECT_EQ(m->filer_prop[i], tcp[i].second) << i;
	}
	EXPECT_EQ(m->filer_ctrl[6], 0x60u);
	EXPECT_EQ(m->filer_ctrl[255], 0x20u);
	EXPECT_EQ(m->filer_prop[255], 0u);

	log.clear();
	EXPECT_EQ(nfc(ETHTOOL_ADD_RX_RULE, tcp_rule(5, 0)), -EBUSY);
	EXPECT_TRUE(logged("Rule not added: ID 5 not free!"));
	// Rule 2 is added after rule 5 but stands before it in the table, since the list is kept in
	// order of location. Each rule takes six entries, so entry 5 ends rule 2 and entry 11 ends
	// rule 5.
	ASSERT_EQ(nfc(ETHTOOL_ADD_RX_RULE, tcp_rule(2, 0)), 0);
	ASSERT_EQ(nfc(ETHTOOL_ADD_RX_RULE, tcp_rule(9, 0)), 0);
	EXPECT_EQ(m->filer_ctrl[5], 0x20eu) << "location 2 converts first, to queue 0";
	EXPECT_EQ(m->filer_ctrl[11], 0x30eu) << "then location 5";

	struct ethtool_rxnfc q = {};
	q.cmd = ETHTOOL_GET_RX_RULE_COUNT;
	ASSERT_EQ(ops()->get_rxnfc(dev, &q, nullptr), 0);
	EXPECT_EQ(q.rule_cnt, 3u);
	u32 locs[3] = {};
	q.cmd = ETHTOOL_GET_RX_RULES;
	// The caller gives the room in its array. Two places for three rules is an error and not a
	// shortened list.
	q.rule_cnt = 2;
	EXPECT_EQ(ops()->get_rxnfc(dev, &q, locs), -EMSGSIZE);
	q.rule_cnt = 3;
	ASSERT_EQ(ops()->get_rxnfc(dev, &q, locs), 0);
	EXPECT_EQ(q.data, 255u);
	EXPECT_EQ(std::vector<u32>(locs, locs + 3), (std::vector<u32>{2, 5, 9}));
	q.cmd = ETHTOOL_GET_RX_RULE;
	q.fs.location = 5;
	ASSERT_EQ(ops()->get_rxnfc(dev, &q, nullptr), 0);
	auto want = tcp_rule(5, RX_CLS_FLOW_DISC);
	EXPECT_EQ(memcmp(&q.fs, &want, sizeof(want)), 0) << "the masks come back as given";
	q.fs.location = 6;
	EXPECT_EQ(ops()->get_rxnfc(dev, &q, nullptr), -EINVAL);
	q.cmd = ETHTOOL_GET_RX_RINGS;
	ASSERT_EQ(ops()->get_rxnfc(dev, &q, nullptr), 0);
	EXPECT_EQ(q.data, priv->num_rx_queues);

	EXPECT_EQ(nfc(ETHTOOL_DEL_RX_RULE, tcp_rule(6, 0)), -EINVAL);
	// Removal works in any order. After the last rule the table holds no-match entries up to 254
	// and the accept entry at 255; the class entries from the probe do not come back.
	for (u32 loc : {2u, 9u, 5u})
		ASSERT_EQ(nfc(ETHTOOL_DEL_RX_RULE, tcp_rule(loc, 0)), 0);
	for (unsigned int i = 0; i < 255; i++) {
		EXPECT_EQ(m->filer_ctrl[i], 0x60u) << i;
		EXPECT_EQ(m->filer_prop[i], 0xffffffffu) << i;
	}
	EXPECT_EQ(m->filer_ctrl[255], 0x20u);
	EXPECT_EQ(m->filer_prop[255], 0u);

	set_bit(GFAR_RESETTING, &priv->state);
	EXPECT_EQ(nfc(ETHTOOL_ADD_RX_RULE, tcp_rule(1, 0)), -EBUSY);
	clear_bit(GFAR_RESETTING, &priv->state);
	EXPECT_EQ(nfc(0x33, tcp_rule(1, 0)), -EINVAL);
}

TEST_F(GianfarEthtool, the_filer_must_parse_deep_enough_for_the_first_rule)
{
	probe_only();
	m->regs[GFAR_ECNTRL] |= ECNTRL_FIFM;
	EXPECT_EQ(nfc(ETHTOOL_ADD_RX_RULE, tcp_rule(1, 0)), -EOPNOTSUPP) << "FIFO mode needs bit 0x20 too";
	EXPECT_TRUE(logged("Interface in FIFO mode"));
	EXPECT_TRUE(logged("Receive Queue Filtering disabled"));
	m->regs[GFAR_RCTRL] |= RCTRL_PRSFM;
	EXPECT_EQ(nfc(ETHTOOL_ADD_RX_RULE, tcp_rule(1, 0)), 0);
	m->regs[GFAR_ECNTRL] &= ~ECNTRL_FIFM;
	// Leaves one of the two parser depth bits set. The second rule still goes in, because the
	// check is made only when the list is empty; once both rules are gone the same setting refuses
	// the next one.
	m->regs[GFAR_RCTRL] &= ~0x40u;
	EXPECT_EQ(nfc(ETHTOOL_ADD_RX_RULE, tcp_rule(2, 0)), 0) << "checked for the first rule only";
	ASSERT_EQ(nfc(ETHTOOL_DEL_RX_RULE, tcp_rule(1, 0)), 0);
	ASSERT_EQ(nfc(ETHTOOL_DEL_RX_RULE, tcp_rule(2, 0)), 0);
	EXPECT_EQ(nfc(ETHTOOL_ADD_RX_RULE, tcp_rule(1, 0)), -EOPNOTSUPP) << "half the depth bits";
}

TEST_F(GianfarEthtool, ethernet_and_vlan_rules_convert_entry_by_entry)
{
	// Broadcast destination, every bit compared: a parser flag.
	struct ethtool_rx_flow_spec bc = {};
	bc.flow_type = ETHER_FLOW;
	memset(bc.h_u.ether_spec.h_dest, 0xff, 6);
	memset(bc.m_u.ether_spec.h_dest, 0xff, 6);
	bc.ring_cookie = 1;
	EXPECT_EQ(convert(bc), (std::vector<std::pair<u32, u32>>{{0x80, 0x8000}, {0x401, 0x8000}}));

	// A source address with a partial mask, and an EtherType.
	struct ethtool_rx_flow_spec src = {};
	src.flow_type = ETHER_FLOW;
	const u8 a[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	memcpy(src.h_u.ether_spec.h_source, a, 6);
	memset(src.m_u.ether_spec.h_source, 0xff, 3);
	src.h_u.ether_spec.h_proto = cpu_to_be16(0x88b5);
	src.m_u.ether_spec.h_proto = cpu_to_be16(0xffff);
	EXPECT_EQ(convert(src), (std::vector<std::pair<u32, u32>>{{0x80, 0xff000000},
								  {0x285, 0x021122},
								  {0x80, 0xffffffff},
								  {0x86, 0x334455},
								  {0x80, 0xffffffff},
								  {0x207, 0x88b5}}));

	// A whole tag: a zero stored mask widens to all of it, CFI included.
	struct ethtool_rx_flow_spec vl = {};
	vl.flow_type = ETHER_FLOW | FLOW_EXT;
	// 0x2005 splits into priority 1, CFI 0 and VLAN 5. The flag pair looks at 0x6000 and wants
	// 0x4000, a tagged frame with CFI clear; the pairs for VLAN 5 and priority 1 follow.
	vl.h_ext.vlan_tci = cpu_to_be16(0x2005);
	vl.m_ext.vlan_tci = cpu_to_be16(0xffff);
	const std::vector<std::pair<u32, u32>> tag = {{0x80, 0x6000},	  {0x281, 0x4000}, {0x80, 0xffffffff},
						      {0x88, 5},	  {0x80, 0xffffffff}, {0x209, 1}};
	EXPECT_EQ(convert(vl), tag);
	// The stored rule is left as it was: converting it again, as every
	// rebuild does, gives the same entries.
	struct ethtool_rx_flow_spec stored = vl;
	gfar_invert_masks(&stored);
	auto t = std::make_unique<struct filer_table>();
	ASSERT_EQ(gfar_convert_to_filer(&stored, t.get()), 0);
	ASSERT_EQ(gfar_convert_to_filer(&stored, t.get()), 0);
	EXPECT_EQ(t->index, 12u);
	EXPECT_EQ(t->fe[6].ctrl, 0x80u);
	EXPECT_EQ(t->fe[7].ctrl, 0x281u);
	EXPECT_EQ(t->fe[11].ctrl, 0x209u);

	// Nothing to compare: one accept-all pair.
	struct ethtool_rx_flow_spec any = {};
	any.flow_type = ETHER_FLOW;
	EXPECT_EQ(convert(any), (std::vector<std::pair<u32, u32>>{{0x80, 0xffffffff}, {0x20, 0}}));

	// SCTP names its protocol; a user IPv4 flow compares the layer-4 bytes.
	struct ethtool_rx_flow_spec sctp = {};
	sctp.flow_type = SCTP_V4_FLOW;
	sctp.ring_cookie = RX_CLS_FLOW_DISC;
	EXPECT_EQ(convert(sctp), (std::vector<std::pair<u32, u32>>{{0x80, 0x200}, {0x281, 0x200}, {0x80, 0xffffffff},
								   {0x30b, 132}}));
	struct ethtool_rx_flow_spec usr = {};
	usr.flow_type = IP_USER_FLOW;
	usr.h_u.usr_ip4_spec.l4_4_bytes = cpu_to_be32(0x12345678);
	usr.m_u.usr_ip4_spec.l4_4_bytes = cpu_to_be32(0xffffffff);
	usr.h_u.usr_ip4_spec.proto = 17;
	usr.m_u.usr_ip4_spec.proto = 0xff;
	EXPECT_EQ(convert(usr), (std::vector<std::pair<u32, u32>>{{0x80, 0x200}, {0x281, 0x200}, {0x80, 0xffffffff},
								  {0x8b, 17}, {0x80, 0xffffffff}, {0x202, 0x12345678}}));

	struct ethtool_rx_flow_spec v6 = {};
	v6.flow_type = TCP_V6_FLOW;
	gfar_invert_masks(&v6);
	EXPECT_EQ(gfar_convert_to_filer(&v6, t.get()), -1);
}

TEST_F(GianfarEthtool, refused_flow_types_and_warnings_leave_the_list_as_it_was)
{
	probe_only();
	struct ethtool_rx_flow_spec v6 = {};
	v6.flow_type = TCP_V6_FLOW;
	v6.location = 3;
	EXPECT_EQ(nfc(ETHTOOL_ADD_RX_RULE, v6), -1);
	EXPECT_TRUE(logged("Rule not added: Unsupported Flow-type!"));
	EXPECT_EQ(priv->rx_list_count, 0u);
	EXPECT_TRUE(list_empty(&priv->rx_list_head));

	log.clear();
	struct ethtool_rx_flow_spec usr = {};
	usr.flow_type = IP_USER_FLOW | FLOW_EXT;
	usr.h_u.usr_ip4_spec.ip_ver = 6;
	usr.m_ext.data[1] = cpu_to_be32(1);
	usr.m_ext.vlan_etype = cpu_to_be16(0xffff);
	usr.m_ext.vlan_tci = cpu_to_be16(0);
	// Fields the filer cannot compare bring warnings only, and the rule is still added. An unknown
	// flow type is different: it fails and leaves the list empty.
	ASSERT_EQ(nfc(ETHTOOL_ADD_RX_RULE, usr), 0);
	EXPECT_TRUE(logged("User-specific data not supported!"));
	EXPECT_TRUE(logged("VLAN-etype not supported!"));
	EXPECT_TRUE(logged("IP-Version differing from IPv4 not supported!"));
}

TEST_F(GianfarEthtool, a_full_filer_refuses_the_rule_that_overflows_it)
{
	probe_only();
	// Each SCTP rule with every field takes 18 entries: 14 fit in 254.
	struct ethtool_rx_flow_spec fs = {};
	fs.flow_type = SCTP_V4_FLOW | FLOW_EXT;
	memset(&fs.m_u.sctp_ip4_spec, 0xff, sizeof(fs.m_u.sctp_ip4_spec));
	fs.h_ext.vlan_tci = cpu_to_be16(0x2005);
	fs.m_ext.vlan_tci = cpu_to_be16(0xffff);
	EXPECT_EQ(convert(fs).size(), 18u);
	// 14 rules of 18 entries make 252 and a fifteenth would make 270, more than the 254 that rules
	// may use. The refused rule must leave the list again, so the count stays 14.
	for (u32 loc = 0; loc < 14; loc++) {
		fs.location = loc;
		ASSERT_EQ(nfc(ETHTOOL_ADD_RX_RULE, fs), 0) << loc;
	}
	fs.location = 14;
	EXPECT_EQ(nfc(ETHTOOL_ADD_RX_RULE, fs), -EBUSY);
	EXPECT_TRUE(logged("Rule not added: No free space!"));
	EXPECT_EQ(priv->rx_list_count, 14u);
	EXPECT_EQ(m->filer_ctrl[252], 0x60u) << "the table of 14 rules stays";
	// A rule of two entries still fits: 254 leave the last two for the
	// no-match filler and the filer's own final entry.
	struct ethtool_rx_flow_spec any = {};
	any.flow_type = ETHER_FLOW;
	any.location = 14;
	ASSERT_EQ(convert(any).size(), 2u);
	EXPECT_EQ(nfc(ETHTOOL_ADD_RX_RULE, any), 0);
	EXPECT_EQ(priv->rx_list_count, 15u);
	EXPECT_EQ(m->filer_ctrl[254], (u32)RQFCR_CMP_NOMATCH);
	EXPECT_EQ(m->filer_ctrl[255], (u32)RQFCR_CMP_MATCH);
	// The temporary table itself never overflows: 30 rules convert to
	// more than it could hold, and the count check stops at the first
	// rule past 509 entries.
	LIST_HEAD(rules);
	// Owns the rules while the list only links them, so the list must not be used after this
	// vector has gone.
	std::vector<std::unique_ptr<struct gfar_flow_rule>> keep;
	for (u32 loc = 0; loc < 30; loc++) {
		keep.push_back(std::make_unique<struct gfar_flow_rule>());
		keep.back()->fs = fs;
		keep.back()->fs.location = loc;
		gfar_invert_masks(&keep.back()->fs);
		ASSERT_EQ(gfar_rule_insert(dev, &rules, keep.back().get()), 0);
	}
	auto t = std::make_unique<struct filer_table>();
	EXPECT_EQ(gfar_filer_from_rules(dev, &rules, t.get()), -EBUSY);
	// 28 rules make 504 entries, which passes the check; the 29th brings it to 522 and ends the
	// conversion, so the 30th is not converted.
	EXPECT_EQ(t->index, 29u * 18);

	// Exactly 510 entries (28 such rules and one of 6) are already past the check's 509.
	LIST_HEAD(exact);
	std::vector<std::unique_ptr<struct gfar_flow_rule>> kept;
	struct ethtool_rx_flow_spec six = {};
	six.flow_type = ETHER_FLOW;
	const u8 a[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	memcpy(six.h_u.ether_spec.h_source, a, 6);
	memset(six.m_u.ether_spec.h_source, 0xff, 3);
	six.h_u.ether_spec.h_proto = cpu_to_be16(0x88b5);
	six.m_u.ether_spec.h_proto = cpu_to_be16(0xffff);
	ASSERT_EQ(convert(six).size(), 6u);
	for (u32 loc = 0; loc < 29; loc++) {
		kept.push_back(std::make_unique<struct gfar_flow_rule>());
		kept.back()->fs = loc < 28 ? fs : six;
		kept.back()->fs.location = loc;
		gfar_invert_masks(&kept.back()->fs);
		ASSERT_EQ(gfar_rule_insert(dev, &exact, kept.back().get()), 0);
	}
	t = std::make_unique<struct filer_table>();
	EXPECT_EQ(gfar_filer_from_rules(dev, &exact, t.get()), -EBUSY);
	EXPECT_EQ(t->index, 510u);
}

TEST_F(GianfarEthtool, hash_options_rebuild_the_class_cluster)
{
	probe_only();
	struct ethtool_rxnfc r = {};
	r.cmd = ETHTOOL_SET_RX_HASH;
	r.flow_type = SCTP_V4_FLOW;
	EXPECT_EQ(ops()->set_rxnfc(dev, &r), -EINVAL);
	EXPECT_TRUE(logged("Right now this class is not supported"));

	r.flow_type = TCP_V4_FLOW;
	r.data = RXH_IP_SRC | RXH_IP_DST;
	ASSERT_EQ(ops()->set_rxnfc(dev, &r), 0);
	// The class for TCP over IPv4 had entries 231 to 234. Two hash fields now sit between its
	// closing entry at 234 and the no-match entry, so the cluster grows downward by two and begins
	// at 229.
	std::map<unsigned int, std::pair<u32, u32>> want = {
		{229, {0x80, 0x220}},	   {230, {0x281, 0x220}},     {231, {0x60, 0xffffffff}},
		{232, {0x300ec, 0xffffffff}}, {233, {0x300ed, 0xffffffff}}, {234, {0x20200, 0xffffffff}},
	};
	for (unsigned int i = 0; i < 229; i++)
		want[i] = {0x60, 0xffffffff};
	for (auto &[i, e] : want) {
		EXPECT_EQ(priv->ftp_rqfcr[i], e.first) << i;
		EXPECT_EQ(priv->ftp_rqfpr[i], e.second) << i;
		EXPECT_EQ(m->filer_ctrl[i], e.first) << i;
		EXPECT_EQ(m->filer_prop[i], e.second) << i;
	}
	EXPECT_EQ(priv->ftp_rqfcr[235], 0x80u) << "the next class's cluster is untouched";
	EXPECT_EQ(priv->cur_filer_idx, 0u);

	// IPv6 over TCP: its cluster gets every field, the MAC address first.
	log.clear();
	r.flow_type = TCP_V6_FLOW;
	r.data = 0xfe;
	ASSERT_EQ(ops()->set_rxnfc(dev, &r), 0);
	EXPECT_EQ(priv->ftp_rqfcr[246], 0x20200u);
	// Listed from entry 245 downward, as the fields are written below the closing entry at 246.
	// Eight fields reach down to entry 238.
	const u32 order[] = {0x300e3, 0x300e4, 0x300e8, 0x300ed, 0x300ec, 0x300eb, 0x300ef, 0x300ee};
	for (unsigned int k = 0; k < 8; k++)
		EXPECT_EQ(priv->ftp_rqfcr[245 - k], order[k]) << k;
}

} // namespace
