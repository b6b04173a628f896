// The SoC's three-speed Ethernet controllers (TSEC and eTSEC): the private
// record of a port, its interrupt groups and descriptor rings, the register
// offsets, event bits and descriptor formats the driver uses.
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/ethtool.h>
#include <zelvo/interrupt.h>
#include <zelvo/io.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/netdevice.h>
#include <zelvo/phy.h>
#include <zelvo/platform_device.h>
#include <zelvo/skbuff.h>
#include <zelvo/workqueue.h>

#define DRV_NAME "fsl-gianfar"

// Register offsets within a group's window (32-bit big-endian).
#define GFAR_IEVENT 0x010
#define GFAR_IMASK 0x014
#define GFAR_ECNTRL 0x020
#define GFAR_MINFLR 0x024
#define GFAR_PTV 0x028
#define GFAR_DMACTRL 0x02c
#define GFAR_FIFO_TX_THR 0x08c
#define GFAR_FIFO_TX_STARVE 0x098
#define GFAR_FIFO_TX_STARVE_SHUTOFF 0x09c
#define GFAR_TCTRL 0x100
#define GFAR_TSTAT 0x104
#define GFAR_TXIC 0x110
#define GFAR_TQUEUE 0x114
#define GFAR_TR03WT 0x140
#define GFAR_TR47WT 0x144
#define GFAR_TBASE(q) (0x204 + 8 * (q))
#define GFAR_RCTRL 0x300
#define GFAR_RSTAT 0x304
#define GFAR_RXIC 0x310
#define GFAR_RQUEUE 0x314
#define GFAR_RIR0 0x318
#define GFAR_RQFAR 0x330
#define GFAR_RQFAR_INDEX 0x334
#define GFAR_RQFCR 0x338
#define GFAR_RQFPR 0x33c
#define GFAR_MRBLR 0x340
#define GFAR_RBASE(q) (0x404 + 8 * (q))
#define GFAR_MACCFG1 0x500
#define GFAR_MACCFG2 0x504
#define GFAR_MAXFRM 0x510
#define GFAR_MACSTNADDR(n) (0x540 + 8 * (n))
#define GFAR_RMON_FIRST 0x680
#define GFAR_RMON_BYTES 176
#define GFAR_RDRP 0x6dc
#define GFAR_CAR1 0x730
#define GFAR_CAR2 0x734
#define GFAR_CAM1 0x738
#define GFAR_CAM2 0x73c
#define GFAR_IADDR(i) (0x800 + 4 * (i))
#define GFAR_GADDR(i) (0x880 + 4 * (i))
#define GFAR_ATTR 0xbf8
#define GFAR_ATTRELI 0xbfc
#define GFAR_RQPRM(q) (0xc00 + 4 * (q))
#define GFAR_RFBPTR(q) (0xc44 + 8 * (q))
#define GFAR_ISRG(g) (0xeb0 + 4 * (g))
#define GFAR_RXIC_Q(q) (0xed0 + 4 * (q))
#define GFAR_TXIC_Q(q) (0xf10 + 4 * (q))
// Undocumented receive idle indication, read by the halt under erratum 0x4.
#define GFAR_RX_IDLE 0xd1c

// Interrupt event and mask bits.
#define IEVENT_BABR 0x80000000
#define IEVENT_BSY 0x20000000
#define IEVENT_EBERR 0x10000000
#define IEVENT_MSRO 0x04000000
#define IEVENT_GTSC 0x02000000
#define IEVENT_BABT 0x01000000
#define IEVENT_TXE 0x00400000
#define IEVENT_TXB 0x00200000
#define IEVENT_TXF 0x00100000
#define IEVENT_LC 0x00040000
#define IEVENT_CRL 0x00020000
#define IEVENT_XFUN 0x00010000
#define IEVENT_RXB0 0x00008000
#define IEVENT_MAG 0x00000800
#define IEVENT_GRSC 0x00000100
#define IEVENT_RXF0 0x00000080
#define IEVENT_FGPI 0x00000010
#define IEVENT_RX_MASK 0x20008080
#define IEVENT_TX_MASK 0x00300000
#define IEVENT_ERR_MASK 0xf5c70803
#define IMASK_INIT 0xf1710083
#define IMASK_RX_DISABLED 0xd1710003
#define IMASK_TX_DISABLED 0xf1410083
#define IMASK_RX_DEFAULT 0x20000080
#define IMASK_TX_DEFAULT 0x00300000
#define IEVENT_GRACEFUL_STOPS (IEVENT_GTSC | IEVENT_GRSC)

