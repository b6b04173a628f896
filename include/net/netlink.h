/*
 * Netlink attributes (lib/nlattr.cpp): validation of attribute streams
 * against per-type policies, indexing by type, the payload readers and the
 * builders that append attributes to a socket buffer; and the message
 * helpers (net/netlink/af_netlink.cpp) that put headers into buffers and
 * walk them.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>
#include <zelvo/netlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <uapi/netlink.h>
#include <uapi/socket_numbers.h>

/* Policy data types. */
enum {
	NLA_UNSPEC,
	NLA_U8,
	NLA_U16,
	NLA_U32,
	NLA_U64,
	NLA_STRING,
	NLA_FLAG,
	NLA_MSECS,
	NLA_NESTED,
	NLA_NESTED_ARRAY,
	NLA_NUL_STRING,
	NLA_BINARY,
	NLA_S8,
	NLA_S16,
	NLA_S32,
	NLA_S64,
	NLA_BITFIELD32,
	NLA_REJECT,
	NLA_BE16,
	NLA_BE32,
	NLA_SINT,
	NLA_UINT,
	__NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)
static_assert(NLA_UINT == 21);

/* What a policy entry checks beyond its type. */
enum nla_policy_validation {
	NLA_VALIDATE_NONE,
	NLA_VALIDATE_RANGE,
	NLA_VALIDATE_RANGE_WARN_TOO_LONG,
	NLA_VALIDATE_MIN,
	NLA_VALIDATE_MAX,
	NLA_VALIDATE_MASK,
	NLA_VALIDATE_RANGE_PTR,
	NLA_VALIDATE_FUNCTION,
};

struct netlink_range_validation {
	u64 min, max;
};

struct netlink_range_validation_signed {
	s64 min, max;
};

struct nla_policy {
	u8 type;
	u8 validation_type;
	u16 len;
	union {
		/* Entry 0 only: attribute numbers from here on are always validated strictly. */
		u16 strict_start_type;
		u32 bitfield32_valid;
		u32 mask;
		const char *reject_message;
		const struct nla_policy *nested_policy;
		const struct netlink_range_validation *range;
		const struct netlink_range_validation_signed *range_signed;
		struct {
			s16 min, max;
		};
		int (*validate)(const struct nlattr *attr, struct netlink_ext_ack *extack);
	};
};

/* A policy entry of a type and length, for tables built at compile time. */
static constexpr struct nla_policy nla_pol(u8 type, u16 len = 0)
{
	struct nla_policy p = {};
	p.type = type;
	p.len = len;
	return p;
}
/* The same with a range, or a maximum, of its value (both halves set, so that the union is whole at compile time). */
static constexpr struct nla_policy nla_pol_range(u8 type, s16 min, s16 max)
{
	struct nla_policy p = nla_pol(type);
	p.validation_type = NLA_VALIDATE_RANGE;
	p.min = min;
	p.max = max;
	return p;
}
static constexpr struct nla_policy nla_pol_max(u8 type, s16 max)
{
	struct nla_policy p = nla_pol(type);
	p.validation_type = NLA_VALIDATE_MAX;
	p.min = 0;
	p.max = max;
	return p;
}
static_assert(sizeof(struct nla_policy) == 8);
static_assert(offsetof(struct nla_policy, len) == 2);
static_assert(offsetof(struct nla_policy, strict_start_type) == 4);

/* Validation flags. */
#define NL_VALIDATE_LIBERAL 0
#define NL_VALIDATE_TRAILING (1 << 0)
#define NL_VALIDATE_MAXTYPE (1 << 1)
#define NL_VALIDATE_UNSPEC (1 << 2)
#define NL_VALIDATE_STRICT_ATTRS (1 << 3)
#define NL_VALIDATE_NESTED (1 << 4)
#define NL_VALIDATE_STRICT \
	(NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE | NL_VALIDATE_UNSPEC | NL_VALIDATE_STRICT_ATTRS | NL_VALIDATE_NESTED)

/* Validation beyond this many nesting levels is refused. */
#define MAX_POLICY_RECURSION_DEPTH 10

static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
static inline int nla_type(const struct nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct nlattr *nla) { return (char *)nla + NLA_HDRLEN; }
static inline u16 nla_len(const struct nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }

/* Whether a whole attribute header and its stated length lie within remaining bytes. */
static inline bool nla_ok(const struct nlattr *nla, int remaining)
{
	return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}

static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
	unsigned int totlen = NLA_ALIGN(nla->nla_len);

	*remaining -= totlen;
	return (struct nlattr *)((char *)nla + totlen);
}

