"""Power-cut proof: what a disk keeps after a power cut, taken from a record
of everything the file system asked of the disk.

For each file-system set-up a session is run on a disk that logs every write
and every flush (recorder.py behind a loop device with direct I/O): one that
creates an entry in a vault of 100 000 entries, and one fresh registration.
From each record, crash states are built: the disk at every flush, and disks
on which the writes since the last flush survived only as a random subset of
their 4 KiB pieces (a disk with a volatile cache may lose, tear and reorder
any of them, but nothing written before a completed flush). Each state is
mounted (the journal recovers) and checked as the user would find it:

  save      the vault is byte for byte the old one or the new one, the account
            files are untouched; if the session's last flush is in the state,
            the vault is the new one (its fsyncs had returned);
  register  no account, a verifier alone, or the complete account that logs
            in; if the session's last flush is in the state, the complete one;

  add, edit, remove (moltenbox-cli on the same vault) as save;
  merge     (moltenbox-cli, the small account's res, of another password,
            merged into the big vault: its one entry added) as save;
  passwd    (moltenbox-cli) the three files all the old ones or all the new
            ones, never a mix; the new ones once the last flush is in;
  restore   (moltenbox-cli, from a backup of the big vault into a small
            account of another password) likewise;
  backup    (moltenbox-cli, of the big vault) the new folder is whole (the
            copies and the manifest) or not there at all, and there once the
            last flush is in; res is untouched; the next backup is whole and
            removes the temporary folder a cut one left;

and in all of them the next run of the program ends in a scripted quit with
status 0, logs in with the one password that goes with the files found (or
registers, when there is no account), loads the vault and leaves no
temporary, staged or journal file in res.

Run as root by powercut.sh, inside a mount namespace of its own.
"""

import argparse
import concurrent.futures
import fcntl
import mmap
import os
import random
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

USER = "alice"
MASTER = "correct-horse"
MASTER2 = "battery-staple"
LOGIN = f"{USER}\n{MASTER}\n"
LOGIN2 = f"{USER}\n{MASTER2}\n"
REGISTER = f"{USER}\n{MASTER}\n{MASTER}\n"
CREATE = "3\nshop\nbob\ncustom\nhunter2 hunter2\n"
QUIT = "5\n"
PIECE = 4096
VAULT_FILES = ("auth.dat", "auth.hash", "manager.dat")
LOCK_FILE = ".lock"

# The set-ups: how to make the file system, the smallest image its mkfs
# accepts with room for two copies of the vault, how to mount it. mkfs
# discards nothing (the image is a fresh sparse file); xfs mounts its
# clones side by side only with nouuid, btrfs tells them apart by itself.
SETUPS = {
    "ext4-ordered": (["mkfs.ext4", "-q", "-F", "-E", "nodiscard"], 64, "ext4", "data=ordered"),
    "ext4-writeback": (["mkfs.ext4", "-q", "-F", "-E", "nodiscard"], 64, "ext4", "data=writeback"),
    "xfs": (["mkfs.xfs", "-q", "-f", "-K"], 300, "xfs", "nouuid"),
    "btrfs": (["mkfs.btrfs", "-q", "-f", "-K"], 128, "btrfs", ""),
}

# The sessions: the working directory in the image, the program (None for
# moltenbox, else moltenbox-cli's arguments), standard input, and what is
# checked of the states (see the top).
SESSIONS = {
    "save": ("vault", None, LOGIN + CREATE + QUIT, "save"),
    "register": ("fresh", None, REGISTER + QUIT, "register"),
    "add": ("vault", ["--password-fd", "0", "add", "shop", "bob", "--passphrase-fd", "0"],
            f"{MASTER}\nhunter2 hunter2\n", "save"),
    "edit": ("vault", ["--password-fd", "0", "edit", "--number", "1", "--user", "carol"],
             f"{MASTER}\n", "save"),
    "remove": ("vault", ["--password-fd", "0", "remove", "--number", "1", "--yes"], f"{MASTER}\n", "save"),
    # Ours does not open the small account: its password is the next line.
    "merge": ("vault", ["--password-fd", "0", "merge", "../small"], f"{MASTER}\n{MASTER2}\n", "save"),
    "passwd": ("vault", ["--password-fd", "0", "passwd", "--new-password-fd", "0"],
               f"{MASTER}\n{MASTER2}\n", "triple"),
    "restore": ("small", ["--password-fd", "0", "--user", USER, "restore", "../backup"],
                f"{MASTER}\n", "triple"),
    "backup": ("vault", ["backup", "../nightly"], "", "backup"),
}
BACKUP_FILES = ("auth.dat", "auth.hash", "manager.dat", "manifest")

