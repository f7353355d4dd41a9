"""A disk that remembers: serves one image file, DIR/disk, through FUSE and
logs, in the order they arrive, every write and every flush made to it.

Attached with `losetup --direct-io=on`, the loop driver sends each block
write of the file system on top as a write here and each cache flush as an
fsync, so the log is what a disk with a volatile write cache would have
been asked to do. Writing a line to DIR/control puts a named mark into the
log (the test marks the end of a session that way).

usage: recorder.py IMAGE MOUNTPOINT LOG

LOG gets one line per event ("W OFFSET LENGTH DATAOFFSET", "Z OFFSET LENGTH"
for a range made zero, "F" for a flush, "M NAME" for a mark); the written
bytes go to LOG.data, back to back. IMAGE is changed in place as the disk
would be. The server ends when MOUNTPOINT is unmounted.
"""

import errno
import os
import stat
import sys

import pyfuse3
import trio

DISK_INODE = pyfuse3.ROOT_INODE + 1
CONTROL_INODE = pyfuse3.ROOT_INODE + 2
NAMES = {b"disk": DISK_INODE, b"control": CONTROL_INODE}

# fallocate modes the loop driver uses for discard and write-zeroes.
FALLOC_FL_KEEP_SIZE = 0x01
FALLOC_FL_PUNCH_HOLE = 0x02
FALLOC_FL_ZERO_RANGE = 0x10


class Recorder(pyfuse3.Operations):
    def __init__(self, image, log):
        super().__init__()
        self.fd = os.open(image, os.O_RDWR)
        self.size = os.fstat(self.fd).st_size
        self.log = open(log, "w", encoding="ascii")
        self.data = open(log + ".data", "wb")
        self.data_end = 0

    # Every handler runs to its end without awaiting, so requests are
    # handled, and logged, one at a time: a write is in the log before its
    # reply goes out, and so before any flush that depends on it arrives.

    async def getattr(self, inode, ctx=None):
        attr = pyfuse3.EntryAttributes()
        attr.st_ino = inode
        attr.st_nlink = 1
        attr.attr_timeout = 3600
        attr.entry_timeout = 3600
        if inode == pyfuse3.ROOT_INODE:
            attr.st_mode = stat.S_IFDIR | 0o700
            attr.st_nlink = 2
        elif inode == DISK_INODE:
            attr.st_mode = stat.S_IFREG | 0o600
            attr.st_size = self.size
        elif inode == CONTROL_INODE:
            attr.st_mode = stat.S_IFREG | 0o200
        else:
            raise pyfuse3.FUSEError(errno.ENOENT)
        return attr

    async def lookup(self, parent_inode, name, ctx=None):
        if parent_inode != pyfuse3.ROOT_INODE or name not in NAMES:
            raise pyfuse3.FUSEError(errno.ENOENT)
        return await self.getattr(NAMES[name])

    async def setattr(self, inode, attr, fields, fh, ctx):
        # Only the loop driver's and the shell's harmless requests arrive;
        # the disk's size never changes.
        return await self.getattr(inode)

    async def open(self, inode, flags, ctx):
        if inode not in (DISK_INODE, CONTROL_INODE):
            raise pyfuse3.FUSEError(errno.EISDIR)
        return pyfuse3.FileInfo(fh=inode)

    async def read(self, fh, off, size):
        if fh != DISK_INODE:
            raise pyfuse3.FUSEError(errno.EBADF)
        return os.pread(self.fd, size, off)

    async def write(self, fh, off, buf):
        if fh == CONTROL_INODE:
            for name in bytes(buf).decode("ascii").split():
                self.log.write(f"M {name}\n")
            self.log.flush()
            return len(buf)
        if off + len(buf) > self.size:
            raise pyfuse3.FUSEError(errno.ENOSPC)
        os.pwrite(self.fd, buf, off)
        self.data.write(buf)
        self.log.write(f"W {off} {len(buf)} {self.data_end}\n")
        self.data_end += len(buf)
        return len(buf)

    async def fallocate(self, fh, mode, off, length):
        # Discard and write-zeroes: the range reads as zeros afterwards.
        if fh != DISK_INODE or mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE):
            raise pyfuse3.FUSEError(errno.EOPNOTSUPP)
        length = max(0, min(length, self.size - off))
        os.pwrite(self.fd, bytes(length), off)
        self.log.write(f"Z {off} {length}\n")

    async def fsync(self, fh, datasync):
        if fh == DISK_INODE:
            os.fsync(self.fd)
            self.log.write("F\n")

    async def flush(self, fh):
        pass

    async def release(self, fh):
        pass

    async def opendir(self, inode, ctx):
        if inode != pyfuse3.ROOT_INODE:
            raise pyfuse3.FUSEError(errno.ENOTDIR)
        return inode

    async def readdir(self, fh, start_id, token):
        for i, (name, inode) in enumerate(NAMES.items()):
            if i >= start_id and not pyfuse3.readdir_reply(token, name, await self.getattr(inode), i + 1):
                break

    async def releasedir(self, fh):
        pass

    def close(self):
        self.log.close()
        self.data.close()
        os.close(self.fd)


def main():
    image, mountpoint, log = sys.argv[1:4]
    recorder = Recorder(image, log)
    options = set(pyfuse3.default_options)
    options.add("fsname=moltenbox-powercut")
    options.discard("default_permissions")
    pyfuse3.init(recorder, mountpoint, options)
    # Tell the test we are serving.
    print("ready", flush=True)
    try:
        trio.run(pyfuse3.main)
    finally:
        pyfuse3.close(unmount=True)
        recorder.close()


if __name__ == "__main__":
    main()
