"""lsblk, blkid, udevadm, cryptsetup, parted, wipefs, mkfs and hdparm stand-ins, and the
disk model behind simctl."""

import json
import os
import subprocess
import unittest

import yaml

from simtest import CREATE_OPTS, DISK1, DISK2, Follower, SimCase

COLUMNS = "NAME,HCTL,TYPE,VENDOR,MODEL,REV,RO,TRAN,SERIAL,SIZE,MOUNTPOINT,LABEL,UUID,FSTYPE,FSVER,FSSIZE,FSUSED," \
          "FSUSE%,FSAVAIL,PARTLABEL,PARTUUID,PTTYPE,START"


class Lsblk(SimCase):
    def lsblk(self, *args):
        return json.loads(self.ok("lsblk", "-J", "-b", "-o", COLUMNS, *args))["blockdevices"]

    def test_json_keys_types_and_tree(self):
        self.ok("zpool", *CREATE_OPTS, "tank", "mirror", DISK1, DISK2)
        devs = self.lsblk()
        keys = [c.lower() for c in COLUMNS.split(",")]
        by_name = {d["name"]: d for d in devs}
        self.assertEqual(sorted(by_name), ["mmcblk0", "sda", "sdb", "sdc", "sdd"])
        sda = by_name["sda"]
        self.assertEqual([k for k in sda if k != "children"], keys)
        self.assertEqual((sda["type"], sda["tran"], sda["hctl"], sda["ro"]), ("disk", "sata", "0:0:0:0", False))
        self.assertIsInstance(sda["size"], int)
        self.assertIsNone(sda["mountpoint"])
        self.assertIsNone(sda["fssize"])
        part = sda["children"][0]
        self.assertEqual((part["name"], part["type"], part["fstype"], part["label"]),
                         ("sda1", "part", "zfs_member", "tank"))
        self.assertIsInstance(part["start"], int)
        self.assertNotIn("children", by_name["sdc"])
        system = by_name["mmcblk0"]
        self.assertEqual([c["mountpoint"] for c in system["children"]], ["/boot/efi", "/"])
        self.assertIsInstance(system["children"][1]["fssize"], int)

    def test_inverse_flat_and_missing_devices(self):
        self.ok("parted", "-s", "/dev/sdc", "mklabel", "gpt")
        self.ok("parted", "-s", "/dev/sdc", "mkpart", "primary", "0%", "100%")
        inv = self.lsblk("-s", "/dev/sdc1")
        self.assertEqual([inv[0]["name"], inv[0]["children"][0]["name"]], ["sdc1", "sdc"])
        flat = json.loads(self.ok("lsblk", "-J", "-l", "-o", "NAME"))["blockdevices"]
        self.assertIn({"name": "sdc1"}, flat)
        self.assertTrue(all("children" not in d for d in flat))
        cases = [(["/dev/sdz"], 32, []), (["/dev/sdz", "/dev/sdc"], 64, ["sdc"])]
        for args, code, names in cases:
            with self.subTest(args=args):
                p = self.run_tool("lsblk", "-J", "-b", "-o", "NAME", *args)
                self.assertEqual(p.returncode, code)
                self.assertIn("lsblk: /dev/sdz: not a block device", p.stderr)
                got = json.loads(p.stdout)["blockdevices"] if p.stdout.strip() else []
                self.assertEqual([d["name"] for d in got], names)
        self.assertEqual(self.lsblk(DISK1)[0]["name"], "sda")


class BoardBays(SimCase):
    def test_board_configuration_numbers_the_bays_as_lsblk_addresses_them(self):
        path = self.host("/oem/board-config")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o664)
        with open(path) as f:
            board = yaml.safe_load(f)["main-board"]
        self.assertEqual(board["name"], "Tarvelle")
        bays = {b["hctl"]: b["slotNum"] for b in board["sata"]}
        self.assertEqual(sorted(bays.values()), [1, 2, 3, 4])
        # each disk's address as lsblk reports it names the bay it was laid in
        hctl = {d["name"]: d["hctl"] for d in json.loads(self.ok("lsblk", "-J", "-o", "NAME,HCTL"))["blockdevices"]}
        for d in self.state()["disks"].values():
            if d["transport"] == "sata":
                self.assertEqual(bays[hctl[d["name"]]], d["slot"], d["name"])

    def test_init_keeps_a_stored_configuration(self):
        path = self.host("/oem/board-config")
        with open(path, "w") as f:
            f.write("main-board:\n  name: OEM\n")
        self.ok("simctl", "init")
        with open(path) as f:
            self.assertEqual(f.read(), "main-board:\n  name: OEM\n")