stopping = threading.Event()


class Failure(Exception):
    """The proof cannot go on (not a violation: the set-up itself broke)."""


def run(cmd, **kw):
    kw.setdefault("capture_output", True)
    result = subprocess.run(cmd, **kw)
    if result.returncode != 0:
        err = result.stderr.decode(errors="replace").strip() if result.stderr else ""
        raise Failure(f"{' '.join(map(str, cmd))}: status {result.returncode}: {err}")
    return result


# --- loop devices and mounts, always undone -------------------------------

LOOP_GET_STATUS64 = 0x4C05
LOOP_SET_STATUS64 = 0x4C04
LO_FLAGS_AUTOCLEAR = 4
LO_FLAGS_OFFSET = 52  # of lo_flags in struct loop_info64


def attach(image, direct_io=False):
    cmd = ["losetup", "-f", "--show"] + (["--direct-io=on"] if direct_io else []) + [image]
    return run(cmd).stdout.decode().strip()


def backing_file(dev):
    try:
        with open(f"/sys/block/{os.path.basename(dev)}/loop/backing_file") as f:
            return f.read().strip()
    except OSError:
        return None


def detach(dev, image):
    # Only while the device still serves our image: once it is free another
    # test may have taken the same number.
    if backing_file(dev) == os.path.realpath(image):
        subprocess.run(["losetup", "-d", dev], capture_output=True)


def autoclear(dev):
    """Lets the kernel detach DEV when its mount goes, so that even a killed
    proof (whose mount namespace then dies) leaves no loop device behind."""
    try:
        fd = os.open(dev, os.O_RDONLY)
    except OSError:
        return
    try:
        info = bytearray(232)
        fcntl.ioctl(fd, LOOP_GET_STATUS64, info)
        (flags,) = struct.unpack_from("<I", info, LO_FLAGS_OFFSET)
        struct.pack_into("<I", info, LO_FLAGS_OFFSET, flags | LO_FLAGS_AUTOCLEAR)
        fcntl.ioctl(fd, LOOP_SET_STATUS64, info)
    except OSError:
        pass
    finally:
        os.close(fd)


def mount(dev, mnt, fstype, options):
    cmd = ["mount", "-t", fstype] + (["-o", options] if options else []) + [dev, mnt]
    return subprocess.run(cmd, capture_output=True)


def umount(mnt):
    for _ in range(50):
        if subprocess.run(["umount", mnt], capture_output=True).returncode == 0:
            return
        if not os.path.ismount(mnt):
            return
        time.sleep(0.1)
    subprocess.run(["umount", "-l", mnt], capture_output=True)
    raise Failure(f"{mnt} stayed busy; detached it lazily")


class Mounted:
    """An image attached to a free loop device and mounted on MNT; undone on
    leaving the block, whatever happened in it."""

    def __init__(self, image, mnt, setup, direct_io=False):
        self.image, self.mnt, self.setup, self.direct_io = image, mnt, setup, direct_io
        self.dev = None
        self.mounted = False
        self.error = None

    def __enter__(self):
        _, _, fstype, options = SETUPS[self.setup]
        os.makedirs(self.mnt, exist_ok=True)
        self.dev = attach(self.image, self.direct_io)
        try:
            result = mount(self.dev, self.mnt, fstype, options)
            if result.returncode != 0:
                self.error = result.stderr.decode(errors="replace").strip()
                return self
            self.mounted = True
            autoclear(self.dev)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        try:
            if self.mounted:
                umount(self.mnt)
                self.mounted = False
        finally:
            detach(self.dev, self.image)


# --- the program -----------------------------------------------------------


