/*
 * Netlink from user programs: the wire records (message header, attribute
 * header, socket address; host byte order, 4-byte alignment) and a small
 * helper that builds a request with nested attributes in a caller's
 * buffer, sends it and walks the reply to its end or its error message
 * (lib/netlink.c builds and walks, lib/netlink_io.c sends and receives).
 */
#pragma once

#include <ulib/socket.h>

/* Message types and flags, attribute flags and alignment: the kernel's own. */
#include "../../../include/uapi/netlink_numbers.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NETLINK_ROUTE 0
#define NETLINK_GENERIC 16

struct nlmsghdr {
	uint32_t nlmsg_len;
	uint16_t nlmsg_type;
	uint16_t nlmsg_flags;
	uint32_t nlmsg_seq;
	uint32_t nlmsg_pid;
};
_Static_assert(sizeof(struct nlmsghdr) == 16, "nlmsghdr layout");
_Static_assert(offsetof(struct nlmsghdr, nlmsg_type) == 4, "nlmsghdr layout");
_Static_assert(offsetof(struct nlmsghdr, nlmsg_flags) == 6, "nlmsghdr layout");
_Static_assert(offsetof(struct nlmsghdr, nlmsg_seq) == 8, "nlmsghdr layout");
_Static_assert(offsetof(struct nlmsghdr, nlmsg_pid) == 12, "nlmsghdr layout");

struct nlattr {
	uint16_t nla_len;	/* header and payload, without padding */
	uint16_t nla_type;
};
_Static_assert(sizeof(struct nlattr) == 4, "nlattr layout");
_Static_assert(offsetof(struct nlattr, nla_type) == 2, "nlattr layout");

struct netlink_sockaddr {
	sa_family_t nl_family;
	unsigned short nl_pad;
	uint32_t nl_pid;
	uint32_t nl_groups;
};
_Static_assert(sizeof(struct netlink_sockaddr) == 12, "netlink_sockaddr layout");
_Static_assert(offsetof(struct netlink_sockaddr, nl_pid) == 4, "netlink_sockaddr layout");
_Static_assert(offsetof(struct netlink_sockaddr, nl_groups) == 8, "netlink_sockaddr layout");

/* A message's payload and its length. */
static inline void *nlmsg_data(const struct nlmsghdr *h) { return (char *)h + NLMSG_HDRLEN; }
static inline int nlmsg_payload_len(const struct nlmsghdr *h) { return (int)h->nlmsg_len - NLMSG_HDRLEN; }

static inline int nla_type(const struct nlattr *a) { return a->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct nlattr *a) { return (char *)a + NLA_HDRLEN; }
static inline int nla_len(const struct nlattr *a) { return (int)a->nla_len - NLA_HDRLEN; }
uint8_t nla_get_u8(const struct nlattr *a);
uint16_t nla_get_u16(const struct nlattr *a);
uint32_t nla_get_u32(const struct nlattr *a);
uint64_t nla_get_u64(const struct nlattr *a);

/* Whether a whole attribute lies within the remaining bytes. */
static inline bool nla_ok(const struct nlattr *a, int remaining)
{
	return remaining >= (int)sizeof(*a) && a->nla_len >= sizeof(*a) && (int)a->nla_len <= remaining;
}

static inline struct nlattr *nla_next(const struct nlattr *a, int *remaining)
{
	int step = (int)NLA_ALIGN(a->nla_len);

	*remaining -= step;
	return (struct nlattr *)((char *)a + step);
}

/* Every attribute of a stream of len bytes, then of a nest's payload. */
#define nla_for_each(pos, head, len, rem) \
	for (pos = (struct nlattr *)(head), rem = (int)(len); nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nest, rem) nla_for_each(pos, nla_data(nest), nla_len(nest), rem)

/*
 * Indexes a stream by type: tb[t] is the last attribute of type t (0 < t <=
 * max), the others null. Returns 0, or -EBADMSG when the stream does not
 * end with a whole attribute.
 */
int nla_index(const struct nlattr **tb, int max, const void *head, int len);

/* A request being built in a caller's buffer. */
struct nl_request {
	unsigned char *buf;
	size_t size;	/* the buffer's room */
	size_t len;	/* bytes used, a multiple of 4 */
	int error;	/* -EMSGSIZE once something did not fit */
};

/* Starts a message: its header with the type, flags and sequence number
 * given (port id 0); nothing else is written until asked. */
void nl_request_init(struct nl_request *req, void *buf, size_t size, uint16_t type, uint16_t flags, uint32_t seq);
static inline struct nlmsghdr *nl_request_header(const struct nl_request *req)
{
	return (struct nlmsghdr *)req->buf;
}
/* Appends len bytes (a family header), zero-padded to 4: where they went,
 * or null when they do not fit. */
void *nl_request_put(struct nl_request *req, const void *data, size_t len);
/* Appends an attribute: it, or null when it does not fit. */
struct nlattr *nl_attr_put(struct nl_request *req, uint16_t type, const void *data, size_t len);
struct nlattr *nl_attr_put_u8(struct nl_request *req, uint16_t type, uint8_t value);
struct nlattr *nl_attr_put_u16(struct nl_request *req, uint16_t type, uint16_t value);
struct nlattr *nl_attr_put_u32(struct nl_request *req, uint16_t type, uint32_t value);
/* A string attribute holds the text and its NUL. */
struct nlattr *nl_attr_put_str(struct nl_request *req, uint16_t type, const char *s);
/* Opens a nest (type | NLA_F_NESTED); the attributes put until nl_nest_end
 * of it are its payload. */
struct nlattr *nl_nest_start(struct nl_request *req, uint16_t type);
void nl_nest_end(struct nl_request *req, struct nlattr *nest);
/* Sets the header's length: the message's bytes, or the first error. */
int nl_request_finish(struct nl_request *req);

typedef int (*nl_reply_fn)(const struct nlmsghdr *msg, void *arg);

/* The state of a reply being walked, across the buffers it arrives in. */
struct nl_reply {
	uint32_t seq;		/* the request's; messages of other sequences are skipped */
	nl_reply_fn fn;		/* called for every data message; a non-zero result stops the walk with it */
	void *arg;
	int messages;		/* data messages handed to fn */
	char error_text[80];	/* the end or error message's text attribute, or "" */
};

/* The reply goes on in the next buffer. */
#define NL_REPLY_MORE 1

void nl_reply_init(struct nl_reply *reply, uint32_t seq, nl_reply_fn fn, void *arg);
/*
 * Walks one received buffer of a reply: 0 at the acknowledgement or the
 * end of a dump, the negative error an error or end message carries,
 * NL_REPLY_MORE when neither came yet, -EBADMSG for a message that does not
 * lie whole in the buffer or is too short for its type, or fn's result.
 */
int nl_reply_walk(struct nl_reply *reply, const void *buf, size_t len);

/* A netlink socket of the protocol, bound to the groups (a mask): its
 * descriptor, or -errno. */
int nl_open(int protocol, uint32_t groups);
/* Sends the finished request to the kernel: its length, or -errno. */
int nl_send(int fd, struct nl_request *req);
/* Receives and walks the reply to its end (nl_reply_walk's results but
 * NL_REPLY_MORE), in buffers of size bytes at buf. */
int nl_recv_reply(int fd, struct nl_reply *reply, void *buf, size_t size);
/*
 * A whole exchange: asks for an acknowledgement unless the request is a
 * dump (so that every reply ends with one message the walk stops at),
 * finishes, sends and walks the reply.
 */
int nl_transact(int fd, struct nl_request *req, struct nl_reply *reply);

#ifdef __cplusplus
}
#endif
