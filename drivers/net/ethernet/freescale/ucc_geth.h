// The QUICC Engine's gigabit Ethernet MAC on a UCC fast channel: its
// configuration record, private record, the Ethernet register window and
// the checks and parameters the channel's start-up works from.
#pragma once

#include <zelvo/types.h>
#include <zelvo/io.h>
#include <zelvo/netdevice.h>
#include <zelvo/phy.h>
#include <zelvo/platform_device.h>
#include <zelvo/spinlock.h>
#include <zelvo/interrupt.h>
#include <zelvo/workqueue.h>
#include <soc/fsl/qe/ucc_fast.h>

#define DRV_DESC "QE UCC Gigabit Ethernet Controller"
#define UCC_GETH_DRV_NAME "ucc_geth"

// The Ethernet window (from the UCC's register base; 32-bit big-endian
// unless said otherwise).
#define UGETH_REGS_SIZE 512
#define UGETH_UPSMR 0x004
#define UGETH_MACCFG1 0x100
#define UGETH_MACCFG2 0x104
#define UGETH_IPGIFG 0x108
#define UGETH_HAFDUP 0x10c
#define UGETH_MACSTNADDR1 0x140
#define UGETH_MACSTNADDR2 0x144
#define UGETH_UEMPR 0x150
#define UGETH_SCAR 0x158	// 16 bits
#define UGETH_HW_COUNTERS 0x180
#define UGETH_HW_COUNTER_COUNT 18

#define MACCFG1_FLOW_RX 0x00000020
#define MACCFG1_FLOW_TX 0x00000010
#define MACCFG1_ENABLE_RX 0x00000004
#define MACCFG1_ENABLE_TX 0x00000001
#define MACCFG2_INIT 0x00000020
#define MACCFG2_INTERFACE_MASK 0x00000300
#define MACCFG2_INTERFACE_NIBBLE 0x00000100
#define MACCFG2_INTERFACE_BYTE 0x00000200
#define MACCFG2_FDX 0x00000001
#define MACCFG2_PREL_SHIFT 12
#define UCCE_GETH_UPSMR_INIT 0x00002000
#define UPSMR_AUTOMATIC_FLOW_CONTROL 0x00000800
#define UPSMR_HW_STATISTICS 0x02000000
#define UPSMR_PRO 0x00400000
#define UPSMR_R10M 0x00040000
#define UPSMR_RPM 0x00080000
#define UPSMR_TBIM 0x00010000
#define UPSMR_RMM 0x00001000
#define UPSMR_SGMM 0x00000020
#define UEMPR_EXTENSION_SHIFT 16
#define SCAR_INIT 0x4000
#define MACCFG2_PAD_AND_CRC 0x00000004

// UCC events (event and mask registers of the fast channel).
#define UCCE_TXB0 0x00000001		// a transmit descriptor asked for an event
#define UCCE_RXF0 0x00010000		// a received frame asked for one
#define UCCE_TXE 0x01000000		// transmit error
#define UCCE_BSY 0x08000000		// a frame found no empty descriptor
#define UCCE_GRA 0x20000000		// graceful stop of transmit done
#define UCCE_NAPI_EVENTS 0x09ff00ff
#define UCCE_OTHER_EVENTS 0x7f000000

// Buffer descriptors: status and length, then the buffer's bus address.
struct qe_bd {
	__be32 status;
	__be32 buf;
};
#define BD_READY_EMPTY 0x80000000
#define BD_WRAP 0x20000000
#define BD_INTERRUPT 0x10000000
#define BD_LAST 0x08000000
#define RXBD_FIRST 0x04000000
#define RXBD_ERRORS 0x003f0000
#define BD_LENGTH_MASK 0x0000ffff
#define UCC_GETH_BD_RING_ALIGN 32
#define UCC_GETH_RX_DATA_BUF_ALIGNMENT 64

// Engine commands of the Ethernet protocol.
#define QE_GRACEFUL_STOP_TX 5
#define QE_RESTART_TX 6
#define QE_SET_GROUP_ADDRESS 8
#define QE_GRACEFUL_STOP_RX 0x1a
#define QE_RESTART_RX 0x1b
#define UGETH_STOP_TRIES 10
#define UGETH_STOP_POLL_MS 10
#define UCC_GETH_ENET_MAX_UCC 7

