"""The zpool and zfs stand-ins against the sequences the storage service performs."""

import os
import subprocess
import time
import unittest

from simtest import CREATE_OPTS, DISK1, DISK2, DISK3, DISK4, Follower, SimCase, parse_status


class PoolLifecycle(SimCase):
    def create_mirror(self, name="syspool"):
        self.ok("zpool", *CREATE_OPTS, name, "mirror", DISK1, DISK2)

    def test_mirror_degrades_is_replaced_and_survives_export_and_import(self):
        self.create_mirror()
        self.ok("zfs", "create", "-o", "mountpoint=/home/group/common/syspool", "syspool/common")
        with open(self.host("/home/group/common/syspool/keep.txt"), "w") as f:
            f.write("data")
        state, _, rows = parse_status(self.ok("zpool", "status", "syspool"))
        self.assertEqual(state, "ONLINE")
        self.assertEqual(rows, [(1, "mirror-0", "ONLINE"), (2, "ata-TVL_HD4000-S_TVLS00001", "ONLINE"),
                                (2, "ata-TVL_HD4000-S_TVLS00002", "ONLINE")])

        self.ok("simctl", "disk", "fail", "--slot", "2")
        state, _, rows = parse_status(self.ok("zpool", "status", "syspool"))
        self.assertEqual(state, "DEGRADED")
        self.assertEqual(rows[0], (1, "mirror-0", "DEGRADED"))
        self.assertEqual(rows[2], (2, "ata-TVL_HD4000-S_TVLS00002", "FAULTED"))

        self.ok("zpool", "replace", "-w", "syspool", "ata-TVL_HD4000-S_TVLS00002", DISK3)
        state, _, rows = parse_status(self.ok("zpool", "status", "syspool"))
        self.assertEqual(state, "ONLINE")
        self.assertEqual([r[1] for r in rows], ["mirror-0", "ata-TVL_HD4000-S_TVLS00001",
                                                "ata-TVL_HD4000-S_TVLS00003"])

        self.ok("zpool", "export", "syspool")
        self.fails("zpool", "status", "syspool", code=1, err="cannot open 'syspool': no such pool")
        self.assertFalse(os.path.exists(self.host("/home/group/common/syspool/keep.txt")))
        self.ok("zpool", "import", "-d", "/dev/disk/by-id", "syspool")
        self.assertEqual(parse_status(self.ok("zpool", "status", "syspool"))[0], "ONLINE")
        with open(self.host("/home/group/common/syspool/keep.txt")) as f:
            self.assertEqual(f.read(), "data")

    def test_replace_with_wait_returns_after_the_rebuild(self):
        self.ok("simctl", "set", "resilver-seconds", "3")
        self.create_mirror("tank")
        self.ok("zpool", "replace", "tank", "ata-TVL_HD4000-S_TVLS00001", DISK3)
        status = self.ok("zpool", "status", "tank")
        self.assertIn("resilver in progress", status)
        # during the rebuild the old and the new disk sit in a replacing group
        names = [r[1] for r in parse_status(status)[2]]
        self.assertEqual(names, ["mirror-0", "replacing-0", "ata-TVL_HD4000-S_TVLS00001",
                                 "ata-TVL_HD4000-S_TVLS00003", "ata-TVL_HD4000-S_TVLS00002"])
        started = time.time()
        self.ok("zpool", "replace", "-w", "tank", "ata-TVL_HD4000-S_TVLS00002", DISK4)
        self.assertGreater(time.time() - started, 0.5)
        status = self.ok("zpool", "status", "tank")
        self.assertIn("scan: resilvered", status)
        self.assertEqual([r[1] for r in parse_status(status)[2]],
                         ["mirror-0", "ata-TVL_HD4000-S_TVLS00003", "ata-TVL_HD4000-S_TVLS00004"])

    def test_pulled_disk_is_removed_until_it_is_back_online(self):
        self.create_mirror("tank")
        self.ok("simctl", "disk", "remove", "--slot", "1")
        state, _, rows = parse_status(self.ok("zpool", "status", "tank"))
        self.assertEqual((state, rows[1][2]), ("DEGRADED", "REMOVED"))
        self.assertFalse(os.path.lexists(self.host(DISK1)))
        out = self.ok("zpool", "online", "tank", "ata-TVL_HD4000-S_TVLS00001")
        self.assertIn("remains in faulted state", out)
        self.ok("simctl", "disk", "insert", "--slot", "1")
        self.assertTrue(os.path.exists(self.host(DISK1)))
        self.ok("zpool", "online", "tank", "ata-TVL_HD4000-S_TVLS00001")
        self.assertEqual(parse_status(self.ok("zpool", "status", "tank"))[0], "ONLINE")

    def test_single_disk_pool_without_its_disk_cannot_be_imported(self):
        self.ok("zpool", *CREATE_OPTS, "tank", DISK1)
        self.ok("simctl", "disk", "remove", "--slot", "1")
        self.assertEqual(parse_status(self.ok("zpool", "status", "tank"))[0], "SUSPENDED")
        self.ok("zpool", "export", "tank")
        self.fails("zpool", "import", "-d", "/dev/disk/by-id", "tank", code=1, err="cannot import 'tank'")
        self.ok("simctl", "disk", "insert", "--slot", "1")
        self.ok("zpool", "import", "-d", "/dev/disk/by-id", "tank")

    def test_layouts(self):
        cases = [
            (["mirror", DISK1, DISK2], [(1, "mirror-0"), (2, "ata-TVL_HD4000-S_TVLS00001"),
                                        (2, "ata-TVL_HD4000-S_TVLS00002")]),
            (["raidz", DISK1, DISK2, DISK3], [(1, "raidz1-0")] + [(2, d.split("/")[-1]) for d in (DISK1, DISK2, DISK3)]),
            (["raidz2", DISK1, DISK2, DISK3, DISK4], [(1, "raidz2-0")] + [(2, d.split("/")[-1]) for d in
                                                                          (DISK1, DISK2, DISK3, DISK4)]),
            ([DISK1, DISK2], [(1, "ata-TVL_HD4000-S_TVLS00001"), (1, "ata-TVL_HD4000-S_TVLS00002")]),
        ]
        for spec, want in cases:
            with self.subTest(spec=spec[0]):
                self.ok("zpool", *CREATE_OPTS, "tank", *spec)
                _, _, rows = parse_status(self.ok("zpool", "status", "tank"))
                self.assertEqual([(r[0], r[1]) for r in rows], want)
                self.ok("zpool", "destroy", "-f", "tank")

    def test_create_refusals(self):
        self.ok("zpool", *CREATE_OPTS, "tank", DISK1)
        cases = [
            (["tank", DISK2], "cannot create 'tank': pool already exists"),
            (["other", DISK1], "is part of active pool 'tank'"),
            (["other", "/dev/disk/by-id/ata-missing"], "cannot resolve path"),
            (["other", "mirror", DISK2], "mirror requires at least 2 devices"),
            (["mirror", DISK2, DISK3], "name is reserved"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.fails("zpool", *CREATE_OPTS, *args, code=1, err=err)
        self.ok("mkfs.ext4", "/dev/sdc", "-F", "-L", "x")
        self.fails("zpool", "create", "other", DISK3, err="contains a filesystem of type 'ext4'")
        self.ok("zpool", "create", "-f", "other", DISK3)

    def test_scrub_runs_for_a_while_and_reports_its_events(self):
        self.ok("simctl", "set", "scrub-seconds", "100")
        self.create_mirror("tank")
        self.ok("zpool", "events", "-c")
        self.fails("zpool", "scrub", "-s", "tank", code=1, err="there is no active scrub")
        self.ok("zpool", "scrub", "tank")
        self.assertTrue(parse_status(self.ok("zpool", "status", "tank"))[1])
        self.fails("zpool", "scrub", "tank", code=1, err="currently scrubbing")
        self.ok("simctl", "set", "clock-offset", "101")
        status = self.ok("zpool", "status", "tank")
        self.assertFalse(parse_status(status)[1])
        self.assertIn("scrub repaired 0B", status)
        classes = [line.split()[-1] for line in self.ok("zpool", "events", "-H").splitlines()]
        self.assertEqual(classes, ["sysevent.fs.zfs.scrub_start", "sysevent.fs.zfs.scrub_finish"])
        self.ok("zpool", "scrub", "tank")
        self.ok("zpool", "scrub", "-s", "tank")
        self.assertIn("sysevent.fs.zfs.scrub_abort", self.ok("zpool", "events", "-H"))

    def test_event_stream_follows_new_events(self):
        self.create_mirror("tank")
        self.ok("zpool", "events", "-c")
        f = Follower(["zpool", "events", "-Hf"], self.env)
        try:
            self.ok("zpool", "scrub", "tank")
            self.assertEqual(f.wait_for("scrub_start").split("\t")[-1].strip(), "sysevent.fs.zfs.scrub_start")
            f.wait_for("sysevent.fs.zfs.scrub_finish")
        finally:
            f.close()

    def test_hot_spare_takes_the_place_of_a_missing_member(self):
        self.create_mirror("tank")
        self.ok("zpool", "add", "-f", "tank", "spare", DISK3)
        _, _, rows = parse_status(self.ok("zpool", "status", "tank"))
        self.assertEqual(rows[-1], (1, "ata-TVL_HD4000-S_TVLS00003", "AVAIL"))
        self.ok("simctl", "disk", "remove", "--slot", "2")
        self.ok("zpool", "replace", "tank", "ata-TVL_HD4000-S_TVLS00002", "ata-TVL_HD4000-S_TVLS00003")
        self.assertIn("INUSE", self.ok("zpool", "status", "tank"))
        self.ok("zpool", "detach", "tank", "ata-TVL_HD4000-S_TVLS00002")
        state, _, rows = parse_status(self.ok("zpool", "status", "tank"))
        self.assertEqual(state, "ONLINE")
        self.assertEqual([r[1] for r in rows], ["mirror-0", "ata-TVL_HD4000-S_TVLS00001",
                                                "ata-TVL_HD4000-S_TVLS00003"])

    def test_attach_detach_add_remove(self):
        self.ok("zpool", *CREATE_OPTS, "tank", DISK1)
        self.ok("zpool", "attach", "tank", "ata-TVL_HD4000-S_TVLS00001", DISK2)
        self.assertEqual(parse_status(self.ok("zpool", "status", "tank"))[2][0], (1, "mirror-0", "ONLINE"))
        self.ok("zpool", "detach", "tank", "ata-TVL_HD4000-S_TVLS00002")
        self.assertEqual(parse_status(self.ok("zpool", "status", "tank"))[2],
                         [(1, "ata-TVL_HD4000-S_TVLS00001", "ONLINE")])
        self.fails("zpool", "detach", "tank", "ata-TVL_HD4000-S_TVLS00001", code=1,
                   err="only applicable to mirror and replacing vdevs")
        self.ok("zpool", "add", "-f", "tank", "cache", DISK3)
        self.ok("zpool", "add", "-f", "tank", "log", DISK4)
        names = [r[1] for r in parse_status(self.ok("zpool", "status", "tank"))[2]]
        self.assertEqual(names, ["ata-TVL_HD4000-S_TVLS00001", "ata-TVL_HD4000-S_TVLS00004",
                                 "ata-TVL_HD4000-S_TVLS00003"])
        self.ok("zpool", "remove", "tank", "ata-TVL_HD4000-S_TVLS00003")
        self.fails("zpool", "remove", "tank", "nope", code=1, err="no such device in pool")

    def test_attach_to_raidz_is_refused(self):
        self.ok("zpool", *CREATE_OPTS, "tank", "raidz", DISK1, DISK2, DISK3)
        self.fails("zpool", "attach", "tank", "raidz1-0", DISK4, code=1,
                   err="can only attach to mirrors and top-level disks")

    def test_export_all_then_import_each(self):
        self.ok("zpool", *CREATE_OPTS, "syspool", DISK1)
        self.ok("zpool", *CREATE_OPTS, "pool-a1f", DISK2)
        self.ok("zpool", "export", "-af")
        self.assertEqual(self.ok("zpool", "list", "-H", "-o", "name"), "no pools available\n")
        for name in ("syspool", "pool-a1f"):
            self.ok("zpool", "import", "-d", "/dev/disk/by-id", name)
        self.assertEqual(self.ok("zpool", "list", "-H", "-o", "name").split(), ["pool-a1f", "syspool"])

    def test_pool_properties_and_list(self):
        self.create_mirror("tank")
        self.ok("zpool", "set", "autotrim=on", "tank")
        self.assertEqual(self.ok("zpool", "get", "-H", "-o", "value", "autotrim", "tank"), "on\n")
        self.fails("zpool", "set", "bogus=1", "tank", code=2, err="not a valid pool or vdev property")
        fields = self.ok("zpool", "list", "-Hp", "-o", "name,size,allocated,free,health", "tank").rstrip("\n")
        name, size, alloc, free, health = fields.split("\t")
        self.assertEqual((name, health), ("tank", "ONLINE"))
        self.assertEqual(int(size), int(alloc) + int(free))
        self.fails("zpool", "list", "nopool", code=1, err="cannot open 'nopool': no such pool")


class Datasets(SimCase):
    def setUp(self):
        super().setUp()
        self.ok("zpool", *CREATE_OPTS, "pool-abc", "mirror", DISK1, DISK2)

    def test_space_dataset_with_quota_is_a_real_folder(self):
        self.ok("zfs", "create", "-o", "mountpoint=none", "pool-abc/alice")
        self.ok("zfs", "create", "-o", "mountpoint=/home/alice/main/pool-abc", "pool-abc/alice/main")
        folder = self.host("/home/alice/main/pool-abc")
        self.assertTrue(os.path.isdir(folder))
        self.assertEqual(self.ok("zfs", "get", "-Hp", "-o", "value", "quota", "pool-abc/alice/main"), "0\n")
        self.ok("zfs", "set", "quota=1073741824", "pool-abc/alice/main")
        used, avail, quota = map(int, self.ok("zfs", "list", "-Hp", "-o", "used,available,quota",
                                              "pool-abc/alice/main").split())
        self.assertEqual(quota, 1073741824)
        self.assertEqual(used + avail, quota)
        with open(os.path.join(folder, "big.bin"), "wb") as f:
            f.write(b"\0" * 3 * 1024 * 1024)
        used2 = int(self.ok("zfs", "list", "-Hp", "-o", "used", "pool-abc/alice/main"))
        self.assertEqual(used2 - used, 3 * 1024 * 1024)
        self.ok("zfs", "set", "quota=none", "pool-abc/alice/main")
        self.assertEqual(self.ok("zfs", "get", "-Hp", "-o", "value", "quota", "pool-abc/alice/main"), "0\n")
        mounts = self.ok("zfs", "list", "-H", "-o", "mountpoint").split("\n")
        self.assertIn("/home/alice/main/pool-abc", mounts)
        self.assertIn("none", mounts)

    def test_dataset_errors(self):
        cases = [
            (["zfs", "create", "pool-abc/a/b"], "cannot create 'pool-abc/a/b': parent does not exist"),
            (["zfs", "create", "nopool/a"], "no such pool 'nopool'"),
            (["zfs", "list", "pool-abc/none"], "cannot open 'pool-abc/none': dataset does not exist"),
            (["zfs", "set", "quota=lots", "pool-abc"], "bad numeric value"),
            (["zfs", "set", "color=red", "pool-abc"], "invalid property 'color'"),
            (["zfs", "destroy", "pool-abc"], "operation does not apply to pools"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.fails(*args, code=1, err=err)
        self.ok("zfs", "create", "-o", "mountpoint=none", "pool-abc/group")
        self.ok("zfs", "create", "-o", "mountpoint=/home/group/common/pool-abc", "pool-abc/group/common")
        self.fails("zfs", "create", "pool-abc/group", code=1, err="dataset already exists")
        self.fails("zfs", "destroy", "pool-abc/group", code=1, err="filesystem has children")
        self.ok("zfs", "destroy", "-Rfr", "pool-abc/group")
        self.assertEqual(self.ok("zfs", "list", "-H", "-o", "name"), "pool-abc\n")

    def test_usage_line_has_three_exact_fields(self):
        self.ok("zfs", "create", "-o", "mountpoint=/home/bob/main/pool-abc", "pool-abc/bob")
        out = self.ok("zfs", "list", "-Hp", "-o", "used,available,quota", "pool-abc/bob")
        fields = out.rstrip("\n").split("\t")
        self.assertEqual(len(fields), 3)
        self.assertTrue(all(f.isdigit() for f in fields), fields)
        self.assertEqual(fields[2], "0")

    def test_mount_lists_mounted_datasets(self):
        import subprocess
        self.ok("zfs", "create", "-o", "mountpoint=/home/group/common/pool-abc", "pool-abc/common")

        def listed(path):
            # the mount test of the OS helpers: `mount` output holds the path
            out = subprocess.run(["mount"], env=self.env, capture_output=True, text=True, timeout=30).stdout
            return path in out
        self.assertTrue(listed("/home/group/common/pool-abc"))
        self.ok("umount", "-f", self.host("/home/group/common/pool-abc"))
        self.assertFalse(listed("/home/group/common/pool-abc"))
        self.ok("zfs", "mount", "-R", "pool-abc")
        self.assertTrue(listed("/home/group/common/pool-abc"))

    def test_mountpoint_change_moves_files(self):
        self.ok("zfs", "create", "-o", "mountpoint=/srv/a", "pool-abc/a")
        with open(self.host("/srv/a/f"), "w") as f:
            f.write("x")
        self.ok("zfs", "set", "mountpoint=/srv/b", "pool-abc/a")
        self.assertTrue(os.path.exists(self.host("/srv/b/f")))
        self.assertFalse(os.path.exists(self.host("/srv/a/f")))
        self.ok("zfs", "unmount", "pool-abc/a")
        self.assertEqual(self.ok("zfs", "get", "-H", "-o", "value", "mounted", "pool-abc/a"), "no\n")
        self.ok("zfs", "mount", "-R", "pool-abc")
        self.assertTrue(os.path.exists(self.host("/srv/b/f")))

    def test_volume_appears_as_a_zd_device(self):
        self.ok("zfs", "create", "-p", "-V", "10000000000B", "-s", "pool-abc/alice/main/zvol_1700000000000")
        link = self.host("/dev/zvol/pool-abc/alice/main/zvol_1700000000000")
        self.assertEqual(os.path.basename(os.path.realpath(link)), "zd0")
        line = self.ok("zfs", "list", "-t", "volume", "-H").rstrip("\n").split("\t")
        self.assertEqual(line[0], "pool-abc/alice/main/zvol_1700000000000")
        self.assertEqual(line[4], "-")
        self.assertIn('"name": "zd0"', self.ok("lsblk", "-J", "-o", "NAME"))
        self.ok("zfs", "destroy", "-f", "pool-abc/alice/main/zvol_1700000000000")
        self.assertFalse(os.path.lexists(link))


class Snapshots(SimCase):
    def setUp(self):
        super().setUp()
        self.ok("zpool", *CREATE_OPTS, "syspool", DISK1)
        self.ok("zfs", "create", "-o", "mountpoint=/home/alice/main/syspool", "syspool/alice")
        self.dir = self.host("/home/alice/main/syspool")

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def test_snapshot_list_rollback_and_diff(self):
        self.write("a.txt", "one")
        self.write("gone.txt", "bye")
        self.ok("zfs", "snapshot", "syspool/alice@backup", "-r")
        fields = self.ok("zfs", "list", "-Hp", "-o", "name,used,avail,refer,mountpoint,creation", "-t", "snapshot",
                         "syspool/alice").rstrip("\n").split("\t")
        self.assertEqual(fields[0], "syspool/alice@backup")
        self.assertEqual((fields[2], fields[4]), ("-", "-"))
        self.assertAlmostEqual(int(fields[5]), time.time(), delta=60)

        self.write("a.txt", "changed!")
        self.write("new.txt", "hello")
        os.unlink(os.path.join(self.dir, "gone.txt"))
        diff = [line.split("\t") for line in self.ok("zfs", "diff", "-Hth", "syspool/alice@backup").splitlines()]
        got = sorted((d[1], d[2]) for d in diff)
        self.assertEqual(got, [("+", "/home/alice/main/syspool/new.txt"), ("-", "/home/alice/main/syspool/gone.txt"),
                               ("M", "/home/alice/main/syspool/a.txt")])
        sec, nsec = diff[0][0].split(".")
        self.assertTrue(sec.isdigit() and len(nsec) == 9)

        os.rename(os.path.join(self.dir, "new.txt"), os.path.join(self.dir, "renamed.txt"))
        self.ok("zfs", "snapshot", "syspool/alice@later")
        self.fails("zfs", "rollback", "syspool/alice@backup", code=1, err="more recent snapshots")
        self.ok("zfs", "rollback", "-r", "syspool/alice@backup")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.txt", "gone.txt"])
        with open(os.path.join(self.dir, "a.txt")) as f:
            self.assertEqual(f.read(), "one")
        self.assertEqual(self.ok("zfs", "diff", "-Hth", "syspool/alice@backup"), "")
        self.assertEqual(self.ok("zfs", "list", "-H", "-o", "name", "-t", "snapshot", "syspool/alice"),
                         "syspool/alice@backup\n")

    def test_rename_is_one_entry_with_both_paths(self):
        self.write("old name.txt", "x")
        self.ok("zfs", "snapshot", "syspool/alice@s")
        os.rename(os.path.join(self.dir, "old name.txt"), os.path.join(self.dir, "new.txt"))
        lines = self.ok("zfs", "diff", "-Hth", "syspool/alice@s").splitlines()
        self.assertEqual(len(lines), 1)
        self.assertEqual(lines[0].split("\t")[1:], ["R", "/home/alice/main/syspool/old name.txt",
                                                    "/home/alice/main/syspool/new.txt"])
        escaped = self.ok("zfs", "diff", "-Ht", "syspool/alice@s")
        self.assertIn("old\\0040name.txt", escaped)

    def test_snapshot_errors(self):
        self.ok("zfs", "snapshot", "syspool/alice@s")
        cases = [
            (["zfs", "snapshot", "syspool/alice@s"], "dataset already exists"),
            (["zfs", "snapshot", "syspool/none@s"], "dataset does not exist"),
            (["zfs", "destroy", "syspool/alice@nope"], "could not find any snapshots to destroy"),
            (["zfs", "rollback", "syspool/alice@nope"], "dataset does not exist"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.fails(*args, code=1, err=err)
        self.assertEqual(self.run_tool("zfs", "list", "-Hp", "-t", "snapshot", "syspool/none").stdout, "")
        self.ok("zfs", "destroy", "syspool/alice@s")

    def test_rename(self):
        self.write("a.txt", "one")
        self.ok("zfs", "snapshot", "syspool/alice@backup-new")
        self.ok("zfs", "rename", "syspool/alice@backup-new", "syspool/alice@backup")
        self.ok("zfs", "rename", "syspool/alice@backup", "kept")
        self.assertEqual(self.ok("zfs", "list", "-H", "-o", "name", "-t", "snapshot", "syspool/alice"),
                         "syspool/alice@kept\n")
        cases = [
            (["zfs", "rename", "syspool/alice@nope", "syspool/alice@x"], "dataset does not exist"),
            (["zfs", "rename", "syspool/alice@kept", "syspool/alice@x/y"], "invalid character"),
            (["zfs", "rename", "syspool/alice@kept", "syspool/bob@x"], "must be part of same dataset"),
            (["zfs", "rename", "syspool/alice", "other/alice"], "within same pool"),
            (["zfs", "rename", "syspool/alice", "syspool/x/y"], "parent does not exist"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.fails(*args, code=1, err=err)
        # A file system renamed keeps its files and snapshots; its inherited mount moves.
        self.ok("zfs", "create", "-o", "mountpoint=none", "syspool/users")
        self.ok("zfs", "create", "syspool/alice/docs")
        self.ok("zfs", "rename", "syspool/alice/docs", "syspool/users/docs")
        self.ok("zfs", "rename", "syspool/alice", "syspool/ann")
        self.assertEqual(self.ok("zfs", "list", "-H", "-o", "name", "-t", "snapshot", "syspool/ann"),
                         "syspool/ann@kept\n")
        with open(os.path.join(self.dir, "a.txt")) as f:
            self.assertEqual(f.read(), "one")

    def test_a_busy_dataset_is_not_destroyed(self):
        self.write("a.txt", "keep")
        holder = subprocess.Popen(["sleep", "60"], cwd=self.dir)
        try:
            deadline = time.time() + 10
            while os.readlink("/proc/%d/cwd" % holder.pid) != os.path.realpath(self.dir) and time.time() < deadline:
                time.sleep(0.02)
            self.fails("zfs", "destroy", "-Rfr", "syspool/alice", code=1, err="pool or dataset is busy")
            self.assertTrue(os.path.exists(os.path.join(self.dir, "a.txt")))
        finally:
            holder.kill()
            holder.wait()
        self.ok("zfs", "destroy", "-Rfr", "syspool/alice")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "a.txt")))


if __name__ == "__main__":
    unittest.main()