class Partitions(SimCase):
    def test_partition_table_life(self):
        p = self.run_tool("parted", "-s", "/dev/sdc", "unit", "MiB", "print", "free", "-f", "-j")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(json.loads(p.stdout)["disk"]["label"], "unknown")
        self.assertNotIn("partitions", json.loads(p.stdout)["disk"])
        self.fails("parted", "-s", "/dev/sdc", "mkpart", "primary", "0%", "100%", err="unrecognised disk label")
        self.ok("parted", "-s", "/dev/sdc", "mklabel", "gpt")
        self.ok("parted", "-s", "/dev/sdc", "mkpart", "primary", "0%", "500000MiB")
        self.fails("parted", "-s", "/dev/sdc", "mkpart", "primary", "1000MiB", "2000MiB", err="closest location")
        self.ok("parted", "-s", "/dev/sdc", "mkpart", "primary", "500000MiB", "100%")
        disk = json.loads(self.ok("parted", "-s", "/dev/sdc", "unit", "MiB", "print", "free", "-f", "-j"))["disk"]
        self.assertEqual((disk["path"], disk["label"], disk["transport"], disk["max-partitions"]),
                         ("/dev/sdc", "gpt", "scsi", 128))
        parts = [e for e in disk["partitions"] if e["type"] != "free"]
        self.assertEqual([(e["number"], e["start"], e["end"]) for e in parts],
                         [(1, "1.00MiB", "500000MiB"), (2, "500000MiB", parts[1]["end"])])
        self.assertEqual(disk["partitions"][0]["type"], "free")
        self.assertTrue(disk["partitions"][0]["start"].endswith("MiB"))
        machine = self.ok("parted", "-s", "/dev/sdc", "unit", "MiB", "print", "free", "-m").splitlines()
        self.assertEqual(machine[0], "BYT;")
        self.assertEqual(machine[1].split(":")[0:3], ["/dev/sdc", disk["size"], "scsi"])
        self.assertTrue(any(line.endswith(":free;") for line in machine[2:]))
        self.ok("parted", "-s", "/dev/sdc", "rm", "2")
        self.fails("parted", "-s", "/dev/sdc", "rm", "2", code=1, err="Partition doesn't exist")

    def test_format_wipe_and_lookup(self):
        self.ok("parted", "-s", "/dev/sdd", "mklabel", "gpt")
        self.ok("parted", "-s", "/dev/sdd", "mkpart", "primary", "0%", "100%")
        self.ok("mkfs.ext4", "/dev/sdd1", "-F", "-L", "MyBackupDis", "-U", "1a2b3c4d-0000-4000-8000-000000000001")
        dev = json.loads(self.ok("lsblk", "-J", "-b", "-o", "NAME,FSTYPE,LABEL,UUID", "/dev/sdd1"))["blockdevices"][0]
        self.assertEqual(dev, {"name": "sdd1", "fstype": "ext4", "label": "MyBackupDis",
                               "uuid": "1a2b3c4d-0000-4000-8000-000000000001"})
        self.assertEqual(self.ok("blkid", "--uuid", "1a2b3c4d-0000-4000-8000-000000000001"), "/dev/sdd1\n")
        self.assertTrue(os.path.islink(self.host("/dev/disk/by-uuid/1a2b3c4d-0000-4000-8000-000000000001")))
        self.fails("mkfs.fat", "/dev/sdd1", "-n", "TWELVECHARSX", code=1, err="no longer than 11")
        self.ok("mkfs.exfat", "/dev/sdd1", "-L", "Stick")
        self.assertIn('TYPE="exfat"', self.ok("blkid", "/dev/sdd1"))
        out = self.ok("wipefs", "-a", "-f", "/dev/sdd1")
        self.assertIn("(exfat)", out)
        gone = self.run_tool("blkid", "-s", "TYPE", "-o", "value", "/dev/sdd1")
        self.assertEqual((gone.returncode, gone.stdout), (2, ""))
        self.assertIn("PARTUUID=", self.ok("blkid", "/dev/sdd1"))
        self.assertEqual(self.run_tool("blkid", "--uuid", "nope").returncode, 2)
        self.fails("mkfs.ext4", "/dev/sdz1", "-F", code=1)

    def test_pool_members_are_refused(self):
        self.ok("zpool", *CREATE_OPTS, "tank", "mirror", DISK1, DISK2)
        self.fails("mkfs.ext4", "/dev/sda1", "-F", code=1, err="apparently in use by the system")
        self.fails("wipefs", "-a", "/dev/sda1", code=1, err="Device or resource busy")