#define UGETH_NAPI_WEIGHT 64

// The statistics modes.
#define UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE 0x00000001
#define UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX 0x00000004
#define UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX 0x00000008

// Thread-count codes and their counts.
enum ucc_geth_num_of_threads {
	UCC_GETH_NUM_OF_THREADS_4 = 0,
	UCC_GETH_NUM_OF_THREADS_1 = 1,
	UCC_GETH_NUM_OF_THREADS_2 = 2,
	UCC_GETH_NUM_OF_THREADS_6 = 3,
	UCC_GETH_NUM_OF_THREADS_8 = 4,
};

#define UCC_GETH_RX_BD_RING_SIZE_MIN 8
#define UCC_GETH_RX_BD_RING_SIZE_ALIGNMENT 4
#define UCC_GETH_TX_BD_RING_SIZE_MIN 2
#define UCC_GETH_BD_RING_SIZE_MAX 65535
#define UCC_GETH_MRBLR_ALIGNMENT 128
#define UCC_GETH_MAX_QUEUES 8
#define UCC_GETH_VLAN_PRIORITY_MAX 8
#define UCC_GETH_IP_PRIORITY_MAX 64
#define UCC_GETH_PREAMBLE_MIN 3
#define UCC_GETH_PREAMBLE_MAX 7
#define UCC_GETH_HALF_DUPLEX_LIMIT 16
#define UCC_GETH_COLLISION_WINDOW_LIMIT 64
#define UCC_GETH_IPGIFG_HIGH_BIT 0x80
#define UCC_GETH_UCC_MAX 8
#define UCC_GETH_CLOCK_MAX 40

// The configuration of one port: the channel's own, then the MAC's.
struct ucc_geth_info {
	struct ucc_fast_info uf_info;
	u8 num_queues_tx;
	u8 num_queues_rx;
	u16 type_or_len;
	bool rx_flow_control;
	bool tx_flow_control;
	bool auto_flow_control;
	bool extended_parsing;
	bool extended_filtering;
	u32 extended_filtering_chain;
	u8 largest_external_lookup_key_size;	// 0, 63 or 95
	bool cam_mode;
	u32 cam_ptr;
	u8 max_group_hash_addrs;
	u8 max_ind_hash_addrs;
	u8 num_station_addrs;
	u8 preamble_length;
	u16 max_frame_length;
	u16 min_frame_length;
	u16 max_d1_length;
	u16 max_d2_length;
	u16 vlan_type;
	u16 vlan_tci;
	u16 pause_period;
	u16 extension_field;
	// Inter-frame gaps: two non-back-to-back parts, the enforced minimum, back to back.
	u8 non_b2b_ipg1;
	u8 non_b2b_ipg2;
	u8 min_ifg;
	u8 b2b_ipg;
	// Half duplex: alternate back-off truncation, the four flags, retries, window.
	u8 alt_beb_truncation;
	bool alt_beb;
	bool back_pressure_no_backoff;
	bool no_backoff;
	bool excess_defer;
	u8 max_retransmission;
	u8 collision_window;
	u8 interrupt_coalescing_max[UCC_GETH_MAX_QUEUES];
	u8 vlan_priority[UCC_GETH_VLAN_PRIORITY_MAX];
	u8 ip_priority[UCC_GETH_IP_PRIORITY_MAX];
	u16 bd_ring_len_tx[UCC_GETH_MAX_QUEUES];
	u16 bd_ring_len_rx[UCC_GETH_MAX_QUEUES];
	u32 statistics_mode;
	bool pad_and_crc;
	enum ucc_geth_num_of_threads num_threads_tx;
	enum ucc_geth_num_of_threads num_threads_rx;
	u8 risc_tx;
	u8 risc_rx;
	// Receive every frame from the start.
	bool promiscuous;
	struct device_node *phy_node;
	struct device_node *tbi_node;
};

