/*
 * The classifier of precision-time packets (net/core/ptp_classifier.cpp):
 * whether a frame is an event message, of which version and carried how,
 * and where its header lies.
 */
#pragma once

#include <zelvo/types.h>

struct sk_buff;

#define PTP_CLASS_NONE 0x00
#define PTP_CLASS_V1 0x01
#define PTP_CLASS_V2 0x02
#define PTP_CLASS_VMASK 0x0f
#define PTP_CLASS_IPV4 0x10
#define PTP_CLASS_IPV6 0x20
#define PTP_CLASS_L2 0x40
#define PTP_CLASS_PMASK 0x70
#define PTP_CLASS_VLAN 0x80

#define PTP_EV_PORT 319
#define PTP_HEADER_LEN 34
#define PTP_MSGTYPE_SYNC 0x0

/* The first 34 bytes of every message. */
struct ptp_header {
	u8 tsmt; /* transport specific, message type */
	u8 ver;
	__be16 message_length;
	u8 domain_number;
	u8 reserved1;
	u8 flag_field[2];
	__be64 correction;
	__be32 reserved2;
	u8 source_port_identity[10];
	__be16 sequence_id;
	u8 control;
	u8 log_message_interval;
} __packed;
static_assert(sizeof(struct ptp_header) == PTP_HEADER_LEN);

/* Builds the classifier at start-up. */
void ptp_classifier_init(void);
/* The class of the frame at skb->data (an Ethernet header): 0 when it is no event message. */
unsigned int ptp_classify_raw(const struct sk_buff *skb);
/* The PTP header of a frame of that class, from its MAC header; null when it does not fit. */
struct ptp_header *ptp_parse_header(struct sk_buff *skb, unsigned int type);
/* Whether the frame is a Sync message. */
bool ptp_msg_is_sync(struct sk_buff *skb, unsigned int type);
