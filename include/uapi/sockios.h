/* Socket ioctl numbers (type byte 0x89), in this processor's encoding. */
#pragma once

#define FIOSETOWN 0x8901
#define SIOCSPGRP 0x8902
#define FIOGETOWN 0x8903
#define SIOCGPGRP 0x8904
#define SIOCATMARK 0x8905
#define SIOCGSTAMP_OLD 0x8906
#define SIOCGSTAMPNS_OLD 0x8907
#define SIOCGIFCONF 0x8912
#define SIOCGIFBR 0x8940
#define SIOCSIFBR 0x8941
#define SIOCGSKNS 0x894C
#define SIOCGIFVLAN 0x8982
#define SIOCSIFVLAN 0x8983
#define SIOCBRADDBR 0x89A0
#define SIOCBRDELBR 0x89A1
/* Device-private commands. */
#define SIOCDEVPRIVATE 0x89F0
#define SIOCDEVPRIVATE_LAST 0x89FF
/* The 64-bit time forms: read direction, 16 bytes of data. */
#define SIOCGSTAMP_NEW 0x40108906
#define SIOCGSTAMPNS_NEW 0x40108907

/* The ioctl type byte of socket commands. */
#define SOCK_IOC_TYPE 0x89
