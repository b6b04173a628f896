/*
 * IEEE 802.2 logical link control (net/llc/): service access points that
 * receive the length-framed Ethernet frames addressed to them, UI frames
 * sent with an 802.3 length header, and the client layers on top of it:
 * plain 802.2 clients, SNAP clients sharing SAP 0xAA (net/802/snap.cpp)
 * and the bridge-protocol demultiplexer on SAP 0x42 (net/802/stp.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/rcupdate.h>
#include <zelvo/refcount.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>

#define LLC_SAP_STATE_ACTIVE 2
#define LLC_SK_LADDR_HASH_ENTRIES 64
#define LLC_SK_DEV_HASH_ENTRIES 64

/* Control bytes: U-format commands, masked with 0xEC. */
#define LLC_PDU_TYPE_U 3
#define LLC_1_PDU_CMD_UI 0x00
#define LLC_1_PDU_CMD_XID 0xAC
#define LLC_1_PDU_CMD_TEST 0xE0
#define LLC_2_PDU_CMD_SABME 0x6C
#define LLC_2_PDU_CMD_DISC 0x40
#define LLC_2_PDU_RSP_UA 0x60
#define LLC_2_PDU_RSP_DM 0x0C
#define LLC_2_PDU_RSP_FRMR 0x84
#define LLC_U_CMD_MASK 0xEC
#define LLC_PDU_LEN_U 3
#define LLC_PDU_LEN_IS 4

#define LLC_SAP_SNAP 0xAA
#define LLC_SAP_BSPAN 0x42

typedef int (*llc_rcv_func_t)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			      struct net_device *orig_dev);

struct llc_addr {
	u8 lsap;
	u8 mac[6];
};

struct llc_sap {
	u8 state;
	u8 p_bit;
	u8 f_bit;
	refcount_t refcnt;
	llc_rcv_func_t rcv_func;
	struct llc_addr laddr;
	struct list_head node;
	int sk_count;
	struct hlist_head sk_laddr_hash[LLC_SK_LADDR_HASH_ENTRIES];
	struct hlist_head sk_dev_hash[LLC_SK_DEV_HASH_ENTRIES];
	struct callback_head rcu;
};

/* The open SAPs: changed under a lock with softirqs off, read under RCU. */
extern struct list_head llc_sap_list;

struct llc_sap *llc_sap_open(u8 lsap, llc_rcv_func_t rcv);
struct llc_sap *llc_sap_find(u8 sap_value);
void llc_sap_close(struct llc_sap *sap);
static inline void llc_sap_hold(struct llc_sap *sap) { refcount_inc(&sap->refcnt); }
static inline void llc_sap_put(struct llc_sap *sap)
{
	if (refcount_dec_and_test(&sap->refcnt))
		llc_sap_close(sap);
}

/* Type 1 (connectionless) and type 2 (connection) handlers, and the station's (DSAP 0). */
void llc_add_pack(int type, void (*handler)(struct llc_sap *sap, struct sk_buff *skb));
void llc_remove_pack(int type);
void llc_set_station_handler(void (*handler)(struct sk_buff *skb));

int llc_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int llc_mac_hdr_init(struct sk_buff *skb, const unsigned char *sa, const unsigned char *da);
int llc_build_and_send_ui_pkt(struct llc_sap *sap, struct sk_buff *skb, const unsigned char *dmac,
			      unsigned char dsap);
extern struct packet_type llc_packet_type;

/* A registered 802.2 or SNAP client. */
struct datalink_client {
	unsigned char type[8];
	struct llc_sap *sap;
	unsigned short header_length;
	llc_rcv_func_t rcvfunc;
	int (*request)(struct datalink_client *dl, struct sk_buff *skb, const unsigned char *dest);
	struct list_head node;
};

struct datalink_client *register_8022_client(unsigned char type, llc_rcv_func_t rcv);
void unregister_8022_client(struct datalink_client *proto);
struct datalink_client *register_snap_client(const unsigned char *desc, llc_rcv_func_t rcv);
void unregister_snap_client(struct datalink_client *proto);
int snap_receive(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
/* Start-up (device level): opens SAP 0xAA for the SNAP clients; -16 when it cannot. */
int snap_init(void);

/* A bridge-protocol application: the spanning tree (all-zero group address) or a GARP application. */
struct stp_proto {
	unsigned char group_address[6];
	void (*rcv)(const struct stp_proto *proto, struct sk_buff *skb, struct net_device *dev);
	void *data;
};

int stp_proto_register(const struct stp_proto *proto);
void stp_proto_unregister(const struct stp_proto *proto);
int stp_receive(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