// Parameter RAM in multi-user RAM, big-endian, read by the engine's RISC
// processors. Only the fields the driver writes are named.
struct ucc_geth_tx_global_pram {
	__be16 temoder;
	u8 res0[0x36];
	__be32 sqptr;		// the send-queue descriptor
	u8 res1[4];
	__be32 tx_fw_stats_ptr;
	__be32 tstate;
	u8 iphoffset[8];
	__be32 vtagtable[8];
	__be32 tqptr;		// the transmit thread data
};
static_assert(__builtin_offsetof(struct ucc_geth_tx_global_pram, sqptr) == 0x38);
static_assert(__builtin_offsetof(struct ucc_geth_tx_global_pram, tx_fw_stats_ptr) == 0x40);
static_assert(__builtin_offsetof(struct ucc_geth_tx_global_pram, tstate) == 0x44);
static_assert(__builtin_offsetof(struct ucc_geth_tx_global_pram, iphoffset) == 0x48);
static_assert(__builtin_offsetof(struct ucc_geth_tx_global_pram, vtagtable) == 0x50);
static_assert(__builtin_offsetof(struct ucc_geth_tx_global_pram, tqptr) == 0x70);

struct ucc_geth_addr_match {
	__be16 h, m, l;
};

struct ucc_geth_rx_global_pram {
	__be32 remoder;
	__be32 rqptr;		// the receive thread data
	// Receive side of a graceful stop: the engine sets bit 0x1 once stopped.
	u8 rx_stop_ack;
	u8 res0b[0x17];
	__be16 typeorlen;
	u8 res1[2];
	__be32 rx_fw_stats_ptr;
	u8 res2[8];
	__be32 intcoalescingptr;
	u8 res3[2];
	u8 rstate;
	u8 res4[0xf];
	__be16 mrblr;
	__be32 rbdqptr;
	__be16 mflr;
	__be16 minflr;
	__be16 maxd1;
	__be16 maxd2;
	__be32 ecamptr;
	__be32 l2qt;
	__be32 l3qt[8];
	__be16 vlantype;
	__be16 vlantci;
	__be32 iaddr_h;
	__be32 iaddr_l;
	__be32 gaddr_h;
	__be32 gaddr_l;
	u8 res5[2];
	__be16 taddr_h;
	__be16 taddr_m;
	__be16 taddr_l;
	u8 res6[2];
	struct ucc_geth_addr_match match[4];
};
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, rqptr) == 0x04);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, rx_stop_ack) == 0x08);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, typeorlen) == 0x20);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, rx_fw_stats_ptr) == 0x24);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, intcoalescingptr) == 0x30);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, rstate) == 0x36);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, mrblr) == 0x46);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, rbdqptr) == 0x48);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, mflr) == 0x4c);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, maxd2) == 0x52);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, ecamptr) == 0x54);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, l2qt) == 0x58);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, l3qt) == 0x5c);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, vlantype) == 0x7c);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, iaddr_h) == 0x80);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, gaddr_h) == 0x88);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, taddr_h) == 0x92);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, taddr_l) == 0x96);
static_assert(__builtin_offsetof(struct ucc_geth_rx_global_pram, match) == 0x9a);
static_assert(sizeof(struct ucc_geth_rx_global_pram) <= 256);

struct ucc_geth_send_queue_desc {
	__be32 bd_ring_base;
	u8 res0[8];
	__be32 last_bd_completed_address;
};
static_assert(__builtin_offsetof(struct ucc_geth_send_queue_desc, last_bd_completed_address) == 0x0c);

struct ucc_geth_rx_irq_coalescing_entry {
	__be32 max_value;
	__be32 counter;
};

struct ucc_geth_rx_bd_queue_entry {
	u8 res0[8];
	__be32 bd_ring_base;
};
static_assert(__builtin_offsetof(struct ucc_geth_rx_bd_queue_entry, bd_ring_base) == 0x08);