class Udev(SimCase):
    def test_info_queries(self):
        links = self.ok("udevadm", "info", "-q", "symlink", "-n", "sda").split()
        self.assertIn("disk/by-id/ata-TVL_HD4000-S_TVLS00001", links)
        self.assertEqual(sorted(l for l in links if l.startswith("disk/by-id"))[0],
                         "disk/by-id/ata-TVL_HD4000-S_TVLS00001")
        path = self.ok("udevadm", "info", "--query=path", "--name=/dev/sdb").strip()
        self.assertTrue(path.startswith("/devices/pci0000:00/") and "ata" in path and path.endswith("/block/sdb"))
        self.fails("udevadm", "info", "-q", "symlink", "-n", "sdz", code=1, err="Unknown device")
        self.ok("udevadm", "settle", "--timeout=10")

    def test_monitor_reports_hot_plug(self):
        f = Follower(["udevadm", "monitor", "--kernel", "--subsystem-match=block/disk",
                      "--subsystem-match=drm"], self.env)
        try:
            f.wait_for("KERNEL - the kernel uevent")
            self.ok("simctl", "disk", "remove", "--slot", "3")
            line = f.wait_for(" remove ")
            self.assertTrue(line.startswith("KERNEL["))
            self.assertTrue(line.rstrip().endswith("/block/sdc (block)"))
            self.assertIn("ata", line.split()[2])
            self.ok("simctl", "disk", "insert", "--slot", "3")
            self.assertIn("/block/sdc (block)", f.wait_for(" add "))
            name = self.ok("simctl", "disk", "add", "--transport", "usb").strip()
            self.assertIn("usb", f.wait_for(" add ").split()[2])
            self.assertTrue(os.path.exists(self.host("/dev/" + name)))
        finally:
            f.close()


