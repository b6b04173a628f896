// TLS alerts on a socket whose record layer the agent set up: the alert
// goes out as an alert record by asking for that record type in a control
// message.
#include <net/handshake.h>
#include <net/sock.h>
#include <zelvo/module.h>
#include <zelvo/net.h>
#include <zelvo/socket.h>
#include <zelvo/uio.h>
#include <uapi/socket.h>
#include <uapi/socket_numbers.h>

int tls_alert_send(struct socket *sock, u8 level, u8 description)
{
	u8 record_type = TLS_RECORD_TYPE_ALERT;
	u8 buf[CMSG_SPACE(sizeof(record_type))] __attribute__((aligned(4))) = {};
	struct msghdr msg = {};
	struct cmsghdr *cmsg;
	struct kvec iov;
	u8 alert[2];
	int ret;

	static_assert(sizeof(buf) == 16);
	alert[0] = level;
	alert[1] = description;
	iov.iov_base = alert;
	iov.iov_len = sizeof(alert);

	msg.msg_control = buf;
	msg.msg_controllen = sizeof(buf);
	msg.msg_flags = MSG_DONTWAIT;
	cmsg = (struct cmsghdr *)buf;
	cmsg->cmsg_level = SOL_TLS;
	cmsg->cmsg_type = TLS_SET_RECORD_TYPE;
	cmsg->cmsg_len = CMSG_LEN(sizeof(record_type));
	buf[CMSG_LEN(0)] = record_type;

	iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &iov, 1, iov.iov_len);
	ret = sock_sendmsg(sock, &msg);
	return ret < 0 ? ret : 0;
}

void tls_alert_recv(const struct sock *, const struct msghdr *msg, u8 *level, u8 *description)
{
	const u8 *data = (const u8 *)msg->msg_iter.kvec->iov_base;

	*level = data[0];
	*description = data[1];
}
EXPORT_SYMBOL(tls_alert_recv);

u8 tls_get_record_type(const struct sock *, const struct cmsghdr *cmsg)
{
	if (cmsg->cmsg_level != SOL_TLS || cmsg->cmsg_type != TLS_GET_RECORD_TYPE)
		return 0;
	return ((const u8 *)cmsg)[CMSG_LEN(0)];
}
EXPORT_SYMBOL(tls_get_record_type);
