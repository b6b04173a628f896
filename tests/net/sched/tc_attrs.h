// Builds a nested netlink attribute (a qdisc's options or a size table) in memory.
#pragma once
#include <cstring>
#include <vector>
#include <net/netlink.h>

// Builds the attribute in one growing byte buffer and rewrites the outer length after each append,
// so nest() is complete at any point; its pointer aims into the vector and may dangle after a
// further append.
class tc_attrs {
public:
	explicit tc_attrs(u16 type) : buf_(NLA_HDRLEN) { set_header(type); }
	tc_attrs &u32_attr(u16 type, u32 v) { return raw(type, &v, sizeof(v)); }
	tc_attrs &u8_attr(u16 type, u8 v) { return raw(type, &v, sizeof(v)); }
	tc_attrs &raw(u16 type, const void *data, size_t len)
	{
		size_t at = buf_.size();
		// A u8 member records length 5 but takes 8 bytes; resize() zeroes the padding.
		buf_.resize(at + NLA_ALIGN(NLA_HDRLEN + len));
		struct nlattr *a = (struct nlattr *)&buf_[at];
		a->nla_type = type;
		a->nla_len = (u16)(NLA_HDRLEN + len);
		if (len)
			memcpy((u8 *)a + NLA_HDRLEN, data, len);
		((struct nlattr *)buf_.data())->nla_len = (u16)buf_.size();
		return *this;
	}
	struct nlattr *nest() { return (struct nlattr *)buf_.data(); }

private:
	void set_header(u16 type)
	{
		struct nlattr *a = (struct nlattr *)buf_.data();
		a->nla_type = type;
		a->nla_len = NLA_HDRLEN;
	}
	std::vector<u8> buf_;
};