#define nla_for_each_attr(pos, head, len, rem) \
	for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))

#define nla_for_each_nested(pos, nla, rem) nla_for_each_attr(pos, (struct nlattr *)nla_data(nla), nla_len(nla), rem)

[[nodiscard]] int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
				 unsigned int validate, struct netlink_ext_ack *extack);
[[nodiscard]] int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
			      const struct nla_policy *policy, unsigned int validate, struct netlink_ext_ack *extack);
int nla_policy_len(const struct nla_policy *policy, int n);
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize);
char *nla_strdup(const struct nlattr *nla, gfp_t flags);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
[[nodiscard]] int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
[[nodiscard]] int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_append(struct sk_buff *skb, int attrlen, const void *data);

static inline int nla_put_u32(struct sk_buff *skb, int attrtype, u32 value)
{
	return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_s32(struct sk_buff *skb, int attrtype, s32 value)
{
	return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_string(struct sk_buff *skb, int attrtype, const char *str)
{
	return nla_put(skb, attrtype, (int)strlen(str) + 1, str);
}

/* ---- Messages: a 16-byte header, then the payload, padded to 4 bytes ---- */

static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
static inline int nlmsg_total_size(int payload) { return (int)NLMSG_ALIGN((unsigned int)nlmsg_msg_size(payload)); }
static inline int nlmsg_padlen(int payload) { return nlmsg_total_size(payload) - nlmsg_msg_size(payload); }
static inline void *nlmsg_data(const struct nlmsghdr *nlh) { return (unsigned char *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_len(const struct nlmsghdr *nlh) { return (int)nlh->nlmsg_len - NLMSG_HDRLEN; }
static inline struct nlmsghdr *nlmsg_hdr(const struct sk_buff *skb) { return (struct nlmsghdr *)skb->data; }
/* Whether a whole message header and its stated length lie within remaining bytes. */
static inline bool nlmsg_ok(const struct nlmsghdr *nlh, int remaining)
{
	return remaining >= (int)sizeof(struct nlmsghdr) && nlh->nlmsg_len >= sizeof(struct nlmsghdr) &&
	       nlh->nlmsg_len <= (unsigned int)remaining;
}
static inline struct nlmsghdr *nlmsg_next(const struct nlmsghdr *nlh, int *remaining)
{
	int totlen = (int)NLMSG_ALIGN(nlh->nlmsg_len);

	*remaining -= totlen;
	return (struct nlmsghdr *)((unsigned char *)nlh + totlen);
}
static inline struct nlattr *nlmsg_attrdata(const struct nlmsghdr *nlh, int hdrlen)
{
	return (struct nlattr *)((unsigned char *)nlmsg_data(nlh) + NLMSG_ALIGN((unsigned int)hdrlen));
}
static inline int nlmsg_attrlen(const struct nlmsghdr *nlh, int hdrlen)
{
	return nlmsg_len(nlh) - (int)NLMSG_ALIGN((unsigned int)hdrlen);
}

/* Appends a header and room for payload bytes; the caller guarantees the tail room. */
struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags);
/* The same, or null when the message does not fit the tail room (a nonlinear buffer has none). */
static inline struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int payload, int flags)
{
	if (unlikely(skb_is_nonlinear(skb) || skb_tailroom(skb) < nlmsg_total_size(payload)))
		return nullptr;
	return __nlmsg_put(skb, portid, seq, type, payload, flags);
}
struct netlink_callback;
/* A dump's message to the requester, with the request's sequence. */
struct nlmsghdr *nlmsg_put_answer(struct sk_buff *skb, struct netlink_callback *cb, int type, int payload, int flags);
/* Flags a dumped message when the data changed since the previous check. */
void nl_dump_mark_changed(struct netlink_callback *cb, struct nlmsghdr *nlh);

/* A message whose size is not known in advance: the payload that keeps its buffer within a page. */
#define NLMSG_DEFAULT_SIZE ((size_t)(PAGE_SIZE - SKB_SHINFO_SIZE - NLMSG_HDRLEN))

static inline struct sk_buff *nlmsg_new(size_t payload, gfp_t flags)
{
	return alloc_skb((unsigned int)nlmsg_total_size((int)payload), flags);
}
/* Grows the message in skb's tail by size bytes (zeroed padding): the new space, or null. */
static inline void *nlmsg_append(struct sk_buff *skb, u32 size)
{
	u32 total = NLMSG_ALIGN(size);

	if (unlikely(skb_is_nonlinear(skb) || (u32)skb_tailroom(skb) < total))
		return nullptr;
	void *data = skb_put(skb, total);
	memset((unsigned char *)data + size, 0, total - size);
	return data;
}
/* The message's length once everything is appended. */
static inline void nlmsg_end(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - (unsigned char *)nlh);
}
static inline void nlmsg_trim(struct sk_buff *skb, const void *mark)
{
	if (mark)
		skb_trim(skb, (unsigned int)((const unsigned char *)mark - skb->data));
}
static inline void nlmsg_cancel(struct sk_buff *skb, struct nlmsghdr *nlh) { nlmsg_trim(skb, nlh); }
static inline void nlmsg_free(struct sk_buff *skb) { kfree_skb(skb); }
static inline int nlmsg_unicast(struct sock *sk, struct sk_buff *skb, u32 portid)
{
	int err = netlink_unicast(sk, skb, portid, MSG_DONTWAIT);

	return err > 0 ? 0 : err;
}
static inline int nlmsg_multicast(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, gfp_t flags)
{
	NL_CB(skb).dst_group = group;
	return netlink_broadcast(sk, skb, portid, group, flags);
}

/* ---- Nests and the fixed-width payloads ---- */

static inline int nla_put_u8(struct sk_buff *skb, int attrtype, u8 value) { return nla_put(skb, attrtype, 1, &value); }
static inline int nla_put_u16(struct sk_buff *skb, int attrtype, u16 value)
{
	return nla_put(skb, attrtype, sizeof(value), &value);
}
static inline int nla_put_u64(struct sk_buff *skb, int attrtype, u64 value, int padattr)
{
	return nla_put_64bit(skb, attrtype, sizeof(value), &value, padattr);
}
static inline int nla_put_s64(struct sk_buff *skb, int attrtype, s64 value, int padattr)
{
	return nla_put_64bit(skb, attrtype, sizeof(value), &value, padattr);
}
static inline int nla_put_flag(struct sk_buff *skb, int attrtype) { return nla_put(skb, attrtype, 0, nullptr); }
static inline u8 nla_get_u8(const struct nlattr *nla) { return *(const u8 *)nla_data(nla); }
static inline u16 nla_get_u16(const struct nlattr *nla)
{
	u16 v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}
static inline u32 nla_get_u32(const struct nlattr *nla)
{
	u32 v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}
/* A bit field's value and selector (the policy checked its length). */
static inline struct nla_bitfield32 nla_get_bitfield32(const struct nlattr *nla)
{
	struct nla_bitfield32 bf;
	memcpy(&bf, nla_data(nla), sizeof(bf));
	return bf;
}
static inline int nla_put_bitfield32(struct sk_buff *skb, int attrtype, u32 value, u32 selector)
{
	struct nla_bitfield32 bf = { value, selector };
	return nla_put(skb, attrtype, sizeof(bf), &bf);
}
/* Opens a nest (the type as given); null when even its header does not fit. */
static inline struct nlattr *nla_open_plain_nest(struct sk_buff *skb, int attrtype)
{
	struct nlattr *start = (struct nlattr *)skb_tail_pointer(skb);

	if (nla_put(skb, attrtype, 0, nullptr) < 0)
		return nullptr;
	return start;
}
static inline struct nlattr *nla_open_nest(struct sk_buff *skb, int attrtype)
{
	return nla_open_plain_nest(skb, attrtype | NLA_F_NESTED);
}
/* Closes a nest: its length covers everything appended since the start. */
static inline int nla_close_nest(struct sk_buff *skb, struct nlattr *start)
{
	start->nla_len = (u16)(skb_tail_pointer(skb) - (unsigned char *)start);
	return (int)skb->len;
}
static inline void nla_drop_nest(struct sk_buff *skb, struct nlattr *start) { nlmsg_trim(skb, start); }

/* The values a policy entry of an integer type accepts, as validation computes them. */
void nla_get_range_unsigned(const struct nla_policy *pt, struct netlink_range_validation *range);
void nla_get_range_signed(const struct nla_policy *pt, struct netlink_range_validation_signed *range);

/* IPv4 addresses travel in network order: stored and read as they are. */
static inline int nla_put_in_addr(struct sk_buff *skb, int attrtype, __be32 addr) { return nla_put(skb, attrtype, 4, &addr); }
static inline __be32 nla_get_in_addr(const struct nlattr *nla)
{
	__be32 v;

	__builtin_memcpy(&v, nla_data(nla), 4);
	return v;
}