#define ECNTRL_INIT 0x00001000
#define ECNTRL_SGMII 0x00000002
#define ECNTRL_RPM 0x00000004
#define ECNTRL_R100 0x00000008
#define ECNTRL_REDUCED 0x00000010
#define ECNTRL_TBI 0x00000020
#define ECNTRL_FIFM 0x00008000

#define DMACTRL_GRS 0x00000010
#define DMACTRL_GTS 0x00000008
#define DMACTRL_INIT 0x000000c3

#define MACCFG1_SOFT_RESET 0x80000000
#define MACCFG1_RX_FLOW 0x00000020
#define MACCFG1_TX_FLOW 0x00000010
#define MACCFG1_RX_EN 0x00000004
#define MACCFG1_TX_EN 0x00000001
#define MACCFG2_INIT 0x00007205
#define MACCFG2_HUGE_LENCHK 0x00000030
#define MACCFG2_IF 0x00000300
#define MACCFG2_MII 0x00000100
#define MACCFG2_GMII 0x00000200
#define MACCFG2_FULL_DUPLEX 0x00000001

#define RCTRL_TS_ENABLE 0x01000000
#define RCTRL_PAL_MASK 0x001f0000
#define RCTRL_LFC 0x00004000
#define RCTRL_VLEX 0x00002000
#define RCTRL_FILREN 0x00001000
#define RCTRL_GHTX 0x00000400
#define RCTRL_IPCSEN 0x00000200
#define RCTRL_TUCSEN 0x00000100
#define RCTRL_PRSDEP_INIT 0x000000c0
#define RCTRL_PRSFM 0x00000020
#define RCTRL_PROM 0x00000008
#define RCTRL_EMEN 0x00000002
#define RCTRL_FILER_INIT 0x000010c0
#define RCTRL_CHECKSUMMING 0x000003c0
#define RCTRL_EXTHASH 0x00000402
#define RCTRL_TS 0x010000c0
#define RCTRL_VLAN 0x000020c0
#define RIR0_FILER 0x04104100
#define RQPRM_INIT 0x10000000

#define TCTRL_IPCSEN 0x00004000
#define TCTRL_TUCSEN 0x00002000
#define TCTRL_CHECKSUMMING 0x00006000
#define TCTRL_VLINS 0x00001000
#define TCTRL_TXSCHED_WRRS 0x00000004
#define TCTRL_TXSCHED_PRIO 0x00000002
#define TXWEIGHT_DEFAULT 0x18181818

#define TSTAT_CLEAR_THALT 0x80000000
#define RSTAT_CLEAR_RHALT 0x00800000

#define ATTR_INIT 0x000000c0
#define ATTR_BDSTASH 0x00000800
#define ATTR_BUFSTASH 0x00004000

#define DEFAULT_MINFLR 64
#define DEFAULT_PTV 4
#define DEFAULT_FIFO_TX_THR 256
#define DEFAULT_FIFO_TX_STARVE 64
#define DEFAULT_FIFO_TX_STARVE_OFF 128
#define GFAR_MAXFRM_VALUE 9600
#define GFAR_RXB_SIZE 1728
#define GFAR_JUMBO_MTU 9586
#define GFAR_MIN_MTU 50

// Coalescing register: enable, frame count, time in controller ticks.
#define IC_ICEN 0x80000000
#define mk_ic_icft(x) (((u32)(x) & 0xff) << 21)
#define mk_ic_ictt(x) ((u32)(x) & 0xffff)
#define DEFAULT_TXIC 0x82000015
#define DEFAULT_RXIC 0x80000015
#define GFAR_GBIT_TIME 512
#define GFAR_100_TIME 2560
#define GFAR_10_TIME 25600

