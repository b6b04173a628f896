// The user runtime's netlink helper (usr/lib/netlink.c), compiled for the
// host: requests built with nested attributes, and replies walked across
// buffers to their end, their error and its text, or a malformed message.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <ulib/errno.h>

// The runtime's records carry the kernel's names and its own basic types.
namespace u {
#include <ulib/netlink.h>
}

namespace {

using Bytes = std::vector<unsigned char>;

// A reply message as the kernel lays it out: header, payload, padding.
void put_msg(Bytes &b, uint16_t type, uint16_t flags, uint32_t seq, const Bytes &payload, bool pad = true)
{
	u::nlmsghdr h = {};
	// The length leaves out the padding: a payload of 3 bytes gives 19, and the message then fills
	// 20.
	h.nlmsg_len = (uint32_t)(sizeof(h) + payload.size());
	h.nlmsg_type = type;
	h.nlmsg_flags = flags;
	h.nlmsg_seq = seq;
	const unsigned char *p = (const unsigned char *)&h;
	b.insert(b.end(), p, p + sizeof(h));
	b.insert(b.end(), payload.begin(), payload.end());
	// Pads by the size of the whole buffer, which is right as long as the messages before it ended
	// on a multiple of 4.
	while (pad && b.size() % 4)
		b.push_back(0);
}

Bytes s32(int32_t v)
{
	Bytes b(4);
	memcpy(b.data(), &v, 4);
	return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes b;
	for (auto &p : parts)
		b.insert(b.end(), p.begin(), p.end());
	return b;
}

Bytes attr(uint16_t type, const std::string &s)
{
	Bytes b(4);
	// Counts header, text and NUL but not the padding: "no" gives 4 + 2 + 1 = 7 in a space of 8.
	uint16_t len = (uint16_t)(4 + s.size() + 1);
	memcpy(b.data(), &len, 2);
	memcpy(b.data() + 2, &type, 2);
	b.insert(b.end(), s.begin(), s.end());
	b.push_back(0);
	while (b.size() % 4)
		b.push_back(0);
	return b;
}

// The request header an acknowledgement echoes, with a payload of n bytes.
Bytes echoed_request(uint32_t seq, size_t n)
{
	Bytes b;
	// With 6 payload bytes the header says 22 while the bytes returned are 24, so a reader has to
	// round the length up to find what follows.
	put_msg(b, 18, 0x5, seq, Bytes(n, 0xaa), false);
	while (b.size() % 4)
		b.push_back(0);
	return b;
}

struct Seen {
	std::vector<uint16_t> types;
	// The default of -1 matches no count, so the callback then lets the walk go on.
	int stop_at = -1;
};

int record(const u::nlmsghdr *m, void *arg)
{
	auto *s = (Seen *)arg;
	// Recorded before the stop test, so the message that stops the walk is counted too.
	s->types.push_back(m->nlmsg_type);
	return (int)s->types.size() == s->stop_at ? -1234 : 0;
}

} // namespace

