"""A plain file system without unnamed files: serves the folder SOURCE
through FUSE, passing every request through to it, and knows nothing of
O_TMPFILE, so the kernel refuses such an open with EOPNOTSUPP, as vfat and
many network and FUSE file systems do. For the export proof.

usage: plainfs.py SOURCE MOUNTPOINT

Prints "ready" once it serves; ends when MOUNTPOINT is unmounted.
"""

import errno
import os
import sys

import pyfuse3
import trio


class Plain(pyfuse3.Operations):
    def __init__(self, source):
        super().__init__()
        self.source = os.path.realpath(source)
        self.root_ino = os.lstat(self.source).st_ino
        self.paths = {pyfuse3.ROOT_INODE: self.source}

    # Nothing is cached by the kernel: every look comes here, so what the
    # source holds is what the mount shows.
    def _attrs(self, path):
        try:
            st = os.lstat(path)
        except OSError as e:
            raise pyfuse3.FUSEError(e.errno)
        a = pyfuse3.EntryAttributes()
        a.st_ino = pyfuse3.ROOT_INODE if st.st_ino == self.root_ino else st.st_ino + 1
        self.paths[a.st_ino] = path
        a.entry_timeout = 0
        a.attr_timeout = 0
        for f in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_rdev", "st_size", "st_blksize",
                  "st_blocks", "st_atime_ns", "st_mtime_ns", "st_ctime_ns"):
            setattr(a, f, getattr(st, f))
        return a

    def _path(self, inode):
        try:
            return self.paths[inode]
        except KeyError:
            raise pyfuse3.FUSEError(errno.ESTALE)

    def _child(self, parent, name):
        return os.path.join(self._path(parent), os.fsdecode(name))

    def _do(self, f, *args, **kwargs):
        try:
            return f(*args, **kwargs)
        except OSError as e:
            raise pyfuse3.FUSEError(e.errno)

    async def getattr(self, inode, ctx=None):
        return self._attrs(self._path(inode))

    async def lookup(self, parent_inode, name, ctx=None):
        return self._attrs(self._child(parent_inode, name))

    async def setattr(self, inode, attr, fields, fh, ctx):
        path = self._path(inode)
        if fields.update_mode:
            self._do(os.chmod, path, attr.st_mode & 0o7777)
        if fields.update_uid or fields.update_gid:
            self._do(os.lchown, path, attr.st_uid if fields.update_uid else -1,
                     attr.st_gid if fields.update_gid else -1)
        if fields.update_size:
            self._do(os.truncate, path, attr.st_size)
        if fields.update_atime or fields.update_mtime:
            st = os.lstat(path)
            self._do(os.utime, path, ns=(attr.st_atime_ns if fields.update_atime else st.st_atime_ns,
                                         attr.st_mtime_ns if fields.update_mtime else st.st_mtime_ns))
        return self._attrs(path)

    async def create(self, parent_inode, name, mode, flags, ctx):
        path = self._child(parent_inode, name)
        fd = self._do(os.open, path, flags | os.O_CREAT, mode)
        return pyfuse3.FileInfo(fh=fd), self._attrs(path)

    async def open(self, inode, flags, ctx):
        return pyfuse3.FileInfo(fh=self._do(os.open, self._path(inode), flags & ~os.O_CREAT))

    async def read(self, fh, off, size):
        return self._do(os.pread, fh, size, off)

    async def write(self, fh, off, buf):
        return self._do(os.pwrite, fh, buf, off)

    async def fsync(self, fh, datasync):
        self._do(os.fsync, fh)

    async def flush(self, fh):
        pass

    async def release(self, fh):
        os.close(fh)

    async def unlink(self, parent_inode, name, ctx):
        self._do(os.unlink, self._child(parent_inode, name))

    async def mkdir(self, parent_inode, name, mode, ctx):
        path = self._child(parent_inode, name)
        self._do(os.mkdir, path, mode)
        return self._attrs(path)

    async def rmdir(self, parent_inode, name, ctx):
        self._do(os.rmdir, self._child(parent_inode, name))

    async def rename(self, parent_inode_old, name_old, parent_inode_new, name_new, flags, ctx):
        old = self._child(parent_inode_old, name_old)
        new = self._child(parent_inode_new, name_new)
        if flags & ~pyfuse3.RENAME_NOREPLACE:
            raise pyfuse3.FUSEError(errno.EINVAL)
        if flags & pyfuse3.RENAME_NOREPLACE and os.path.lexists(new):
            raise pyfuse3.FUSEError(errno.EEXIST)
        self._do(os.rename, old, new)

    async def link(self, inode, new_parent_inode, new_name, ctx):
        path = self._child(new_parent_inode, new_name)
        self._do(os.link, self._path(inode), path, follow_symlinks=False)
        return self._attrs(path)

    async def opendir(self, inode, ctx):
        return inode

    async def readdir(self, fh, start_id, token):
        path = self._path(fh)
        names = sorted(self._do(os.listdir, path))
        for i, name in enumerate(names[start_id:], start_id):
            try:
                attrs = self._attrs(os.path.join(path, name))
            except pyfuse3.FUSEError:
                continue
            if not pyfuse3.readdir_reply(token, os.fsencode(name), attrs, i + 1):
                break

    async def releasedir(self, fh):
        pass


def main():
    source, mountpoint = sys.argv[1:3]
    options = set(pyfuse3.default_options)
    options.add("fsname=moltenbox-plainfs")
    pyfuse3.init(Plain(source), mountpoint, options)
    print("ready", flush=True)
    try:
        trio.run(pyfuse3.main)
    finally:
        pyfuse3.close(unmount=True)


if __name__ == "__main__":
    main()