class Luks(SimCase):
    KEY = "0123456789ab"

    def test_encrypted_pool_round_trip(self):
        uuid = "5f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"
        self.ok("cryptsetup", "luksFormat", "-c", "aes-xts-plain64", "-s", "256", "-h", "sha256", "--uuid=" + uuid,
                "--label=disk-abcde-" + uuid, "--batch-mode", "/dev/sda", input=self.KEY)
        self.assertEqual(self.ok("blkid", "--uuid", uuid), "/dev/sda\n")
        self.fails("cryptsetup", "luksOpen", "/dev/disk/by-uuid/" + uuid, "m1", input="wrong", code=2,
                   err="No key available with this passphrase.")
        self.ok("cryptsetup", "luksOpen", "/dev/disk/by-uuid/" + uuid, "disk-abcde-" + uuid, input=self.KEY)
        mapper = "/dev/mapper/disk-abcde-" + uuid
        self.assertTrue(os.path.exists(self.host(mapper)))
        self.fails("cryptsetup", "luksOpen", "/dev/disk/by-uuid/" + uuid, "disk-abcde-" + uuid, input=self.KEY,
                   code=5)
        self.ok("zpool", *CREATE_OPTS, "secure", mapper)
        disk = json.loads(self.ok("lsblk", "-J", "-o", "NAME,TYPE,FSTYPE,LABEL", "/dev/sda"))["blockdevices"][0]
        self.assertEqual((disk["fstype"], disk["label"]), ("crypto_LUKS", "disk-abcde-" + uuid))
        self.assertEqual(disk["children"][0], {"name": "disk-abcde-" + uuid, "type": "crypt",
                                               "fstype": "zfs_member", "label": "secure"})
        self.fails("cryptsetup", "luksClose", "disk-abcde-" + uuid, code=5, err="is still in use")
        self.ok("zpool", "export", "secure")
        self.ok("cryptsetup", "luksClose", "disk-abcde-" + uuid)
        self.fails("zpool", "import", "-d", "/dev/mapper", "secure", code=1)
        self.ok("cryptsetup", "luksOpen", "/dev/disk/by-uuid/" + uuid, "disk-abcde-" + uuid, input=self.KEY)
        self.ok("zpool", "import", "-d", "/dev/mapper", "secure")
        self.ok("cryptsetup", "luksChangeKey", "--tries=1", "--batch-mode", "/dev/disk/by-uuid/" + uuid,
                input=self.KEY + "\nnewkey000000")
        self.ok("cryptsetup", "luksOpen", "--tries=1", "--test-passphrase", "/dev/disk/by-uuid/" + uuid,
                input="newkey000000")
        self.fails("cryptsetup", "luksOpen", "--test-passphrase", "/dev/disk/by-uuid/" + uuid, input=self.KEY,
                   code=2)
        self.fails("cryptsetup", "luksClose", "nothing", code=4, err="is not active")

    def test_key_slots(self):
        uuid = "6a1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"
        dev = "/dev/disk/by-uuid/" + uuid
        self.ok("cryptsetup", "luksFormat", "--uuid=" + uuid, "--batch-mode", "/dev/sdb", input=self.KEY)
        self.fails("cryptsetup", "luksAddKey", "--batch-mode", dev, input="wrong\nsecond", code=2,
                   err="No key available with this passphrase.")
        self.ok("cryptsetup", "luksAddKey", "--batch-mode", dev, input=self.KEY + "\nsecond")
        # Both keys open the volume, each only in its own slot.
        for key, slot in ((self.KEY, "0"), ("second", "1")):
            self.ok("cryptsetup", "luksOpen", "--test-passphrase", dev, input=key)
            self.ok("cryptsetup", "luksOpen", "--test-passphrase", "--key-slot", slot, dev, input=key)
        self.fails("cryptsetup", "luksOpen", "--test-passphrase", "--key-slot", "0", dev, input="second", code=2)
        self.fails("cryptsetup", "luksAddKey", "--key-slot", "1", dev, input="second\nthird", code=1,
                   err="Key slot 1 is full")
        self.fails("cryptsetup", "luksOpen", "--test-passphrase", "--key-slot", "32", dev, input="second", code=1)
        # Removing a slot leaves the other key working.
        self.ok("cryptsetup", "luksKillSlot", "--batch-mode", dev, "0")
        self.fails("cryptsetup", "luksKillSlot", "--batch-mode", dev, "0", code=1, err="Keyslot 0 is not active.")
        self.fails("cryptsetup", "luksOpen", "--test-passphrase", dev, input=self.KEY, code=2)
        self.ok("cryptsetup", "luksOpen", "--test-passphrase", dev, input="second")
        # A freed slot is used again first.
        self.ok("cryptsetup", "luksAddKey", dev, input="second\nthird")
        self.ok("cryptsetup", "luksOpen", "--test-passphrase", "--key-slot", "0", dev, input="third")
        self.ok("cryptsetup", "luksRemoveKey", "--batch-mode", dev, input="second")
        self.fails("cryptsetup", "luksOpen", "--test-passphrase", dev, input="second", code=2)
        # The fault switch makes every key change of that one volume fail.
        self.ok("cryptsetup", "luksFormat", "--uuid=" + uuid.replace("6a", "7b", 1), "--batch-mode", "/dev/sdc",
                input=self.KEY)
        self.ok("simctl", "set", "luks-key-fail", uuid)
        self.fails("cryptsetup", "luksAddKey", dev, input="third\nfourth", code=5, err="Input/output error")
        self.fails("cryptsetup", "luksChangeKey", dev, input="third\nfourth", code=5)
        other = "/dev/disk/by-uuid/" + uuid.replace("6a", "7b", 1)
        self.ok("cryptsetup", "luksAddKey", other, input=self.KEY + "\nfourth")
        self.ok("simctl", "set", "luks-key-fail", "")
        self.ok("cryptsetup", "luksAddKey", dev, input="third\nfourth")

    def test_encrypted_member_pulled_and_put_back(self):
        names = {}
        for slot, dev in ((1, "/dev/sda"), (2, "/dev/sdb")):
            uuid = "%08d-1111-4222-8333-444444444444" % slot
            names[slot] = ("disk-abcde-" + uuid, uuid)
            self.ok("cryptsetup", "luksFormat", "--uuid=" + uuid, "--label=" + names[slot][0], "--batch-mode", dev,
                    input=self.KEY)
            self.ok("cryptsetup", "luksOpen", "/dev/disk/by-uuid/" + uuid, names[slot][0], input=self.KEY)
        self.ok("zpool", *CREATE_OPTS, "secure", "mirror", "/dev/mapper/" + names[1][0], "/dev/mapper/" + names[2][0])
        name, uuid = names[1]
        self.ok("simctl", "disk", "remove", "--slot", "1")
        self.assertIn("DEGRADED", self.ok("zpool", "status", "secure"))
        # the disk is gone: its uuid no longer resolves, the stale mapping is let go
        self.assertEqual(self.run_tool("blkid", "--uuid", uuid).returncode, 2)
        self.ok("cryptsetup", "luksClose", name, "--deferred")
        self.assertFalse(os.path.exists(self.host("/dev/mapper/" + name)))
        self.ok("simctl", "disk", "insert", "--slot", "1")
        disk = json.loads(self.ok("lsblk", "-J", "-o", "NAME,FSTYPE,LABEL,UUID", "/dev/sda"))["blockdevices"][0]
        self.assertEqual((disk["fstype"], disk["label"], disk["uuid"]), ("crypto_LUKS", name, uuid))
        self.fails("cryptsetup", "luksClose", name, code=4)
        self.ok("cryptsetup", "luksOpen", "/dev/disk/by-uuid/" + uuid, name, input=self.KEY)
        self.ok("zpool", "online", "secure", name)
        self.ok("zpool", "clear", "secure")
        self.assertIn(" state: ONLINE", self.ok("zpool", "status", "secure"))

    def test_deferred_close_waits_for_the_pool(self):
        uuid = "00000000-1111-4222-8333-444444444444"
        self.ok("cryptsetup", "luksFormat", "--uuid=" + uuid, "--batch-mode", "/dev/sdb", input=self.KEY)
        self.ok("cryptsetup", "luksOpen", "/dev/disk/by-uuid/" + uuid, "m", input=self.KEY)
        self.ok("zpool", *CREATE_OPTS, "tank", DISK1, "cache", "/dev/mapper/m")
        self.ok("cryptsetup", "luksClose", "m", "--deferred")
        self.assertTrue(os.path.exists(self.host("/dev/mapper/m")))
        self.ok("zpool", "remove", "tank", "m")
        self.ok("zpool", "status", "tank")
        self.assertFalse(os.path.exists(self.host("/dev/mapper/m")))