// Device-flag bits.
#define FSL_GIANFAR_DEV_HAS_GIGABIT 0x0001
#define FSL_GIANFAR_DEV_HAS_COALESCE 0x0002
#define FSL_GIANFAR_DEV_HAS_RMON 0x0004
#define FSL_GIANFAR_DEV_HAS_MULTI_INTR 0x0008
#define FSL_GIANFAR_DEV_HAS_CSUM 0x0010
#define FSL_GIANFAR_DEV_HAS_VLAN 0x0020
#define FSL_GIANFAR_DEV_HAS_EXTENDED_HASH 0x0040
#define FSL_GIANFAR_DEV_HAS_MAGIC_PACKET 0x0100
#define FSL_GIANFAR_DEV_HAS_BD_STASHING 0x0200
#define FSL_GIANFAR_DEV_HAS_BUF_STASHING 0x0400
#define FSL_GIANFAR_DEV_HAS_TIMER 0x0800
#define FSL_GIANFAR_DEV_HAS_WAKE_ON_FILER 0x1000
#define FSL_GIANFAR_DEV_HAS_RX_FILER 0x2000
#define GFAR_MODEL_TSEC_FLAGS 0x000f
#define GFAR_MODEL_ETSEC_FLAGS 0x297f

// Errata work-arounds.
#define GFAR_ERRATA_74 0x1
#define GFAR_ERRATA_76 0x2
#define GFAR_ERRATA_A002 0x4
#define GFAR_ERRATA_12 0x8

// State bits.
#define GFAR_DOWN 1
#define GFAR_RESETTING 2

#define SQ_SG_MODE 0
#define MQ_MG_MODE 1
#define MAXGROUPS 2
#define MAX_TX_QS 8
#define MAX_RX_QS 8
#define GFAR_SQ_SG_QMAP 0xff
#define GFAR_MQ_MG_QMAP 0xaa

#define DEFAULT_TX_RING_SIZE 256
#define DEFAULT_RX_RING_SIZE 256
#define GFAR_RX_MAX_RING_SIZE 256
#define GFAR_TX_MAX_RING_SIZE 256

#define GFAR_DEV_WEIGHT 64
#define GFAR_TX_WEIGHT 2
#define GFAR_TX_TIMEOUT 500
#define GFAR_HALT_POLLS 1000
#define GFAR_MSG_DEFAULT 0x3f
#define GFAR_MSG_LINK 0x4
#define GFAR_MSG_INTR 0x200

// Receive buffers: page halves, the controller writing 64 bytes in.
#define GFAR_RXB_TRUESIZE 2048
#define RXBUF_ALIGNMENT 64
#define GFAR_RX_BUFF_ALLOC 16
#define GFAR_FCB_SIZE 8
#define ETH_FCS_LEN 4
#define GFAR_TS_PAD 16
#define GFAR_TIMER_PADDING 10
#define GFAR_NEEDED_HEADROOM 24

// Descriptor status bits.
#define TXBD_READY 0x8000
#define TXBD_WRAP 0x2000
#define TXBD_INTERRUPT 0x1000
#define TXBD_LAST 0x0800
#define TXBD_CRC 0x0400
#define TXBD_TOE 0x0002
#define RXBD_EMPTY 0x8000
#define RXBD_WRAP 0x2000
#define RXBD_INTERRUPT 0x1000
#define RXBD_LAST 0x0800
#define RXBD_FIRST 0x0400
#define RXBD_LARGE 0x0020
#define RXBD_NONOCTET 0x0010
#define RXBD_SHORT 0x0008
#define RXBD_CRCERR 0x0004
#define RXBD_OVERRUN 0x0002
#define RXBD_TRUNCATED 0x0001
#define RXBD_ERR 0x003f
// The status half of the combined status and length word.
#define BD_LFLAG(flags) ((u32)(flags) << 16)
#define BD_LENGTH_MASK 0x0000ffff

// Frame control block flags.
#define TXFCB_VLN 0x80
#define TXFCB_IP 0x40
#define TXFCB_TUP 0x10
#define TXFCB_UDP 0x08
#define TXFCB_CTU 0x02
#define TXFCB_NPH 0x01
#define TXFCB_DEFAULT (TXFCB_IP | TXFCB_TUP | TXFCB_CTU | TXFCB_NPH)
#define RXFCB_VLN 0x8000
#define RXFCB_CIP 0x0800
#define RXFCB_CTU 0x0400
#define RXFCB_EIP 0x0200
#define RXFCB_ETU 0x0100
#define RXFCB_CSUM_MASK 0x0f00
#define RXFCB_CSUM_OK 0x0c00