#define UCC_GETH_RX_THREAD_ENTRIES 9
#define UCC_GETH_TX_THREAD_ENTRIES 8
struct ucc_geth_init_pram {
	u8 resinit1;
	u8 resinit2;
	u8 resinit3;
	u8 resinit4;
	__be16 resinit5;
	u8 res0;
	u8 largestexternallookupkeysize;
	__be32 rgftgfrxglobal;
	__be32 rxthread[UCC_GETH_RX_THREAD_ENTRIES];
	u8 res1[8];
	__be32 txglobal;
	__be32 txthread[UCC_GETH_TX_THREAD_ENTRIES];
	u8 res2;
} __attribute__((packed));
static_assert(sizeof(struct ucc_geth_init_pram) == 93);
static_assert(__builtin_offsetof(struct ucc_geth_init_pram, largestexternallookupkeysize) == 0x07);
static_assert(__builtin_offsetof(struct ucc_geth_init_pram, rgftgfrxglobal) == 0x08);
static_assert(__builtin_offsetof(struct ucc_geth_init_pram, rxthread) == 0x0c);
static_assert(__builtin_offsetof(struct ucc_geth_init_pram, txglobal) == 0x38);
static_assert(__builtin_offsetof(struct ucc_geth_init_pram, txthread) == 0x3c);

#define UCC_GETH_TEMODER_INIT 0xc000
#define UCC_GETH_TEMODER_TX_FW_STATS 0x0100
#define UCC_GETH_REMODER_EXTENDED_FILTERING 0x80000000
#define UCC_GETH_REMODER_RX_FW_STATS 0x00001000
#define UCC_GETH_TSTATE 0x30000000
#define UCC_GETH_RSTATE 0x30
#define UCC_GETH_INIT_RES1 0x06
#define UCC_GETH_INIT_RES2 0x30
#define UCC_GETH_INIT_RES3 0xff
#define UCC_GETH_INIT_RES5 0x0400
#define UCC_GETH_INIT_RX_THREADS_SHIFT 28
#define UCC_GETH_INIT_TX_THREADS_SHIFT 24
#define UCC_GETH_INIT_SNUM_SHIFT 24
#define UCC_GETH_RISC_ALL 15
#define QE_INIT_TX_RX 0x00000000
#define QE_CR_PROTOCOL_ETHERNET 12

// Block sizes and alignments in multi-user RAM.
#define UCC_GETH_TX_GLOBAL_PRAM_SIZE 192
#define UCC_GETH_TX_GLOBAL_PRAM_ALIGN 128
#define UCC_GETH_TX_THREAD_DATA_SIZE 104
#define UCC_GETH_TX_THREAD_DATA_SINGLE_EXTRA 32
#define UCC_GETH_THREAD_DATA_ALIGN 256
#define UCC_GETH_SEND_QUEUE_DESC_SIZE 64
#define UCC_GETH_SEND_QUEUE_DESC_ALIGN 32
#define UCC_GETH_TX_FW_STATS_SIZE 48
#define UCC_GETH_RX_FW_STATS_SIZE 92
#define UCC_GETH_FW_STATS_ALIGN 4
#define UCC_GETH_RX_GLOBAL_PRAM_SIZE 256
#define UCC_GETH_RX_GLOBAL_PRAM_ALIGN 256
#define UCC_GETH_RX_THREAD_DATA_SIZE 40
#define UCC_GETH_RX_IRQ_COALESCING_SIZE 12
#define UCC_GETH_RX_IRQ_COALESCING_ALIGN 64
#define UCC_GETH_RX_BD_QUEUES_SIZE 48
#define UCC_GETH_RX_BD_QUEUES_ALIGN 8
#define UCC_GETH_EXF_GLOBAL_PRAM_SIZE 16
#define UCC_GETH_EXF_GLOBAL_PRAM_ALIGN 8
#define UCC_GETH_INIT_PRAM_ALIGN 4
#define UCC_GETH_RX_THREAD_AREA 128
#define UCC_GETH_RX_THREAD_AREA_EXF 192
#define UCC_GETH_RX_THREAD_AREA_KEY63 256
#define UCC_GETH_RX_THREAD_AREA_KEY95 288
#define UCC_GETH_TX_THREAD_AREA 64
#define UCC_GETH_THREAD_AREA_ALIGN 128

// The multi-user RAM blocks of a started port, in their allocation order.
enum ugeth_muram_block {
	UGETH_TX_GLBL_PRAM,
	UGETH_THREAD_DATA_TX,
	UGETH_SEND_Q_MEM_REG,
	UGETH_TX_FW_STATISTICS_PRAM,
	UGETH_RX_GLBL_PRAM,
	UGETH_THREAD_DATA_RX,
	UGETH_RX_FW_STATISTICS_PRAM,
	UGETH_RX_IRQ_COALESCING_TBL,
	UGETH_RX_BD_QS_TBL,
	UGETH_EXF_GLBL_PARAM,
	UGETH_INIT_ENET_PRAM,
	UGETH_MURAM_BLOCKS,
};