TEST(ulib_netlink, builds_a_request_with_nested_attributes)
{
	unsigned char buf[128];
	// A filler other than zero shows both padding that was not cleared and writes past the
	// message.
	memset(buf, 0xee, sizeof(buf));
	u::nl_request req;
	u::nl_request_init(&req, buf, sizeof(buf), 18, NLM_F_IS_REQUEST, 7);
	const unsigned char family_header[5] = {1, 2, 3, 4, 5};
	ASSERT_NE(u::nl_request_put(&req, family_header, sizeof(family_header)), nullptr);
	ASSERT_NE(u::nl_attr_put_u32(&req, 3, 0x01020304), nullptr);
	u::nlattr *nest = u::nl_nest_start(&req, 5);
	ASSERT_NE(nest, nullptr);
	ASSERT_NE(u::nl_attr_put_str(&req, 1, "ab"), nullptr);
	ASSERT_NE(u::nl_attr_put_u8(&req, 2, 9), nullptr);
	u::nl_nest_end(&req, nest);
	ASSERT_NE(u::nl_attr_put_u16(&req, 6, 0xbeef), nullptr);
	// header 16, family header 5+3, u32 8, nest 4 + (str 7+1) + (u8 5+3), u16 6+2
	ASSERT_EQ(u::nl_request_finish(&req), 60);

	const u::nlmsghdr *h = u::nl_request_header(&req);
	EXPECT_EQ(h->nlmsg_len, 60u);
	EXPECT_EQ(h->nlmsg_type, 18);
	EXPECT_EQ(h->nlmsg_flags, NLM_F_IS_REQUEST);
	EXPECT_EQ(h->nlmsg_seq, 7u);
	EXPECT_EQ(h->nlmsg_pid, 0u);
	EXPECT_EQ(Bytes(buf + 16, buf + 24), (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
	EXPECT_EQ(buf[60], 0xee) << "nothing is written past the message";

	// The payload read back: the top level, then the nest's own attributes.
	const u::nlattr *tb[7];
	ASSERT_EQ(u::nla_index(tb, 6, buf + 24, 60 - 24), 0);
	ASSERT_TRUE(tb[3] && tb[5] && tb[6]);
	EXPECT_EQ(u::nla_get_u32(tb[3]), 0x01020304u);
	EXPECT_EQ(u::nla_get_u16(tb[6]), 0xbeef);
	EXPECT_EQ(tb[5]->nla_type, 5 | NLA_F_NESTED);
	EXPECT_EQ(u::nla_type(tb[5]), 5);
	// The nest's length covers its own header and both padded attributes inside, 20 in all.
	EXPECT_EQ(tb[5]->nla_len, 4 + 8 + 8);
	const u::nlattr *inner[3];
	ASSERT_EQ(u::nla_index(inner, 2, u::nla_data(tb[5]), u::nla_len(tb[5])), 0);
	ASSERT_TRUE(inner[1] && inner[2]);
	EXPECT_STREQ((const char *)u::nla_data(inner[1]), "ab");
	EXPECT_EQ(inner[1]->nla_len, 7);
	EXPECT_EQ(u::nla_get_u8(inner[2]), 9);
	// The top-level u32 ends at 32, the nest header at 36, the string at 44 and the u8's header at
	// 48. Its value is byte 48, and the padding runs from 49 to 51.
	EXPECT_EQ(Bytes(buf + 49, buf + 52), (Bytes{0, 0, 0})) << "the u8's padding is zero";
}

TEST(ulib_netlink, a_request_that_does_not_fit_fails_whole_and_stays_inside)
{
	unsigned char buf[40];
	memset(buf, 0xee, sizeof(buf));
	u::nl_request req;
	// The request is told of 32 bytes out of 40, so the last 8 act as a guard area checked at the
	// end.
	u::nl_request_init(&req, buf, 32, 18, 0, 1);
	ASSERT_NE(u::nl_attr_put_u32(&req, 1, 1), nullptr);
	u::nlattr *nest = u::nl_nest_start(&req, 2);
	// The header, the u32 and the nest header take 16 + 8 + 4 = 28 bytes; this string needs 13
	// more, past the 32 allowed.
	EXPECT_EQ(u::nl_attr_put_str(&req, 3, "too long"), nullptr);
	u::nl_nest_end(&req, nest);
	// Later attributes that would fit are refused too: the message is lost.
	EXPECT_EQ(u::nl_attr_put_u8(&req, 4, 1), nullptr);
	EXPECT_EQ(u::nl_request_finish(&req), -EMSGSIZE);
	EXPECT_EQ(Bytes(buf + 32, buf + 40), Bytes(8, 0xee));

	unsigned char big[70000];
	u::nl_request_init(&req, big, sizeof(big), 18, 0, 1);
	// The buffer has room for this one, so the refusal comes from the length field: 65533 + 4 =
	// 65537, above the largest 16-bit value, 65535.
	EXPECT_EQ(u::nl_attr_put(&req, 1, big, 65533), nullptr) << "an attribute's length is 16 bits";
	EXPECT_EQ(u::nl_request_finish(&req), -EMSGSIZE);

	u::nl_request_init(&req, buf, 8, 18, 0, 1);
	EXPECT_EQ(u::nl_request_finish(&req), -EMSGSIZE) << "no room for the header";
}

TEST(ulib_netlink, a_dump_is_walked_across_buffers_to_its_end)
{
	Bytes first, second;
	put_msg(first, 16, NLM_F_MULTI_MSG, 9, Bytes(20, 1));
	put_msg(first, 1, 0, 9, {});		    // a no-op control message is skipped
	put_msg(first, 24, NLM_F_MULTI_MSG, 8, Bytes(4, 2)); // another request's answer
	// The 3-byte payload makes the walker step over a padding byte to reach the end message.
	put_msg(second, 17, NLM_F_MULTI_MSG, 9, Bytes(3, 3));
	put_msg(second, NLMSG_TYPE_DONE, NLM_F_MULTI_MSG, 9, s32(0));
	put_msg(second, 99, 0, 9, {});		    // after the end: never reached

	Seen seen;
	u::nl_reply reply;
	u::nl_reply_init(&reply, 9, record, &seen);
	// The first buffer holds no end message, so the walk asks for more; the reply record carries
	// its state over to the second buffer.
	EXPECT_EQ(u::nl_reply_walk(&reply, first.data(), first.size()), NL_REPLY_MORE);
	EXPECT_EQ(u::nl_reply_walk(&reply, second.data(), second.size()), 0);
	EXPECT_EQ(seen.types, (std::vector<uint16_t>{16, 17}));
	// The skipped no-op, the other request's answer and the end message are not counted.
	EXPECT_EQ(reply.messages, 2);
	EXPECT_STREQ(reply.error_text, "");

	// A callback's non-zero result stops the walk with it.
	Seen stopping;
	stopping.stop_at = 1;
	u::nl_reply_init(&reply, 9, record, &stopping);
	EXPECT_EQ(u::nl_reply_walk(&reply, first.data(), first.size()), -1234);
}

TEST(ulib_netlink, an_end_or_error_message_ends_the_walk_with_its_code_and_text)
{
	const std::string text = "Invalid header length";
	// An error payload is the code, then the echoed request, then attributes. Uncapped, the whole
	// request is echoed, so with 6 payload bytes they start at 4 + 24 = 28; capped, just its
	// header is, so they start at 4 + 16 = 20. A failed dump echoes nothing and they follow the
	// code directly.
	struct Case {
		const char *what;
		uint16_t type, flags;
		Bytes payload;
		int result;
		std::string error_text;
	} cases[] = {
		{"an acknowledgement", NLMSG_TYPE_ERROR, 0, cat({s32(0), echoed_request(9, 6)}), 0, ""},
		{"an error, request echoed", NLMSG_TYPE_ERROR, NLM_F_ACK_HAS_TLVS,
		 cat({s32(-22), echoed_request(9, 6), attr(u::NLERR_ATTR_MSG, text)}), -22, text},
		{"an error, capped", NLMSG_TYPE_ERROR, NLM_F_ACK_HAS_TLVS | NLM_F_ACK_CAPPED,
		 cat({s32(-95), echoed_request(9, 0), attr(2, "x"), attr(u::NLERR_ATTR_MSG, "no")}), -95, "no"},
		{"an error text longer than kept", NLMSG_TYPE_ERROR, NLM_F_ACK_HAS_TLVS | NLM_F_ACK_CAPPED,
		 cat({s32(-1), echoed_request(9, 0), attr(u::NLERR_ATTR_MSG, std::string(100, 'e'))}), -1,
		 std::string(79, 'e')},
		{"a failed dump", NLMSG_TYPE_DONE, NLM_F_MULTI_MSG | NLM_F_ACK_HAS_TLVS,
		 cat({s32(-90), attr(u::NLERR_ATTR_MSG, "too big")}), -90, "too big"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes b;
		// An ordinary message goes first, so that a count of 1 shows the closing message is not
		// counted.
		put_msg(b, 16, 0, 9, Bytes(4, 1));
		put_msg(b, c.type, c.flags, 9, c.payload);
		Seen seen;
		u::nl_reply reply;
		u::nl_reply_init(&reply, 9, record, &seen);
		EXPECT_EQ(u::nl_reply_walk(&reply, b.data(), b.size()), c.result);
		EXPECT_EQ(std::string(reply.error_text), c.error_text);
		EXPECT_EQ(reply.messages, 1);
	}
}

TEST(ulib_netlink, malformed_replies_are_refused)
{
	auto with_len = [](uint32_t len) {
		Bytes b;
		put_msg(b, 16, 0, 9, Bytes(8, 0));
		// Overwrites the length field, the first 4 bytes of the header, and leaves the message's
		// real 24 bytes as they are.
		memcpy(b.data(), &len, 4);
		return b;
	};
	Bytes short_error, positive_code, bad_echo, short_done, tail;
	// Four bytes of payload hold the code but not the 16-byte header that must follow it.
	put_msg(short_error, NLMSG_TYPE_ERROR, 0, 9, s32(-1));
	put_msg(positive_code, NLMSG_TYPE_ERROR, 0, 9, cat({s32(5), echoed_request(9, 0)}));
	Bytes echo = echoed_request(9, 0);
	uint32_t claimed = 1000;
	memcpy(echo.data(), &claimed, 4);
	// The attribute flag sends the reader past the echoed request, whose claimed 1000 bytes would
	// lead outside the message.
	put_msg(bad_echo, NLMSG_TYPE_ERROR, NLM_F_ACK_HAS_TLVS, 9, cat({s32(-1), echo}));
	put_msg(short_done, NLMSG_TYPE_DONE, NLM_F_MULTI_MSG, 9, Bytes(2, 0));
	put_msg(tail, 16, 0, 9, {});
	// The first message is complete at 16 bytes; the 8 bytes after it are too few for another
	// header.
	tail.insert(tail.end(), {1, 2, 3, 4, 5, 6, 7, 8});
	struct Case {
		const char *what;
		Bytes b;
	} cases[] = {
		{"a length below the header", with_len(12)},
		{"a length beyond the buffer", with_len(100)},
		{"an error without the echoed header", short_error},
		{"a positive error code", positive_code},
		{"an echoed request longer than the message", bad_echo},
		{"an end without its result", short_done},
		{"a part of a header at the end", tail},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		u::nl_reply reply;
		// No callback is given: the refusal must come from the walk itself.
		u::nl_reply_init(&reply, 9, nullptr, nullptr);
		EXPECT_EQ(u::nl_reply_walk(&reply, c.b.data(), c.b.size()), -EBADMSG);
	}

	// An attribute stream must end with a whole attribute.
	Bytes attrs = cat({attr(1, "a"), {8, 0, 2, 0}});
	const u::nlattr *tb[3];
	EXPECT_EQ(u::nla_index(tb, 2, attrs.data(), (int)attrs.size()), -EBADMSG);
}