// Errata 0x2 and 0x8 limits.
#define GFAR_CSUM_MAX_FRAME 2500
#define GFAR_FCB_ALIGN_LIMIT 24

// Descriptors as the DMA engine sees them: status and length are read and
// written as one big-endian word.
struct txbd8 {
	__be32 lstatus;
	__be32 bufPtr;
};
struct rxbd8 {
	__be32 lstatus;
	__be32 bufPtr;
};
static_assert(sizeof(struct txbd8) == 8 && sizeof(struct rxbd8) == 8);

struct txfcb {
	u8 flags;
	u8 ptp;
	u8 l4os;
	u8 l3os;
	__be16 phcs;
	__be16 vlctl;
};
struct rxfcb {
	__be16 flags;
	u8 rq;
	u8 pro;
	u16 reserved;
	__be16 vlctl;
};
static_assert(sizeof(struct txfcb) == 8 && sizeof(struct rxfcb) == 8);

struct gfar_irqinfo {
	unsigned int irq;
	char name[24];
};

enum gfar_irqinfo_id { GFAR_TX = 0, GFAR_RX = 1, GFAR_ER = 2, GFAR_NUM_IRQS = 3 };

struct gfar_private;

struct gfar_priv_grp {
	struct napi_struct napi_rx;
	struct napi_struct napi_tx;
	u32 *regs;
	struct gfar_priv_tx_q *tx_queue;
	struct gfar_priv_rx_q *rx_queue;
	unsigned int tstat;
	unsigned int rstat;
	struct gfar_private *priv;
	unsigned long num_tx_queues;
	unsigned long tx_bit_map;
	unsigned long num_rx_queues;
	unsigned long rx_bit_map;
	struct gfar_irqinfo *irqinfo[GFAR_NUM_IRQS];
};

struct gfar_priv_tx_q {
	struct txbd8 *tx_bd_base;
	struct txbd8 *cur_tx;
	unsigned int num_txbdfree;
	u16 skb_curtx;
	u16 tx_ring_size;
	u64 tx_packets;
	u64 tx_bytes;
	struct net_device *dev;
	struct sk_buff **tx_skbuff;
	struct txbd8 *dirty_tx;
	u16 skb_dirtytx;
	u16 qindex;
	struct gfar_priv_grp *grp;
	bool txcoalescing;
	u32 txic;
	dma_addr_t tx_bd_dma_base;
};

struct gfar_rx_buff {
	dma_addr_t dma;
	struct page *page;
	unsigned int page_offset;
};

struct gfar_priv_rx_q {
	struct gfar_rx_buff *rx_buff;
	struct rxbd8 *rx_bd_base;
	struct net_device *ndev;
	struct device *dev;
	u16 rx_ring_size;
	u16 qindex;
	struct gfar_priv_grp *grp;
	u16 next_to_clean;
	u16 next_to_use;
	u16 next_to_alloc;
	struct sk_buff *skb;
	u64 rx_packets;
	u64 rx_bytes;
	u64 rx_dropped;
	u32 *rfbptr;
	u8 rxcoalescing;
	u32 rxic;
	dma_addr_t rx_bd_dma_base;
};

// The driver's own counters, in their reporting order.
struct gfar_extra_stats {
	atomic64_t rx_alloc_err;
	atomic64_t rx_large;
	atomic64_t rx_short;
	atomic64_t rx_nonoctet;
	atomic64_t rx_crcerr;
	atomic64_t rx_overrun;
	atomic64_t rx_bsy;
	atomic64_t rx_babr;
	atomic64_t rx_trunc;
	atomic64_t eberr;
	atomic64_t tx_babt;
	atomic64_t tx_underrun;
	atomic64_t tx_timeout;
};
#define GFAR_EXTRA_STATS_LEN 13
static_assert(sizeof(struct gfar_extra_stats) == GFAR_EXTRA_STATS_LEN * sizeof(atomic64_t));

struct gfar_rmon_overflow {
	u64 rdrp;
	u32 imask;
};

#define MAX_FILER_IDX 0xff
#define FILER_TABLE_SIZE 256

struct gfar_filer_entry {
	u32 ctrl;
	u32 prop;
};

