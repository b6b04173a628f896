#!/usr/bin/env python3
"""Makes the tree the attribute image is built from: files and a directory
with "user." attributes (two files share one) and access and default ACLs,
set through setxattr as the host's ACL attributes ("system.posix_acl_*",
little-endian, version 2)."""
import os
import shutil
import struct
import sys

USER_OBJ, USER, GROUP_OBJ, MASK, OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
UNDEFINED = 0xFFFFFFFF


def acl(entries):
    return struct.pack('<I', 2) + b''.join(struct.pack('<HHI', t, p, i) for t, p, i in entries)


def main(root):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, 'd'))
    for name, text in (('a', 'file a\n'), ('b', 'file b\n')):
        with open(os.path.join(root, name), 'w') as f:
            f.write(text)
    a, b, d = (os.path.join(root, n) for n in ('a', 'b', 'd'))
    os.setxattr(a, 'user.tag', b'v1')
    os.setxattr(a, 'user.color', b'blue')
    os.setxattr(b, 'user.tag', b'v1')
    os.setxattr(d, 'user.note', b'dir')
    os.setxattr(a, 'system.posix_acl_access',
                acl([(USER_OBJ, 6, UNDEFINED), (USER, 4, 1000), (GROUP_OBJ, 4, UNDEFINED), (MASK, 4, UNDEFINED),
                     (OTHER, 0, UNDEFINED)]))
    os.setxattr(d, 'system.posix_acl_default',
                acl([(USER_OBJ, 7, UNDEFINED), (USER, 5, 1000), (GROUP_OBJ, 5, UNDEFINED), (MASK, 5, UNDEFINED),
                     (OTHER, 0, UNDEFINED)]))


if __name__ == '__main__':
    main(sys.argv[1])