class Mounts(SimCase):
    def setUp(self):
        super().setUp()
        self.ok("parted", "-s", "/dev/sdd", "mklabel", "gpt")
        self.ok("parted", "-s", "/dev/sdd", "mkpart", "primary", "0%", "100%")
        self.ok("mkfs.ext4", "/dev/sdd1", "-F", "-L", "data")
        self.dir = self.host("/mnt/1a2b3c4d")
        os.makedirs(self.dir)

    def mounted_lines(self, prefix):
        out = subprocess.run("mount | grep '^%s' | awk '{print $1\" \"$3}'" % prefix, shell=True, env=self.env,
                             capture_output=True, text=True, timeout=30).stdout
        return out.splitlines()

    def test_files_live_on_the_device_between_mounts(self):
        self.ok("mount", "/dev/sdd1", self.dir)
        self.assertEqual(self.mounted_lines("/dev/sdd"), ["/dev/sdd1 " + self.dir])
        dev = json.loads(self.ok("lsblk", "-J", "-b", "-o", "NAME,MOUNTPOINT,FSSIZE,FSUSED", "/dev/sdd1"))
        self.assertEqual(dev["blockdevices"][0]["mountpoint"], self.dir)
        self.assertIsInstance(dev["blockdevices"][0]["fsused"], int)
        with open(os.path.join(self.dir, "photo.jpg"), "w") as f:
            f.write("jpeg")
        self.fails("mount", "/dev/sdd1", self.dir, code=32, err="already mounted")
        self.ok("umount", "-f", self.dir)
        self.assertEqual(os.listdir(self.dir), [])
        self.assertEqual(self.mounted_lines("/dev/sdd"), [])
        self.fails("umount", "-f", self.dir, code=32)
        self.ok("mount", "/dev/sdd1", self.dir)
        with open(os.path.join(self.dir, "photo.jpg")) as f:
            self.assertEqual(f.read(), "jpeg")
        self.ok("simctl", "disk", "remove", "--slot", "4")
        self.assertEqual(self.mounted_lines("/dev/sdd"), [])
        self.assertEqual(os.listdir(self.dir), [])

    def test_usb_stick_with_a_file_system(self):
        name = self.ok("simctl", "disk", "add", "--transport", "usb", "--format", "vfat", "--label", "STICK").strip()
        dev = json.loads(self.ok("lsblk", "-J", "-b", "-o", COLUMNS, "/dev/" + name))["blockdevices"][0]
        self.assertEqual((dev["tran"], dev["children"][0]["fstype"], dev["children"][0]["label"]),
                         ("usb", "vfat", "STICK"))
        self.fails("mount", "/dev/" + name, self.dir, code=32, err="wrong fs type")
        self.ok("mount", "/dev/%s1" % name, self.dir)
        os.makedirs(os.path.join(self.dir, ".tarvelle"))
        self.ok("simctl", "disk", "remove", "--name", name)
        self.assertEqual(os.listdir(self.dir), [])

    def mountinfo(self):
        """(source, mount point, type) of every line of the root's mount table."""
        rows = []
        with open(self.host("/proc/self/mountinfo")) as f:
            for line in f:
                fields = line.split()
                sep = fields.index("-")
                unescape = lambda s: s.replace("\\040", " ").replace("\\134", "\\")
                rows.append((unescape(fields[sep + 2]), unescape(fields[4]), fields[sep + 1]))
        return rows

    def test_mount_table_in_the_kernels_format(self):
        self.assertIn(("/dev/mmcblk0p2", "/", "ext4"), self.mountinfo())
        spaced = self.host("/mnt/with blank")
        os.makedirs(spaced)
        self.ok("mount", "/dev/sdd1", "/mnt/with blank")
        self.assertIn(("/dev/sdd1", "/mnt/with blank", "ext4"), self.mountinfo())
        self.ok("zpool", *CREATE_OPTS, "tank", "mirror", DISK1, DISK2)
        self.ok("zfs", "create", "-o", "mountpoint=/tank/data", "tank/data")
        self.assertIn(("tank/data", "/tank/data", "zfs"), self.mountinfo())
        self.ok("umount", "-f", "/mnt/with blank")
        self.ok("zfs", "unmount", "tank/data")
        rows = self.mountinfo()
        self.assertNotIn("/mnt/with blank", [r[1] for r in rows])
        self.assertNotIn("tank/data", [r[0] for r in rows])

    def test_refusals(self):
        self.ok("zpool", *CREATE_OPTS, "tank", "mirror", DISK1, DISK2)
        cases = [
            (["/dev/sda1", self.dir], "wrong fs type"),
            (["/dev/sdz1", self.dir], "special device /dev/sdz1 does not exist"),
            (["/dev/sdd1", self.host("/mnt/none")], "mount point does not exist"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.fails("mount", *args, code=32, err=err)
        self.ok("mount", "/dev/sdd1", self.dir)
        self.fails("mkfs.ext4", "/dev/sdd1", "-F", code=1, err="apparently in use")
        self.fails("parted", "-s", "/dev/sdd", "rm", "1", code=1, err="is being used")


class DiskModel(SimCase):
    def test_init_is_idempotent_and_bays_change(self):
        before = self.state()["disks"]
        import shutil
        shutil.rmtree(self.host("/dev/disk"))
        self.ok("simctl", "init")
        self.assertEqual(self.state()["disks"], before)
        self.assertTrue(os.path.islink(self.host("/dev/disk/by-id/ata-TVL_HD4000-S_TVLS00001")))
        self.assertEqual(sorted((d["slot"], d["transport"]) for d in before.values()),
                         [(1, "sata"), (2, "sata"), (3, "sata"), (4, "sata")])
        self.fails("simctl", "disk", "add", "--slot", "1", err="bay 1 is not empty")
        self.ok("simctl", "disk", "remove", "--slot", "4")
        self.assertFalse(os.path.exists(self.host("/dev/sdd")))
        self.fails("simctl", "disk", "remove", "--slot", "4", err="bay 4 is empty")
        name = self.ok("simctl", "disk", "add", "--slot", "5", "--size", "1000204886016").strip()
        self.assertEqual(self.state()["disks"][name]["size"], 1000204886016)
        self.ok("simctl", "disk", "insert", "--slot", "4")
        self.assertTrue(os.path.islink(self.host("/dev/disk/by-id/ata-TVL_HD4000-S_TVLS00004")))

    def test_power_state(self):
        self.assertIn("drive state is:  active/idle", self.ok("hdparm", "-C", "/dev/sdb"))
        self.ok("hdparm", "-y", "/dev/sdb")
        line = [l for l in self.ok("hdparm", "-C", "/dev/sdb").splitlines() if "state" in l][0]
        self.assertEqual(line.split()[3], "standby")
        self.assertNotEqual(self.run_tool("hdparm", "-C", "/dev/sdz").returncode, 0)

    def test_needs_a_root(self):
        env = dict(self.env)
        env.pop("TARVELLE_ROOT")
        p = subprocess.run(["zpool", "status"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertIn("TARVELLE_ROOT is not set", p.stderr)


if __name__ == "__main__":
    unittest.main()