struct filer_table {
	u32 index;
	struct gfar_filer_entry fe[MAX_FILER_IDX * 2 + 20];
};

// Filer control word fields.
#define RQFCR_HASHTBL_0 0x00020000
#define RQFCR_HASH 0x00010000
#define RQFCR_QUEUE 0x0000fc00
#define RQFCR_CLE 0x00000200
#define RQFCR_RJE 0x00000100
#define RQFCR_AND 0x00000080
#define RQFCR_CMP_EXACT 0x00000000
#define RQFCR_CMP_MATCH 0x00000020
#define RQFCR_CMP_NOMATCH 0x00000060
#define RQFCR_PID_MASK 0x00000000
#define RQFCR_PID_PARSE 0x00000001
#define RQFCR_PID_ARB 0x00000002
#define RQFCR_PID_DAH 0x00000003
#define RQFCR_PID_DAL 0x00000004
#define RQFCR_PID_SAH 0x00000005
#define RQFCR_PID_SAL 0x00000006
#define RQFCR_PID_ETY 0x00000007
#define RQFCR_PID_VID 0x00000008
#define RQFCR_PID_PRI 0x00000009
#define RQFCR_PID_TOS 0x0000000a
#define RQFCR_PID_L4P 0x0000000b
#define RQFCR_PID_DIA 0x0000000c
#define RQFCR_PID_SIA 0x0000000d
#define RQFCR_PID_DPT 0x0000000e
#define RQFCR_PID_SPT 0x0000000f
// Parser flags.
#define RQFPR_EBC 0x00008000
#define RQFPR_VLN 0x00004000
#define RQFPR_CFI 0x00002000
#define RQFPR_IPV4 0x00000200
#define RQFPR_IPV6 0x00000100
#define RQFPR_TCP 0x00000020
#define RQFPR_UDP 0x00000010
#define FPR_FILER_MASK 0xffffffff

// A user's flow rule, its masks kept inverted, in the location-ordered list.
struct gfar_flow_rule {
	struct list_head list;
	struct ethtool_rx_flow_spec fs;
};
// The most filer entries one rule converts to.
#define GFAR_RULE_MAX_ENTRIES 18

// Coalescing limits of the frame and time fields.
#define GFAR_MAX_COAL_USECS 0xffff
#define GFAR_MAX_COAL_FRAMES 0xff

#define GFAR_WOL_MAGIC 0x1
#define GFAR_WOL_FILER_UCAST 0x2

struct gfar_private {
	struct device *dev;
	struct net_device *ndev;
	struct platform_device *ofdev;
	unsigned int errata;
	u32 device_flags;
	u16 uses_rxfcb;
	u16 padding;
	u32 hwts_rx_en;
	u32 hwts_tx_en;
	struct gfar_priv_tx_q *tx_queue[MAX_TX_QS];
	struct gfar_priv_rx_q *rx_queue[MAX_RX_QS];
	struct gfar_priv_grp gfargrp[MAXGROUPS];
	unsigned long state;
	unsigned short mode;
	unsigned int num_tx_queues;
	unsigned int num_rx_queues;
	unsigned int num_grps;
	int tx_actual_en;
	struct gfar_extra_stats extra_stats;
	struct gfar_rmon_overflow rmon_overflow;
	struct work_struct reset_task;
	int oldlink;
	int oldspeed;
	int oldduplex;
	u32 msg_enable;
	phy_interface_t interface;
	struct device_node *phy_node;
	struct device_node *tbi_node;
	u32 rx_stash_size;
	u32 rx_stash_index;
	u32 cur_filer_idx;
	struct list_head rx_list_head;
	unsigned int rx_list_count;
	struct mutex rx_queue_access;
	u32 *hash_regs[16];
	int hash_width;
	u32 wol_supported;
	u32 ftp_rqfpr[FILER_TABLE_SIZE];
	u32 ftp_rqfcr[FILER_TABLE_SIZE];
	u8 extended_hash : 1;
	u8 bd_stash_en : 1;
	u8 rx_filer_enable : 1;
	u8 prio_sched_en : 1;
	u8 pause_aneg_en : 1;
	u8 tx_pause_en : 1;
	u8 rx_pause_en : 1;
	unsigned int total_tx_ring_size;
	unsigned int total_rx_ring_size;
	u32 rqueue;
	u32 tqueue;
};

