/*
 * The module EEPROM message of the ethtool family: up to half a page of a
 * plug-in module's EEPROM, read through the device's SFP bus, the
 * driver's paged read, or, for a driver with only the whole-EEPROM read,
 * at the flat offset the page maps to.
 */
#include "netlink.h"

#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/sfp.h>
#include <zelvo/slab.h>

/* The half-page a request stays within: pages above 0 have only their upper half. */
#define ETH_MODULE_EEPROM_PAGE_LEN 128
/* The SFF-8472 diagnostics address, whose flat offsets follow the 256 bytes of 0x50. */
#define SFF8472_DIAG_I2C_ADDRESS 0x51
#define SFF8472_A0_SIZE 256

// The request as eeprom_parse_request reads it from the attributes. The offset counts from the
// start of the 256-byte page, so for a page above 0 it lies between 128 and 255.
struct eeprom_req_info {
	struct ethnl_req_info base;
	u32 offset;
	u32 length;
	u8 page;
	u8 bank;
	u8 i2c_address;
};

// The bytes read, in a kmalloc buffer that the reply owns once eeprom_prepare_data succeeds and
// that eeprom_cleanup_data frees. The length is what the read delivered, which on the paged path
// is the driver's return value and not the length asked for.
struct eeprom_reply_data {
	struct ethnl_reply_data base;
	u32 length;
	u8 *data;
};

/* The legacy whole-EEPROM read at the flat offset of the request. */
static int eeprom_fallback(const struct eeprom_req_info *request, struct eeprom_reply_data *reply)
{
	struct net_device *dev = reply->base.dev;
	struct ethtool_modinfo modinfo = {};
	struct ethtool_eeprom eeprom = {};
	u32 offset = request->offset;
	u8 *data;
	int err;

	// The module's type and EEPROM size are needed first: the type decides whether the diagnostics
	// address moves the offset, and the size bounds it.
	modinfo.cmd = ETHTOOL_GET_MODULE_INFO;
	err = ethtool_get_module_info_call(dev, &modinfo);
	if (err < 0)
		return err;
	// Page 0 fills flat bytes 0 to 255 and each later page adds only its upper 128. Page 1 at
	// offset 128 thus maps to 128 + 128 = 256, and page 2 at offset 130 to 130 + 256 = 386.
	if (request->page)
		offset += (u32)request->page * ETH_MODULE_EEPROM_PAGE_LEN;
	// Both I2C addresses have their own offsets from 0, but the flat image places the second
	// behind the first: offset 10 at the diagnostics address becomes 266.
	if (modinfo.type == ETH_MODULE_SFF_8472 && request->i2c_address == SFF8472_DIAG_I2C_ADDRESS)
		offset += SFF8472_A0_SIZE;
	if (offset >= modinfo.eeprom_len)
		return -EINVAL;

	eeprom.cmd = ETHTOOL_GET_MODULE_EEPROM;
	eeprom.len = request->length;
	eeprom.offset = offset;
	data = (u8 *)kmalloc(eeprom.len, GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	err = ethtool_get_module_eeprom_call(dev, &eeprom, data);
	if (err < 0) {
		kfree(data);
		return err;
	}
	// The buffer changes hands only after a successful read. The failure path above frees it and
	// leaves the reply untouched.
	reply->data = data;
	reply->length = request->length;
	return 0;
}

// The SFP bus takes precedence over the driver's own handler when the device has one. The
// callbacks return the number of bytes read or a negative error, and -EOPNOTSUPP is what makes the
// caller turn to the whole-EEPROM read.
static int get_module_eeprom_by_page(struct net_device *dev, const struct ethtool_module_eeprom *page_data,
				     struct netlink_ext_ack *extack)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;

	if (dev->sfp_bus)
		return sfp_get_module_eeprom_by_page(dev->sfp_bus, page_data, extack);
	if (ops->get_module_eeprom_by_page)
		return ops->get_module_eeprom_by_page(dev, page_data, extack);
	return -EOPNOTSUPP;
}

static int eeprom_prepare_data(const struct ethnl_req_info *req_base, struct ethnl_reply_data *reply_base,
			       const struct genl_info *info)
{
	const struct eeprom_req_info *request = container_of(req_base, struct eeprom_req_info, base);
	struct eeprom_reply_data *reply = container_of(reply_base, struct eeprom_reply_data, base);
	struct ethtool_module_eeprom page_data = {};
	struct net_device *dev = reply_base->dev;
	int ret;

	page_data.offset = request->offset;
	page_data.length = request->length;
	page_data.i2c_address = request->i2c_address;
	page_data.page = request->page;
	page_data.bank = request->bank;
	page_data.data = (u8 *)kmalloc(page_data.length, GFP_KERNEL);
	if (!page_data.data)
		return -ENOMEM;

	// A failure here skips the complete call, as nothing was begun, but still has to free the
	// buffer.
	ret = ethnl_ops_begin(dev);
	if (ret)
		goto err_free;
	// A null info is allowed for, in which case no extended error can be reported.
	ret = get_module_eeprom_by_page(dev, &page_data, info ? info->extack : nullptr);
	if (ret < 0)
		goto err_ops;
	// Ownership of the buffer passes to the reply at this point, so the success path must not run
	// into the kfree below.
	reply->length = (u32)ret;
	reply->data = page_data.data;
	ethnl_ops_complete(dev);
	return 0;

// The labels undo the steps in reverse, a failed read falling through from ending the operation to
// freeing the buffer.
err_ops:
	ethnl_ops_complete(dev);
err_free:
	kfree(page_data.data);
	// The fallback allocates a buffer of its own and runs after the paged attempt has been fully
	// wound up. Other errors are returned as they are, so a real read failure is not retried by
	// the older way.
	if (ret == -EOPNOTSUPP)
		return eeprom_fallback(request, reply);
	return ret;
}

