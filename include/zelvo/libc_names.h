/*
 * The kernel defines functions whose names the C library also uses
 * (memcpy, strlen, vsnprintf, ...). In the image they are the only ones.
 * In the host build the test program also links the C library, which the
 * test framework and sanitizers depend on, so the kernel's own versions
 * are renamed there: kernel code and tests call the kernel's function and
 * the C library keeps its own. Tests include every system header before the
 * first kernel header.
 */
#pragma once

#ifdef ZELVO_HOST_BUILD
#define memcpy zk_memcpy
#define memmove zk_memmove
#define memset zk_memset
#define memcmp zk_memcmp
#define memchr zk_memchr
#define memscan zk_memscan
#define strlen zk_strlen
#define strnlen zk_strnlen
#define strcpy zk_strcpy
#define strncpy zk_strncpy
#define strcat zk_strcat
#define strncat zk_strncat
#define strcmp zk_strcmp
#define strncmp zk_strncmp
#define strcasecmp zk_strcasecmp
#define strncasecmp zk_strncasecmp
#define strchr zk_strchr
#define strrchr zk_strrchr
#define strnchr zk_strnchr
#define strchrnul zk_strchrnul
#define strstr zk_strstr
#define strnstr zk_strnstr
#define strpbrk zk_strpbrk
#define strsep zk_strsep
#define strspn zk_strspn
#define strcspn zk_strcspn
#define strlcpy zk_strlcpy
#define strlcat zk_strlcat
#define strdup zk_strdup
#define strndup zk_strndup
#define sprintf zk_sprintf
#define snprintf zk_snprintf
#define vsprintf zk_vsprintf
#define vsnprintf zk_vsnprintf
#define sscanf zk_sscanf
#define vsscanf zk_vsscanf
#define bsearch zk_bsearch
#define qsort zk_qsort
#define isalnum zk_isalnum
#define isalpha zk_isalpha
#define iscntrl zk_iscntrl
#define isdigit zk_isdigit
#define isgraph zk_isgraph
#define islower zk_islower
#define isprint zk_isprint
#define ispunct zk_ispunct
#define isspace zk_isspace
#define isupper zk_isupper
#define isxdigit zk_isxdigit
#define isascii zk_isascii
#define toupper zk_toupper
#define tolower zk_tolower
#define toascii zk_toascii
/* Types the C library defines differently. */
#define dev_t zk_dev_t
#define tm zk_tm
#define timezone zk_timezone
#endif