// Every write is preceded by a full barrier; reads are ordered.
static inline u32 gfar_read(const u32 *regs, unsigned int offset)
{
	return in_be32((const volatile u32 *)((const u8 *)regs + offset));
}
static inline void gfar_write(u32 *regs, unsigned int offset, u32 value)
{
	mb();
	out_be32((volatile u32 *)((u8 *)regs + offset), value);
}
static inline void gfar_write_ptr(u32 *reg, u32 value)
{
	mb();
	out_be32((volatile u32 *)reg, value);
}

// Free descriptors of a receive ring: one always stays unused.
static inline int gfar_rxbd_unused(const struct gfar_priv_rx_q *rxq)
{
	if (rxq->next_to_clean > rxq->next_to_use)
		return rxq->next_to_clean - rxq->next_to_use - 1;
	return rxq->rx_ring_size + rxq->next_to_clean - rxq->next_to_use - 1;
}

// gianfar.cpp
int gfar_probe(struct platform_device *ofdev);
void gfar_remove(struct platform_device *ofdev);
int gfar_enet_open(struct net_device *dev);
int gfar_close(struct net_device *dev);
int startup_gfar(struct net_device *dev);
void stop_gfar(struct net_device *dev);
void reset_gfar(struct net_device *dev);
void gfar_halt(struct gfar_private *priv);
void gfar_mac_reset(struct gfar_private *priv);
int gfar_change_mtu(struct net_device *dev, int new_mtu);
void gfar_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats);
irqreturn_t gfar_receive(int irq, void *grp_id);
irqreturn_t gfar_transmit(int irq, void *grp_id);
irqreturn_t gfar_error(int irq, void *grp_id);
irqreturn_t gfar_interrupt(int irq, void *grp_id);
void gfar_adjust_link(struct net_device *dev);
void gfar_set_multi(struct net_device *dev);
void gfar_set_mac_for_addr(struct net_device *dev, int num, const u8 *addr);
void gfar_mac_rx_config(struct gfar_private *priv);
void gfar_mac_tx_config(struct gfar_private *priv);
void gfar_configure_coalescing(struct gfar_private *priv, unsigned long tx_mask, unsigned long rx_mask);
void gfar_init_filer_table(struct gfar_private *priv);
void gfar_write_filer(struct gfar_private *priv, unsigned int far, unsigned int fcr, unsigned int fpr);
unsigned int gfar_usecs2ticks(struct gfar_private *priv, unsigned int usecs);
unsigned int gfar_ticks2usecs(struct gfar_private *priv, unsigned int ticks);
u32 gfar_hash_of(const u8 *addr);
unsigned int gfar_errata_for(u32 pvr, u32 svr);
int gfar_driver_init(void);
void gfar_take_resetting(struct gfar_private *priv);
void gfar_release_resetting(struct gfar_private *priv);

// gianfar_ethtool.cpp
extern const struct ethtool_ops gfar_ethtool_ops;
int gfar_set_features(struct net_device *dev, netdev_features_t features);
void gfar_invert_masks(struct ethtool_rx_flow_spec *flow);
int gfar_convert_to_filer(const struct ethtool_rx_flow_spec *rule, struct filer_table *tab);
int gfar_filer_from_rules(struct net_device *dev, struct list_head *rules, struct filer_table *tab);
int gfar_rule_insert(struct net_device *dev, struct list_head *rules, struct gfar_flow_rule *rule);
void gfar_free_rules(struct gfar_private *priv);

// gianfar_rx.cpp
int gfar_poll_rx_sq(struct napi_struct *napi, int budget);
void gfar_alloc_rx_buffs(struct gfar_priv_rx_q *rx_queue, int alloc_cnt);
void gfar_rx_alloc_err(struct gfar_priv_rx_q *rx_queue);
int gfar_clean_rx_ring(struct gfar_priv_rx_q *rx_queue, int rx_work_limit);
void gfar_write_rfbptr(struct gfar_priv_rx_q *rx_queue);

// gianfar_tx.cpp
netdev_tx_t gfar_start_xmit(struct sk_buff *skb, struct net_device *dev);
int gfar_poll_tx_sq(struct napi_struct *napi, int budget);
