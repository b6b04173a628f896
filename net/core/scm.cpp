// Socket-level control messages written into a receive's control buffer.
#include <net/scm.h>
#include <zelvo/socket.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <zelvo/math64.h>
#include <uapi/socket_numbers.h>

int put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data)
{
	unsigned int left = msg->msg_controllen;
	u8 hdr[sizeof(struct cmsghdr)];

	if (!msg->msg_control || left < sizeof(struct cmsghdr)) {
		msg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	unsigned int need = (unsigned int)sizeof(struct cmsghdr) + (unsigned int)len;
	if (left < need) {
		msg->msg_flags |= MSG_CTRUNC;
		need = left;
	}
	unsigned int data_len = need - (unsigned int)sizeof(struct cmsghdr);
	// The header says the length actually written, so a reader never runs past the buffer.
	put_unaligned_be32(need, hdr);
	put_unaligned_be32((u32)level, hdr + 4);
	put_unaligned_be32((u32)type, hdr + 8);
	if (msg->msg_control_is_user) {
		u8 __user *dst = (u8 __user *)msg->msg_control_user;

		check_object_size(data, data_len, true);
		if (!access_ok(dst, need) || copy_to_user(dst, hdr, sizeof(hdr)) ||
		    copy_to_user(dst + sizeof(hdr), data, data_len))
			return -EFAULT;
	} else {
		memcpy(msg->msg_control, hdr, sizeof(hdr));
		memcpy((u8 *)msg->msg_control + sizeof(hdr), data, data_len);
	}
	unsigned int step = CMSG_ALIGN(need);
	if (step > left)
		step = left;
	msg->msg_control = (u8 *)msg->msg_control + step;
	msg->msg_controllen = left - step;
	return 0;
}

/* Seconds rounded toward minus infinity and the nanoseconds above them. */
static s64 stamp_split(s64 ns, s32 *rem)
{
	s64 sec = div_s64_rem(ns, 1000000000, rem);

	if (*rem < 0) {
		sec--;
		*rem += 1000000000;
	}
	return sec;
}

void put_cmsg_scm_timestamping64(struct msghdr *msg, const struct scm_timestamping_internal *tss)
{
	u8 buf[48];

	for (int i = 0; i < 3; i++) {
		s32 rem;
		s64 sec = stamp_split(tss->ts[i], &rem);

		put_unaligned_be64((u64)sec, buf + 16 * i);
		put_unaligned_be64((u64)(s64)rem, buf + 16 * i + 8);
	}
	put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPING_NEW, sizeof(buf), buf);
}

void put_cmsg_scm_timestamping(struct msghdr *msg, const struct scm_timestamping_internal *tss)
{
	u8 buf[24];

	for (int i = 0; i < 3; i++) {
		s32 rem;
		s64 sec = stamp_split(tss->ts[i], &rem);

		put_unaligned_be32((u32)sec, buf + 8 * i);
		put_unaligned_be32((u32)rem, buf + 8 * i + 4);
	}
	put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPING_OLD, sizeof(buf), buf);
}