struct ucc_geth_private {
	struct ucc_geth_info *ug_info;
	struct ucc_fast_private *uccf;
	struct device *dev;
	struct net_device *ndev;
	struct napi_struct napi;
	u8 *ug_regs;
	// Firmware statistics blocks in multi-user RAM, while allocated.
	u8 *tx_fw_statistics;
	u8 *rx_fw_statistics;
	u32 msg_enable;
	// Multi-user RAM offsets of the blocks, negative while not allocated.
	s32 muram[UGETH_MURAM_BLOCKS];
	// The initialisation entries as sent, in CPU order, to free their
	// thread areas and serial numbers again.
	u32 init_rx_entries[UCC_GETH_RX_THREAD_ENTRIES];
	u32 init_tx_entries[UCC_GETH_TX_THREAD_ENTRIES];
	unsigned int num_threads_rx;
	unsigned int num_threads_tx;
	// The rings in system memory: base, fill and confirm positions.
	struct qe_bd *tx_bd_ring;
	dma_addr_t tx_bd_dma;
	size_t tx_bd_size;
	struct qe_bd *cur_tx;
	struct qe_bd *conf_tx;
	struct qe_bd *rx_bd_ring;
	dma_addr_t rx_bd_dma;
	size_t rx_bd_size;
	struct qe_bd *cur_rx;
	struct sk_buff **tx_skbuff;
	unsigned int skb_curtx;
	unsigned int skb_dirtytx;
	struct sk_buff **rx_skbuff;
	unsigned int skb_currx;
	struct work_struct timeout_work;
	bool irq_requested;
	struct phy_device *phydev;
	phy_interface_t phy_interface;
	int max_speed;
	int oldlink;
	int oldspeed;
	int oldduplex;
	struct device_node *node;
	spinlock_t lock;
};

#define UCC_GETH_TX_FW_STATS_COUNT 12
#define UCC_GETH_RX_FW_STATS_COUNT 24

// The message classes msg_enable holds.
#define UGETH_MSG_DRV 0x1
#define UGETH_MSG_PROBE 0x2
#define UGETH_MSG_LINK 0x4
#define UGETH_MSG_IFUP 0x20
#define UGETH_MSG_RX_ERR 0x40
#define UGETH_MSG_DEFAULT 0x3f

extern const struct ucc_geth_info ugeth_primary_info;

static inline u32 ugeth_read(const struct ucc_geth_private *ugeth, unsigned int off)
{
	return in_be32((const volatile u32 *)(ugeth->ug_regs + off));
}
static inline void ugeth_write(struct ucc_geth_private *ugeth, unsigned int off, u32 v)
{
	mb();
	out_be32((volatile u32 *)(ugeth->ug_regs + off), v);
}

// ucc_geth.cpp
u32 ugeth_msg_enable(int debug);
int ucc_geth_check_config(const struct ucc_geth_info *ug_info);
int ugeth_ipgifg_word(const struct ucc_geth_info *ug_info, u32 *word);
int ugeth_half_duplex_word(const struct ucc_geth_info *ug_info, u32 *word);
int ugeth_preamble_bits(const struct ucc_geth_info *ug_info, u32 *bits);
unsigned int ugeth_thread_count(enum ucc_geth_num_of_threads code);
int ucc_geth_startup(struct ucc_geth_private *ugeth);
void ucc_geth_memclean(struct ucc_geth_private *ugeth);
int ugeth_disable(struct ucc_geth_private *ugeth, enum comm_dir mode);
int ugeth_enable(struct ucc_geth_private *ugeth, enum comm_dir mode);
void ucc_geth_adjust_link(struct net_device *dev);
int ucc_geth_poll(struct napi_struct *napi, int budget);
irqreturn_t ucc_geth_irq_handler(int irq, void *info);
int ucc_geth_probe(struct platform_device *ofdev);
void ucc_geth_remove(struct platform_device *ofdev);
int ucc_geth_init(void);

// ucc_geth_ethtool.cpp
void uec_set_ethtool_ops(struct net_device *netdev);
