// Netlink requests built in a caller's buffer, and replies walked message
// by message. Nothing here calls the kernel (lib/netlink_io.c does).
#include <ulib/errno.h>
#include <ulib/netlink.h>
#include <ulib/string.h>

// Keeps buf by pointer, so it must live as long as the request. The header's length stays 0 until
// nl_request_finish stores it.
void nl_request_init(struct nl_request *req, void *buf, size_t size, uint16_t type, uint16_t flags, uint32_t seq)
{
	req->buf = buf;
	req->size = size;
	req->len = 0;
	req->error = 0;
	struct nlmsghdr h = {.nlmsg_len = 0, .nlmsg_type = type, .nlmsg_flags = flags, .nlmsg_seq = seq};
	// A buffer too small for the header leaves the error for finish.
	(void)nl_request_put(req, &h, sizeof(h));
}

// Room for len bytes and their padding, or null (and the error kept).
static unsigned char *request_room(struct nl_request *req, size_t len)
{
	size_t total = NLMSG_ALIGN(len);

	// An error sticks: each later put fails as well, so a caller can build a whole request and
	// check only the result of nl_request_finish. The test total < len catches a length that wraps
	// when rounded up.
	if (req->error || total < len || total > req->size - req->len) {
		req->error = -EMSGSIZE;
		return NULL;
	}
	unsigned char *p = req->buf + req->len;
	// Zeroed so that old buffer contents are not sent as padding: 5 bytes of data take 8, the last
	// three zero.
	memset(p + len, 0, total - len);
	req->len += total;
	return p;
}

void *nl_request_put(struct nl_request *req, const void *data, size_t len)
{
	unsigned char *p = request_room(req, len);

	if (p && len)
		memcpy(p, data, len);
	return p;
}

struct nlattr *nl_attr_put(struct nl_request *req, uint16_t type, const void *data, size_t len)
{
	// nla_len has 16 bits and counts the 4-byte header, so 65531 bytes of data are the most.
	if (len > 0xffff - NLA_HDRLEN) {
		req->error = -EMSGSIZE;
		return NULL;
	}
	struct nlattr *a = (struct nlattr *)request_room(req, NLA_HDRLEN + len);

	if (!a)
		return NULL;
	// The padding is not counted: a u8 attribute has length 5 but takes 8 bytes of the request.
	a->nla_len = (uint16_t)(NLA_HDRLEN + len);
	a->nla_type = type;
	if (len)
		memcpy(nla_data(a), data, len);
	return a;
}

struct nlattr *nl_attr_put_u8(struct nl_request *req, uint16_t type, uint8_t value)
{
	return nl_attr_put(req, type, &value, sizeof(value));
}

struct nlattr *nl_attr_put_u16(struct nl_request *req, uint16_t type, uint16_t value)
{
	return nl_attr_put(req, type, &value, sizeof(value));
}

struct nlattr *nl_attr_put_u32(struct nl_request *req, uint16_t type, uint32_t value)
{
	return nl_attr_put(req, type, &value, sizeof(value));
}

struct nlattr *nl_attr_put_str(struct nl_request *req, uint16_t type, const char *s)
{
	// The NUL is sent as part of the value.
	return nl_attr_put(req, type, s, strlen(s) + 1);
}

// Opens an attribute without data. What is put next becomes its content once nl_nest_end gets the
// returned pointer, so inner nests must end before outer ones.
struct nlattr *nl_nest_start(struct nl_request *req, uint16_t type)
{
	return nl_attr_put(req, type | NLA_F_NESTED, NULL, 0);
}

void nl_nest_end(struct nl_request *req, struct nlattr *nest)
{
	if (!nest || req->error)
		return;
	// From the nest's own header to the current end, padding of the inner attributes included: one
	// u32 inside gives 4 + 8 = 12.
	size_t len = req->len - (size_t)((unsigned char *)nest - req->buf);
	if (len > 0xffff) {
		req->error = -EMSGSIZE;
		return;
	}
	nest->nla_len = (uint16_t)len;
}

int nl_request_finish(struct nl_request *req)
{
	// Tested first because after a failed nl_request_init there is no header in the buffer to
	// write to.
	if (req->error)
		return req->error;
	nl_request_header(req)->nlmsg_len = (uint32_t)req->len;
	return (int)req->len;
}

// The nla_get functions do not look at nla_len; the caller must know that the attribute holds
// enough bytes.
uint8_t nla_get_u8(const struct nlattr *a)
{
	return *(const uint8_t *)nla_data(a);
}

uint16_t nla_get_u16(const struct nlattr *a)
{
	uint16_t v;

	memcpy(&v, nla_data(a), sizeof(v));
	return v;
}

uint32_t nla_get_u32(const struct nlattr *a)
{
	uint32_t v;

	memcpy(&v, nla_data(a), sizeof(v));
	return v;
}

uint64_t nla_get_u64(const struct nlattr *a)
{
	uint64_t v;

	// Attributes are aligned to 4 bytes only, so a 64-bit value may not be on an 8-byte boundary;
	// memcpy reads it from any address.
	memcpy(&v, nla_data(a), sizeof(v));
	return v;
}