def program(binary, cwd, text, env=None, timeout=120, args=()):
    try:
        result = subprocess.run([binary, *args], cwd=cwd, input=text.encode(), capture_output=True,
                                env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, f"no end after {timeout} s"
    out = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    return result.returncode, out


def leftovers(res):
    # The session lock's file is made by any run and is no leftover, nor
    # the vault a restore keeps beside the one it puts in place.
    return sorted(n for n in os.listdir(res) if n not in VAULT_FILES and n != LOCK_FILE
                  and not n.startswith("manager.dat.before-restore-"))


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def read_folder(path):
    """The files of the folder PATH by name, or None when there is none."""
    try:
        names = sorted(os.listdir(path))
    except FileNotFoundError:
        return None
    return {n: read_or_none(os.path.join(path, n)) for n in names}


def backup_temps(parent):
    """The temporary folders of backups under way or cut short in PARENT."""
    return sorted(n for n in os.listdir(parent) if n.startswith(".moltenbox-backup."))


# --- images ----------------------------------------------------------------


def copy_sparse(src, dst):
    """Copies only the data extents: the images are mostly holes."""
    with open(src, "rb") as s, open(dst, "wb") as d:
        size = os.fstat(s.fileno()).st_size
        d.truncate(size)
        pos = 0
        while pos < size:
            try:
                start = os.lseek(s.fileno(), pos, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(s.fileno(), start, os.SEEK_HOLE)
            os.lseek(s.fileno(), start, os.SEEK_SET)
            os.lseek(d.fileno(), start, os.SEEK_SET)
            left = end - start
            while left:
                n = os.copy_file_range(s.fileno(), d.fileno(), left)
                if n == 0:
                    raise Failure(f"short copy of {src}")
                left -= n
            pos = end


def pieces(off, length):
    """The 4 KiB-aligned pieces of a write, as (offset, start, end) within it."""
    out = []
    pos = off
    while pos < off + length:
        end = min(off + length, (pos // PIECE + 1) * PIECE)
        out.append((pos, pos - off, end - off))
        pos = end
    return out


class Record:
    """A parsed log: events ("W", off, len, data_off), ("Z", off, len), ("F",),
    ("M", name), and the positions of the flushes and marks."""

    def __init__(self, log):
        self.events = []
        with open(log) as f:
            for line in f:
                kind, *rest = line.split()
                if kind == "M":
                    self.events.append((kind, rest[0]))
                else:
                    self.events.append((kind, *map(int, rest)))
        self.flushes = [i for i, e in enumerate(self.events) if e[0] == "F"]
        self.marks = {e[1]: i for i, e in enumerate(self.events) if e[0] == "M"}
        with open(log + ".data", "rb") as f:
            size = os.fstat(f.fileno()).st_size
            self.data = mmap.mmap(f.fileno(), size, prot=mmap.PROT_READ) if size else b""

    def writes(self, lo, hi):
        return [i for i in range(lo, hi) if self.events[i][0] in "WZ"]

    def count(self, kind, lo=0, hi=None):
        return sum(1 for e in self.events[lo:hi] if e[0] == kind)

    def apply(self, fd, index, part=None):
        """Writes event INDEX into FD, whole or only its bytes [start, end)."""
        e = self.events[index]
        start, end = part if part else (0, e[2])
        if e[0] == "W":
            os.pwrite(fd, self.data[e[3] + start:e[3] + end], e[1] + start)
        else:
            os.pwrite(fd, bytes(end - start), e[1] + start)


class State:
    """A crash state: every write before event DURABLE survived; of the
    writes in [DURABLE, CUT) only the 4 KiB pieces that SEED picks, each with
    probability KEEP."""

    def __init__(self, durable, cut=None, keep=0.0, seed=0):
        self.durable, self.cut, self.keep, self.seed = durable, cut or durable, keep, seed

    def torn(self):
        return self.cut > self.durable

    def describe(self):
        if not self.torn():
            return f"at event {self.durable}"
        return f"durable to event {self.durable}, then to event {self.cut} torn (keep {self.keep:.2f}, seed {self.seed})"

    def build(self, record, base, image):
        copy_sparse(base, image)
        fd = os.open(image, os.O_RDWR)
        try:
            for i in record.writes(0, self.durable):
                record.apply(fd, i)
            rng = random.Random(self.seed)
            for i in record.writes(self.durable, self.cut):
                e = record.events[i]
                for _, start, end in pieces(e[1], e[2]):
                    if rng.random() < self.keep:
                        record.apply(fd, i, (start, end))
        finally:
            os.close(fd)


def plan_states(record, budget, rng):
    """Every flush (and the start) is a state, then torn states between
    flushes, the interval picked uniformly among those that have writes."""
    bounds = [0] + [f + 1 for f in record.flushes]
    at_flush = [State(b) for b in bounds]
    if len(at_flush) > budget:
        at_flush = rng.sample(at_flush, budget)
    intervals = []
    for i, lo in enumerate(bounds):
        hi = record.flushes[i] if i < len(record.flushes) else len(record.events)
        ws = record.writes(lo, hi)
        if ws:
            intervals.append((lo, ws))
    torn = []
    for _ in range(max(0, budget - len(at_flush)) if intervals else 0):
        lo, ws = rng.choice(intervals)
        cut = ws[rng.randrange(len(ws))] + 1
        torn.append(State(lo, cut, rng.random(), rng.randrange(1 << 32)))
    return at_flush + torn


# --- one set-up ------------------------------------------------------------


class Proof:
    def __init__(self, args, work):
        self.args, self.work = args, work
        self.binary = args.binary
        self.shim_env = None
        if args.shim:
            self.shim_env = dict(os.environ)
            self.shim_env["LD_PRELOAD"] = args.shim
            # The ASan runtime must come first unless told otherwise.
            asan = self.shim_env.get("ASAN_OPTIONS", "")
            self.shim_env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"

    def make_base(self, setup, dir_):
        """A fresh file system with the two working directories: 'vault' with
        a registered account and a vault of ENTRIES entries, 'fresh' with an
        empty res. Returns the references read from it."""
        mkfs, size_mib, _, _ = SETUPS[setup]
        base = os.path.join(dir_, "base.img")
        with open(base, "wb") as f:
            f.truncate(size_mib << 20)
        run(mkfs + [base])
        mnt = os.path.join(dir_, "mnt")
        refs = {}
        with Mounted(base, mnt, setup) as m:
            if not m.mounted:
                raise Failure(f"{setup}: a fresh file system does not mount: {m.error}")
            for name in ("vault", "fresh", "small"):
                os.makedirs(os.path.join(mnt, name, "res"), mode=0o700)
            vault = os.path.join(mnt, "vault")
            rc, out = program(self.binary, vault, REGISTER + QUIT)
            if rc != 0 or "Goodbye" not in out:
                raise Failure(f"{setup}: registration failed: {out[-300:]}")
            run([self.args.tool, "build", os.path.join(vault, "res", "manager.dat"),
                 str(self.args.entries), MASTER])
            rc, out = program(self.binary, vault, LOGIN + QUIT)
            if rc != 0 or "[Loaded]" not in out:
                raise Failure(f"{setup}: the built vault does not load: {out[-300:]}")
            for f in VAULT_FILES:
                refs[f] = read_or_none(os.path.join(vault, "res", f))
            # A backup of the big vault, and a small account of another
            # password for it to be restored into.
            rc, out = program(self.args.cli, vault, "", args=["backup", "../backup"])
            if rc != 0:
                raise Failure(f"{setup}: the backup failed: {out[-300:]}")
            small = os.path.join(mnt, "small")
            rc, out = program(self.binary, small,
                              f"{USER}\n{MASTER2}\n{MASTER2}\n" + CREATE + QUIT)
            if rc != 0 or "Successfully added" not in out:
                raise Failure(f"{setup}: the small account failed: {out[-300:]}")
            for f in VAULT_FILES:
                refs["small/" + f] = read_or_none(os.path.join(small, "res", f))
        # The zeros mkfs wrote become holes, so each state copies only data.
        run(["fallocate", "--dig-holes", base])
        return base, refs

    def record(self, setup, session, base, dir_):
        """Runs SESSION on a copy of BASE behind the recording disk; returns
        the log and the final image."""
        image = os.path.join(dir_, f"{session}.img")
        log = os.path.join(dir_, f"{session}.log")
        fuse = os.path.join(dir_, f"{session}.fuse")
        mnt = os.path.join(dir_, "mnt")
        os.makedirs(fuse)
        copy_sparse(base, image)
        server = subprocess.Popen([sys.executable, self.args.recorder, image, fuse, log],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            if server.stdout.readline().strip() != b"ready":
                raise Failure(f"the recording disk did not start: {server.stderr.read().decode()}")
            disk = os.path.join(fuse, "disk")
            with Mounted(disk, mnt, setup, direct_io=True) as m:
                if not m.mounted:
                    raise Failure(f"{setup}: the recording disk does not mount: {m.error}")
                with open(f"/sys/block/{os.path.basename(m.dev)}/loop/dio") as f:
                    if f.read().strip() != "1":
                        raise Failure("the loop device does not use direct I/O on the recording disk")
                workdir, args, text, _ = SESSIONS[session]
                mark(fuse, "start")
                env = self.shim_env if self.shim_env else None
                binary = self.binary if args is None else self.args.cli
                rc, out = program(binary, os.path.join(mnt, workdir), text, env=env,
                                  args=args or ())
                mark(fuse, "end")
                if args is not None:
                    if rc != 0:
                        raise Failure(f"{setup} {session}: the recorded command failed: {out[-300:]}")
                elif rc != 0 or "Goodbye" not in out:
                    raise Failure(f"{setup} {session}: the recorded session failed: {out[-300:]}")
                if session == "save" and "Successfully added" not in out:
                    raise Failure(f"{setup}: the recorded session did not save: {out[-300:]}")
            mark(fuse, "unmounted")
        finally:
            subprocess.run(["fusermount3", "-u", fuse], capture_output=True)
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            if os.path.ismount(fuse):
                subprocess.run(["umount", "-l", fuse], capture_output=True)
        if server.returncode != 0:
            raise Failure(f"the recording disk failed: {server.stderr.read().decode()[-500:]}")
        os.rmdir(fuse)
        return Record(log), image

    def prove(self, setup):
        dir_ = os.path.join(self.work, setup)
        os.makedirs(dir_)
        started = time.monotonic()
        base, old = self.make_base(setup, dir_)
        summary = []
        violations = 0
        for session in SESSIONS:
            if stopping.is_set():
                break
            record, image = self.record(setup, session, base, dir_)
            if not self.shim_env and record.count("F", record.marks["start"], record.marks["end"]) == 0:
                raise Failure(f"{setup} {session}: no flush reached the recording disk during the session")
            new = self.final_files(setup, session, record, base, image, dir_, old)
            expect = Expect(session, old, new, record)
            rng = random.Random(f"{self.args.seed}/{setup}/{session}")
            budget = self.args.states // len(SESSIONS)
            states = plan_states(record, budget, rng)
            results = self.check_all(setup, session, record, base, expect, states, dir_)
            found = [r for r in results if r[1]]
            violations += len(found)
            shown = 0
            for state, why, _ in found:
                if shown < self.args.show:
                    print(f"  VIOLATION {setup} {session} state {state.describe()}: {'; '.join(t for _, t in why)}")
                    shown += 1
            outcomes, rules = {}, {}
            for _, why, outcome in results:
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                for rule in sorted({r for r, _ in why}):
                    rules[rule] = rules.get(rule, 0) + 1
            during = record.count("F", record.marks["start"], record.marks["end"])
            written = sum(e[2] for e in record.events if e[0] in "WZ")
            summary.append(
                f"{setup} {session}: record {record.count('W') + record.count('Z')} writes "
                f"({written / 1048576:.1f} MiB), {record.count('F')} flushes ({during} during the session); "
                f"{len(results)} states ({sum(1 for s in states if not s.torn())} at a flush); "
                + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items()))
                + f"; {len(found)} violations"
                + (" (" + ", ".join(f"{k} {v}" for k, v in sorted(rules.items())) + ")" if rules else ""))
            os.unlink(image)
        os.unlink(base)
        for line in summary:
            print(line)
        print(f"{setup}: {violations} violations, {time.monotonic() - started:.1f} s", flush=True)
        return violations

    def final_files(self, setup, session, record, base, image, dir_, old):
        """The files at the end of the record, after checking that the log
        rebuilds the final image exactly and that the session did its job."""
        rebuilt = os.path.join(dir_, "rebuilt.img")
        State(len(record.events)).build(record, base, rebuilt)
        if subprocess.run(["cmp", "-s", rebuilt, image]).returncode != 0:
            raise Failure(f"{setup} {session}: the log does not rebuild the recorded image")
        os.unlink(rebuilt)
        mnt = os.path.join(dir_, "mnt")
        workdir = SESSIONS[session][0]
        files = {}
        with Mounted(image, mnt, setup) as m:
            if not m.mounted:
                raise Failure(f"{setup}: the recorded image does not mount: {m.error}")
            res = os.path.join(mnt, workdir, "res")
            for f in VAULT_FILES:
                files[f] = read_or_none(os.path.join(res, f))
            if session in ("save", "add", "merge"):
                # The new vault holds exactly the old entries and the new one.
                dumps = []
                for vault in (os.path.join(dir_, "old.vault"), os.path.join(res, "manager.dat")):
                    if vault.endswith("old.vault"):
                        with open(vault, "wb") as f:
                            f.write(old["manager.dat"])
                    dumps.append(run([self.args.tool, "dump", vault, MASTER]).stdout)
                os.unlink(os.path.join(dir_, "old.vault"))
                if dumps[1] != dumps[0] + b"shop\tbob\thunter2 hunter2\n":
                    raise Failure(f"{setup}: the recorded save did not append exactly the new entry")
            elif session == "register" and (files["auth.dat"] is None or files["auth.hash"] is None):
                raise Failure(f"{setup}: the recorded registration left no complete account")
            elif SESSIONS[session][3] == "save" and files["manager.dat"] == old["manager.dat"]:
                raise Failure(f"{setup} {session}: the recorded command did not change the vault")
            elif session == "passwd" and files["auth.dat"] == old["auth.dat"]:
                raise Failure(f"{setup}: the recorded passwd did not change the account")
            elif session == "restore" and any(files[f] != old[f] for f in VAULT_FILES):
                raise Failure(f"{setup}: the recorded restore did not put the backup in place")
            elif session == "backup":
                files["nightly"] = read_folder(os.path.join(mnt, "nightly"))
                if (files["nightly"] is None or tuple(files["nightly"]) != BACKUP_FILES
                        or any(files["nightly"][f] != old[f] for f in VAULT_FILES)):
                    raise Failure(f"{setup}: the recorded backup did not copy res whole")
        return files

    def check_all(self, setup, session, record, base, expect, states, dir_):
        results = []
        with concurrent.futures.ThreadPoolExecutor(self.args.jobs) as pool:
            futures = [pool.submit(self.check, setup, session, record, base, expect, s, dir_, n)
                       for n, s in enumerate(states)]
            for f in futures:
                results.append(f.result())
        return results

    def check(self, setup, session, record, base, expect, state, dir_, n):
        if stopping.is_set():
            return state, [], "not run"
        image = os.path.join(dir_, f"state-{n}.img")
        mnt = os.path.join(dir_, f"state-{n}")
        try:
            state.build(record, base, image)
            with Mounted(image, mnt, setup) as m:
                if not m.mounted:
                    return state, [("mount", f"does not mount: {m.error}")], "unmountable"
                why, outcome = expect.check(self, state, os.path.join(mnt, SESSIONS[session][0]))
                return state, why, outcome
        finally:
            if os.path.exists(image):
                os.unlink(image)
            if os.path.isdir(mnt) and not os.path.ismount(mnt):
                os.rmdir(mnt)


def mark(fuse, name):
    with open(os.path.join(fuse, "control"), "w") as f:
        f.write(name + "\n")


class Expect:
    """What a user may find after a power cut during SESSION."""

    def __init__(self, session, old, new, record):
        self.session, self.old, self.new = session, old, new
        self.kind = SESSIONS[session][3]
        if session == "restore":
            # Restored into the small account: its files are the old ones.
            self.old = {f: old["small/" + f] for f in VAULT_FILES}
        # The session's fsyncs had all returned at the end mark, so every
        # state that keeps the last flush before it must show its result.
        before = [f for f in record.flushes if f < record.marks["end"]]
        self.settled_from = before[-1] + 1 if before else 0

    def check(self, proof, state, wd):
        res = os.path.join(wd, "res")
        settled = state.durable >= self.settled_from
        why = []
        got = {f: read_or_none(os.path.join(res, f)) for f in VAULT_FILES}
        if self.kind == "backup":
            return self.check_backup(proof, wd, settled, got)
        if self.kind == "triple":
            # Before the next run a mix is allowed once the journal is on
            # disk: that run finishes the change. What counts is after it.
            if all(got[f] == self.new[f] for f in VAULT_FILES):
                outcome = "new files"
            elif all(got[f] == self.old[f] for f in VAULT_FILES):
                outcome = "old files"
            else:
                outcome = "mixed files"
            return self.check_triple(proof, state, wd, settled, outcome)
        elif self.kind == "save":
            vault = got["manager.dat"]
            if vault is not None and vault == self.new["manager.dat"]:
                outcome = "new vault"
            elif vault is not None and vault == self.old["manager.dat"]:
                outcome = "old vault"
            else:
                outcome = "bad vault"
                why.append(("files", "the vault is missing" if vault is None else
                            f"the vault ({len(vault)} bytes) is neither the old nor the new one"))
            if settled and outcome != "new vault":
                why.append(("durability", "the session had ended, yet the vault is not the new one"))
            for f in ("auth.dat", "auth.hash"):
                if got[f] != self.old[f]:
                    why.append(("files", f"res/{f} changed"))
            text = LOGIN + QUIT
        else:
            account, verifier = got["auth.dat"], got["auth.hash"]
            if account is None:
                outcome = "no account" if verifier is None else "verifier only"
            else:
                outcome = "account"
                if account != self.new["auth.dat"]:
                    why.append(("files", f"the account file ({len(account)} bytes) is not the one written"))
            if verifier is not None and verifier != self.new["auth.hash"]:
                why.append(("files", f"the verifier ({len(verifier)} bytes) is not the one written"))
            if account is not None and verifier is None:
                why.append(("files", "an account file without its verifier, which is written first"))
            if settled and outcome != "account":
                why.append(("durability", "the registration had ended, yet there is no complete account"))
            if got["manager.dat"] is not None:
                why.append(("files", "a vault file appeared"))
            text = (LOGIN if account is not None else REGISTER) + QUIT
        if leftovers(res):
            outcome += " and leftovers"

        # The next run: a scripted quit that must end well and tidy up.
        vault_before = read_or_none(os.path.join(res, "manager.dat"))
        rc, out = program(proof.binary, wd, text)
        if rc != 0 or "Goodbye" not in out or "Invalid Credentials" in out:
            why.append(("next run", f"the next run failed (status {rc}): {out[-200:]!r}"))
        elif vault_before is not None and "[Loaded]" not in out:
            why.append(("next run", "the next run did not load the vault"))
        left = leftovers(res)
        if left:
            why.append(("next run", f"left in res after the next run: {' '.join(left)}"))
        if read_or_none(os.path.join(res, "manager.dat")) != vault_before:
            why.append(("next run", "the next run changed the vault"))
        if self.kind == "register" and read_or_none(os.path.join(res, "auth.dat")) != self.new["auth.dat"]:
            why.append(("next run", "after the next run the account file is not the user's"))
        return why, outcome


    def check_backup(self, proof, wd, settled, got):
        """backup: the new folder is whole or not there at all (and there
        once the session's last flush is in); res is untouched; the next
        backup, into another folder beside it, is whole and removes the
        temporary folder that a cut one left."""
        why = []
        root = os.path.dirname(wd)
        folder = read_folder(os.path.join(root, "nightly"))
        if folder is None:
            outcome = "no backup"
            if settled:
                why.append(("durability", "the backup had ended, yet its folder is not there"))
        elif folder == self.new["nightly"]:
            outcome = "whole backup"
        else:
            outcome = "bad backup"
            bad = [n for n in sorted(set(folder) | set(BACKUP_FILES))
                   if folder.get(n) != self.new["nightly"].get(n)]
            why.append(("files", "the backup folder is there but not whole: " + " ".join(bad)))
        for f in VAULT_FILES:
            if got[f] != self.old[f]:
                why.append(("files", f"res/{f} changed"))
        if backup_temps(root):
            outcome += " and a temporary folder"
        rc, out = program(proof.args.cli, wd, "", args=["backup", "../again"])
        if rc != 0 or read_folder(os.path.join(root, "again")) != self.new["nightly"]:
            why.append(("next run", f"the next backup is not whole (status {rc}): {out[-200:]!r}"))
        left = backup_temps(root)
        if left:
            why.append(("next run", f"left beside the backups after the next one: {' '.join(left)}"))
        left = leftovers(os.path.join(wd, "res"))
        if left:
            why.append(("next run", f"left in res after the next backup: {' '.join(left)}"))
        return why, outcome

    def check_triple(self, proof, state, wd, settled, outcome):
        """passwd and restore: after the next run, all three files are the
        old ones or all the new ones, and exactly the password that goes with
        them logs in and loads the vault."""
        res = os.path.join(wd, "res")
        why = []
        if os.path.exists(os.path.join(res, ".moltenbox-commit")):
            outcome += " and journal"
        elif leftovers(res):
            outcome += " and leftovers"
        new_password = MASTER2 if self.session == "passwd" else MASTER
        old_password = MASTER if self.session == "passwd" else MASTER2
        rc, out = program(proof.binary, wd, f"{USER}\n{new_password}\n" + QUIT)
        after = {f: read_or_none(os.path.join(res, f)) for f in VAULT_FILES}
        if all(after[f] == self.new[f] for f in VAULT_FILES):
            if rc != 0 or "Goodbye" not in out or "Invalid Credentials" in out or "[Loaded]" not in out:
                why.append(("next run", f"the new files, yet the new password fails (status {rc}): {out[-200:]!r}"))
        elif all(after[f] == self.old[f] for f in VAULT_FILES):
            if settled:
                why.append(("durability", "the command had ended, yet the files are the old ones"))
            if "Invalid Credentials" not in out:
                why.append(("next run", "the old files, yet the new password logs in"))
            rc, out = program(proof.binary, wd, f"{USER}\n{old_password}\n" + QUIT)
            if rc != 0 or "Goodbye" not in out or "Invalid Credentials" in out or "[Loaded]" not in out:
                why.append(("next run", f"the old files, yet the old password fails (status {rc}): {out[-200:]!r}"))
        else:
            mixed = [f for f in VAULT_FILES if after[f] != self.old[f]]
            why.append(("files", "after the next run a mix of old and new: changed " + " ".join(mixed)))
        left = leftovers(res)
        if left:
            why.append(("next run", f"left in res after the next run: {' '.join(left)}"))
        return why, outcome


# --- driver ----------------------------------------------------------------


def mounts_below(path):
    with open("/proc/self/mounts") as f:
        points = [line.split()[1] for line in f]
    return [p for p in points if p == path or p.startswith(path + "/")]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True, help="the moltenbox program")
    ap.add_argument("--tool", required=True, help="vault_tool")
    ap.add_argument("--cli", required=True, help="the moltenbox-cli program")
    ap.add_argument("--recorder", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "recorder.py"))
    ap.add_argument("--setups", default=",".join(SETUPS), help="comma-separated, of: " + ", ".join(SETUPS))
    ap.add_argument("--states", type=int, default=100, help="crash states per set-up (split over the sessions)")
    ap.add_argument("--entries", type=int, default=100000, help="entries in the saved vault")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--seed", default="1")
    ap.add_argument("--shim", help="LD_PRELOAD for the recorded sessions")
    ap.add_argument("--expect", choices=("clean", "violations"), default="clean",
                    help="clean: no state may break a rule; violations: each set-up must show some")
    ap.add_argument("--show", type=int, default=5, help="violations to print per session")
    ap.add_argument("--workdir", default="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    args = ap.parse_args()
    for f in ("binary", "tool", "shim"):
        if getattr(args, f):
            setattr(args, f, os.path.realpath(getattr(args, f)))

    def stop(signum, frame):
        stopping.set()
        raise KeyboardInterrupt
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop)

    work = os.path.realpath(tempfile.mkdtemp(prefix="moltenbox-powercut.", dir=args.workdir))
    started = time.monotonic()
    found = {}
    try:
        print(f"power-cut proof: seed {args.seed}, {args.states} states per set-up, "
              f"{args.jobs} jobs{', fsync disabled by ' + args.shim if args.shim else ''}", flush=True)
        for setup in args.setups.split(","):
            if setup not in SETUPS:
                raise Failure(f"unknown set-up {setup}")
            found[setup] = Proof(args, work).prove(setup)
    except Failure as e:
        print(f"ERROR: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        stopping.set()
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        for point in reversed(mounts_below(work)):
            subprocess.run(["umount", "-l", point], capture_output=True)
        if mounts_below(work):
            print(f"ERROR: could not unmount below {work}; left it", file=sys.stderr)
        else:
            subprocess.run(["rm", "-rf", "--one-file-system", work])
    total = sum(found.values())
    print(f"power-cut proof: {total} violations over {len(found)} set-ups, {time.monotonic() - started:.1f} s")
    if args.expect == "clean":
        return 0 if total == 0 else 1
    missed = [s for s, n in found.items() if n == 0]
    if missed:
        print(f"FAIL: with fsync disabled no violation was found on {', '.join(missed)}")
        return 1
    print("as expected, every set-up shows violations when fsync does nothing")
    return 0


if __name__ == "__main__":
    sys.exit(main())