static int eeprom_parse_request(struct ethnl_req_info *req_info, struct nlattr **tb, struct netlink_ext_ack *extack)
{
	struct eeprom_req_info *request = container_of(req_info, struct eeprom_req_info, base);

	// Bank is the one address attribute that may be missing. The other four are required, and
	// testing them here lets the reads below use them without a null check.
	if (!tb[ETHTOOL_A_MODULE_EEPROM_OFFSET] || !tb[ETHTOOL_A_MODULE_EEPROM_LENGTH] ||
	    !tb[ETHTOOL_A_MODULE_EEPROM_PAGE] || !tb[ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS])
		return -EINVAL;

	request->i2c_address = nla_get_u8(tb[ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS]);
	request->offset = nla_get_u32(tb[ETHTOOL_A_MODULE_EEPROM_OFFSET]);
	request->length = nla_get_u32(tb[ETHTOOL_A_MODULE_EEPROM_LENGTH]);
	request->page = nla_get_u8(tb[ETHTOOL_A_MODULE_EEPROM_PAGE]);

	// This test comes first so that the lower-half check below deals with page 0 alone.
	if (request->page && request->offset < ETH_MODULE_EEPROM_PAGE_LEN) {
		nl_set_err_msg_attr(extack, tb[ETHTOOL_A_MODULE_EEPROM_PAGE], nullptr,
				    "reading from lower half page is allowed for page 0 only");
		return -EINVAL;
	}
	// The end is exclusive: offset 100 with length 28 ends at 128 and passes, while length 29 is
	// refused. The policy limits offset to 255 and length to 128, so the sum cannot wrap.
	if (request->offset < ETH_MODULE_EEPROM_PAGE_LEN &&
	    request->offset + request->length > ETH_MODULE_EEPROM_PAGE_LEN) {
		nl_set_err_msg_attr(extack, tb[ETHTOOL_A_MODULE_EEPROM_LENGTH], nullptr,
				    "reading cross half page boundary is illegal");
		return -EINVAL;
	}
	// The upper half ends at 256, so offset 200 allows at most 56 bytes.
	if (request->offset >= ETH_MODULE_EEPROM_PAGE_LEN &&
	    request->offset + request->length > ETH_MODULE_EEPROM_PAGE_LEN * 2) {
		nl_set_err_msg_attr(extack, tb[ETHTOOL_A_MODULE_EEPROM_LENGTH], nullptr,
				    "reading cross page boundary is illegal");
		return -EINVAL;
	}
	if (tb[ETHTOOL_A_MODULE_EEPROM_BANK])
		request->bank = nla_get_u8(tb[ETHTOOL_A_MODULE_EEPROM_BANK]);
	return 0;
}

// Sized from the length asked for, which is enough as long as a read does not return more than
// that. A shorter read leaves part of the room unused.
static int eeprom_reply_size(const struct ethnl_req_info *req_base, const struct ethnl_reply_data *)
{
	const struct eeprom_req_info *request = container_of(req_base, struct eeprom_req_info, base);

	return nla_total_size((int)request->length);
}

static int eeprom_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *,
			     const struct ethnl_reply_data *reply_base)
{
	const struct eeprom_reply_data *reply = container_of(reply_base, struct eeprom_reply_data, base);

	return nla_put(skb, ETHTOOL_A_MODULE_EEPROM_DATA, (int)reply->length, reply->data);
}

// Clearing the pointer after the free makes a second call harmless, since kfree accepts null.
static void eeprom_cleanup_data(struct ethnl_reply_data *reply_base)
{
	struct eeprom_reply_data *reply = container_of(reply_base, struct eeprom_reply_data, base);

	kfree(reply->data);
	reply->data = nullptr;
}

// These bounds are what the arithmetic in eeprom_parse_request relies on. A minimum length of 1
// also keeps the buffers from being allocated with size 0.
const struct nla_policy ethnl_module_eeprom_get_policy[ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	nla_pol_max(NLA_U32, 255),
	nla_pol_range(NLA_U32, 1, ETH_MODULE_EEPROM_PAGE_LEN),
	nla_pol(NLA_U8),
	nla_pol(NLA_U8),
	nla_pol_max(NLA_U8, 127),
};

const struct ethnl_request_ops ethnl_module_eeprom_request_ops = {
	.request_cmd = ETHNL_REQ_MODULE_EEPROM_GET,
	.reply_cmd = ETHNL_KMSG_MODULE_EEPROM_REPLY,
	.hdr_attr = ETHTOOL_A_MODULE_EEPROM_HEADER,
	.req_info_size = sizeof(struct eeprom_req_info),
	.reply_data_size = sizeof(struct eeprom_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = 0,
	.parse_request = eeprom_parse_request,
	.prepare_data = eeprom_prepare_data,
	.reply_size = eeprom_reply_size,
	.fill_reply = eeprom_fill_reply,
	.cleanup_data = eeprom_cleanup_data,
	.set_validate = nullptr,
	.set = nullptr,
};