// tb needs max + 1 entries, which point into the message rather than hold copies. Types above max
// are ignored, and of duplicates the last one stays.
int nla_index(const struct nlattr **tb, int max, const void *head, int len)
{
	const struct nlattr *a;
	int rem;

	for (int t = 0; t <= max; t++)
		tb[t] = NULL;
	nla_for_each(a, head, len, rem) {
		int t = nla_type(a);

		if (t > 0 && t <= max)
			tb[t] = a;
	}
	// Bytes left over are a part of an attribute, never padding.
	return rem > 0 ? -EBADMSG : 0;
}

void nl_reply_init(struct nl_reply *reply, uint32_t seq, nl_reply_fn fn, void *arg)
{
	reply->seq = seq;
	reply->fn = fn;
	reply->arg = arg;
	reply->messages = 0;
	reply->error_text[0] = 0;
}

// The message-text attribute among an error or end message's attributes.
static void reply_error_text(struct nl_reply *reply, const unsigned char *attrs, int len)
{
	const struct nlattr *tb[NLERR_ATTR_MSG + 1];

	// The text is an extra: when its attributes are malformed it stays empty and the result code
	// still stands.
	if (len <= 0 || nla_index(tb, NLERR_ATTR_MSG, attrs, len) || !tb[NLERR_ATTR_MSG])
		return;
	int n = nla_len(tb[NLERR_ATTR_MSG]);
	if (n > (int)sizeof(reply->error_text) - 1)
		n = sizeof(reply->error_text) - 1;
	memcpy(reply->error_text, nla_data(tb[NLERR_ATTR_MSG]), (size_t)n);
	reply->error_text[n] = 0;
}

// An acknowledgement or error: its code, the request's header and (unless
// capped) payload, then, when flagged, the extended attributes.
static int reply_error(struct nl_reply *reply, const struct nlmsghdr *h)
{
	const unsigned char *p = nlmsg_data(h);
	int len = nlmsg_payload_len(h);
	int32_t code;

	// The least is the 4-byte code and the 16-byte request header, 20 bytes.
	if (len < (int)(sizeof(code) + sizeof(struct nlmsghdr)))
		return -EBADMSG;
	memcpy(&code, p, sizeof(code));
	if (h->nlmsg_flags & NLM_F_ACK_HAS_TLVS) {
		int skip = (int)sizeof(code) + (int)sizeof(struct nlmsghdr);
		if (!(h->nlmsg_flags & NLM_F_ACK_CAPPED)) {
			struct nlmsghdr req;

			memcpy(&req, p + sizeof(code), sizeof(req));
			if (req.nlmsg_len < sizeof(req) || req.nlmsg_len - sizeof(req) > (uint32_t)(len - skip))
				return -EBADMSG;
			// The echoed payload is stepped over with its padding: for a request of 30 bytes, skip
			// becomes 20 + 16 = 36.
			skip += (int)NLMSG_ALIGN(req.nlmsg_len - sizeof(req));
		}
		if (skip < len)
			reply_error_text(reply, p + skip, len - skip);
	}
	// 0 is an acknowledgement and a negative code an error; a positive one is malformed.
	return code > 0 ? -EBADMSG : code;
}

// The end of a dump: its result, then, when flagged, the extended attributes.
static int reply_done(struct nl_reply *reply, const struct nlmsghdr *h)
{
	const unsigned char *p = nlmsg_data(h);
	int len = nlmsg_payload_len(h);
	int32_t code;

	if (len < (int)sizeof(code))
		return -EBADMSG;
	memcpy(&code, p, sizeof(code));
	if (h->nlmsg_flags & NLM_F_ACK_HAS_TLVS)
		reply_error_text(reply, p + sizeof(code), len - (int)sizeof(code));
	return code > 0 ? -EBADMSG : code;
}

// Returns NL_REPLY_MORE when the buffer ends before an error, acknowledgement or end message,
// which tells nl_recv_reply to read again. Otherwise the result is final.
int nl_reply_walk(struct nl_reply *reply, const void *buf, size_t len)
{
	const unsigned char *p = buf;
	size_t left = len;

	while (left) {
		struct nlmsghdr h;

		if (left < sizeof(h))
			return -EBADMSG;
		memcpy(&h, p, sizeof(h));
		if (h.nlmsg_len < sizeof(h) || h.nlmsg_len > left)
			return -EBADMSG;
		const struct nlmsghdr *msg = (const struct nlmsghdr *)p;
		size_t step = NLMSG_ALIGN(h.nlmsg_len);

		// The last message of a buffer need not carry its padding.
		p += step < left ? step : left;
		// Changed after p, since both steps need the old value. A last message of 18 bytes has
		// step 20, and taking left instead brings it to 0 rather than wrapping.
		left -= step < left ? step : left;
		// Messages with another sequence number, such as the rest of an earlier reply, are passed
		// over.
		if (h.nlmsg_seq != reply->seq)
			continue;
		if (h.nlmsg_type == NLMSG_TYPE_ERROR)
			return reply_error(reply, msg);
		if (h.nlmsg_type == NLMSG_TYPE_DONE)
			return reply_done(reply, msg);
		if (h.nlmsg_type < NLMSG_TYPE_MIN_REQUEST)
			continue;
		reply->messages++;
		if (reply->fn) {
			int r = reply->fn(msg, reply->arg);
			// A nonzero result from fn ends the walk at once, and the messages behind it are not
			// seen.
			if (r)
				return r;
		}
	}
	return NL_REPLY_MORE;
}
