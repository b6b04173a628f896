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
	struct device_node *phy_node;
	struct device_node *tbi_node;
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
int ucc_geth_probe(struct platform_device *ofdev);
void ucc_geth_remove(struct platform_device *ofdev);
int ucc_geth_init(void);

// ucc_geth_ethtool.cpp
void uec_set_ethtool_ops(struct net_device *netdev);
