"""smartctl, sensors and the hwmon tree, dmidecode, modprobe and the power programs."""

import json
import os
import subprocess
import threading
import unittest

from simtest import SIM, SimCase


class Smart(SimCase):
    def smart(self, dev, dtype="sat"):
        p = self.run_tool("smartctl", "-a", "-d", dtype, dev, "-j")
        return p.returncode, json.loads(p.stdout)

    def test_scan_lines_split_into_path_and_type(self):
        self.ok("simctl", "disk", "add", "--transport", "nvme")
        self.ok("simctl", "disk", "add", "--transport", "usb")
        out = subprocess.run("smartctl --scan-open | awk '/^\\/dev/{print $1 \"|\" $3}'", shell=True, env=self.env,
                             capture_output=True, text=True, timeout=30).stdout.split()
        self.assertIn("/dev/sda|sat", out)
        self.assertIn("/dev/nvme0|nvme", out)
        self.assertIn("/dev/sde|sntjmicron", out)

    def test_documents_carry_the_keys_the_health_check_reads(self):
        code, doc = self.smart("/dev/sda")
        self.assertEqual(code, 0)
        names = {row["name"]: row for row in doc["ata_smart_attributes"]["table"]}
        for n in ("Raw_Read_Error_Rate", "Seek_Error_Rate", "Spin_Retry_Count", "Reallocated_Sector_Ct"):
            self.assertIn(n, names)
        row = names["Reallocated_Sector_Ct"]
        self.assertEqual(sorted(row), ["flags", "id", "name", "raw", "thresh", "value", "when_failed", "worst"])
        self.assertEqual(row["raw"]["value"], 0)
        self.assertTrue(doc["smart_status"]["passed"])
        self.assertNotIn("remaining_percent", doc["ata_smart_data"]["self_test"]["status"])
        self.ok("simctl", "disk", "fail", "--slot", "1")
        code, doc = self.smart("/dev/sda")
        self.assertNotEqual(code & 8, 0)
        self.assertFalse(doc["smart_status"]["passed"])
        names = {row["name"]: row for row in doc["ata_smart_attributes"]["table"]}
        self.assertGreater(names["Reallocated_Sector_Ct"]["raw"]["value"], 0)
        self.assertLess(names["Seek_Error_Rate"]["value"], names["Seek_Error_Rate"]["thresh"])
        nvme = self.ok("simctl", "disk", "add", "--transport", "nvme").strip()
        code, doc = self.smart("/dev/" + nvme, "nvme")
        self.assertEqual(doc["nvme_smart_health_information_log"]["critical_warning"], 0)
        self.assertNotIn("ata_smart_data", doc)
        code, doc = self.smart("/dev/sdz")
        self.assertEqual(code, 2)
        self.assertIn("failed", doc["smartctl"]["messages"][0]["string"])

    def test_self_test_counts_down_and_can_be_aborted(self):
        self.ok("simctl", "set", "selftest-short-seconds", "100")
        self.ok("smartctl", "-t", "short", "/dev/sdb")
        first = self.smart("/dev/sdb")[1]["ata_smart_data"]["self_test"]["status"]["remaining_percent"]
        self.assertEqual(first, 90)
        self.fails("smartctl", "-t", "long", "/dev/sdb", code=4, err="Can't start self-test")
        self.ok("simctl", "set", "clock-offset", "45")
        half = self.smart("/dev/sdb")[1]["ata_smart_data"]["self_test"]["status"]["remaining_percent"]
        self.assertEqual(half, 60)
        self.ok("simctl", "set", "clock-offset", "101")
        status = self.smart("/dev/sdb")[1]["ata_smart_data"]["self_test"]["status"]
        self.assertEqual(status.get("remaining_percent", 0), 0)
        self.ok("smartctl", "-t", "long", "/dev/sdb")
        self.ok("smartctl", "-X", "/dev/sdb")
        status = self.smart("/dev/sdb")[1]["ata_smart_data"]["self_test"]["status"]
        self.assertEqual(status.get("remaining_percent", 0), 0)
        self.assertEqual(status["string"], "aborted by host")

    def test_smart_switch(self):
        self.ok("smartctl", "-s", "off", "/dev/sdc")
        code, doc = self.smart("/dev/sdc")
        self.assertFalse(doc["smart_support"]["enabled"])
        self.assertNotEqual(code & 4, 0)
        self.ok("smartctl", "-s", "on", "/dev/sdc")
        self.assertTrue(self.smart("/dev/sdc")[1]["smart_support"]["enabled"])


class Board(SimCase):
    def test_sensors_and_hwmon_agree(self):
        chips = json.loads(self.ok("sensors", "-j"))
        it = [k for k in chips if k.startswith("it")]
        self.assertEqual(len(it), 1)
        feats = chips[it[0]]
        self.assertGreater(feats["fan1"]["fan1_input"], 0)
        self.assertEqual(feats["fan2"]["fan2_input"], 0)
        hwmon = self.host("/sys/class/hwmon")
        names = {}
        for d in sorted(os.listdir(hwmon)):
            with open(os.path.join(hwmon, d, "name")) as f:
                names[f.read().strip()] = d
        chip = os.path.join(hwmon, names["it8613"])
        for f in ("pwm1", "pwm1_enable", "pwm1_auto_channels_temp", "temp1_input", "temp1_max", "fan1_input"):
            self.assertTrue(os.path.exists(os.path.join(chip, f)), f)
        with open(os.path.join(chip, "temp1_input"), "w") as f:
            f.write("51000\n")
        self.assertEqual(json.loads(self.ok("sensors", "-j"))[it[0]]["temp1"]["temp1_input"], 51.0)
        with open(os.path.join(chip, "pwm1"), "w") as f:
            f.write("60\n")
        self.ok("simctl", "init")
        with open(os.path.join(chip, "pwm1")) as f:
            self.assertEqual(f.read().strip(), "60")

    def test_dmidecode_serials(self):
        serial = self.state()["dmi"]["system_serial"]
        out = subprocess.run("dmidecode -t system | grep Serial", shell=True, env=self.env, capture_output=True,
                             text=True, timeout=30).stdout
        self.assertEqual(out.strip().split(":")[1].strip(), serial)
        board = self.ok("dmidecode", "-t", "baseboard")
        self.assertIn("\tSerial Number: " + self.state()["dmi"]["board_serial"], board)
        self.assertEqual(self.ok("dmidecode", "-s", "system-serial-number").strip(), serial)
        product = [l for l in self.ok("dmidecode", "-t", "system").splitlines() if "Product Name:" in l]
        self.assertEqual(product[0].split("Product Name:")[1].strip(), "TV-4 Bay")

    def test_power_programs_only_record(self):
        self.ok("reboot")
        self.ok("shutdown", "-h", "now")
        with open(self.host("/sim/power.log")) as f:
            lines = f.read().splitlines()
        self.assertEqual([l.split(" ", 1)[1] for l in lines], ["reboot ", "shutdown -h now"])
        self.ok("modprobe", "it87")


class TimeAndPower(SimCase):
    def test_zone_list_show_and_set(self):
        zones = self.ok("timedatectl", "list-timezones").split()
        self.assertIn("Europe/Berlin", zones)
        self.assertEqual(self.ok("timedatectl", "show", "--property=Timezone", "--value"), "UTC\n")
        for bad in ("Mars/Olympus", "--help", "../../etc/passwd"):
            p = self.run_tool("timedatectl", "set-timezone", bad)
            self.assertEqual(p.returncode, 1, bad)
            self.assertIn("Failed to set time zone: Invalid or unknown time zone", p.stderr)
        self.ok("timedatectl", "set-timezone", "Asia/Tokyo")
        self.assertEqual(self.ok("timedatectl", "show", "--property=Timezone", "--value"), "Asia/Tokyo\n")
        self.assertEqual(os.readlink(self.host("/etc/localtime")), "/usr/share/zoneinfo/Asia/Tokyo")

    def test_shutdown_keeps_one_plan(self):
        p = self.run_tool("shutdown", "--show")
        self.assertNotIn("Shutdown scheduled for", p.stderr)
        self.ok("timedatectl", "set-timezone", "Europe/Berlin")
        self.ok("shutdown", "-h", "22:00")
        p = self.run_tool("shutdown", "--show")
        self.assertRegex(p.stderr, r"^Shutdown scheduled for \w{3} \d{4}-\d\d-\d\d 22:00:00 CES?T, "
                                   r"use 'shutdown -c' to cancel\.\n$")
        self.ok("shutdown", "-h", "+3000")
        self.assertNotIn("22:00:00", self.run_tool("shutdown", "--show").stderr)
        self.ok("shutdown", "-c")
        self.assertNotIn("Shutdown scheduled for", self.run_tool("shutdown", "--show").stderr)
        self.assertEqual(self.run_tool("shutdown", "-h", "25:00").returncode, 1)

    def test_wake_alarm_and_displays(self):
        self.assertTrue(os.path.exists(self.host("/sys/class/rtc/rtc0/wakealarm")))
        # the appliance's HDMI output is there from the start, nothing plugged in
        self.assertTrue(os.path.isdir(self.host("/sys/class/drm/card0")))
        with open(self.host("/sys/class/drm/card0-HDMI-A-1/status")) as f:
            self.assertEqual(f.read(), "disconnected\n")
        mon = subprocess.Popen(["udevadm", "monitor", "--kernel", "--subsystem-match=block/disk",
                                "--subsystem-match=drm"], env=self.env, stdout=subprocess.PIPE, text=True)
        # a monitor that never prints ends the test instead of holding it
        guard = threading.Timer(20, mon.kill)
        guard.start()
        try:
            self.assertTrue(mon.stdout.readline().startswith("monitor will print"))
            for _ in range(2):
                mon.stdout.readline()
            self.ok("simctl", "display", "plug", "HDMI-A-1")
            line = mon.stdout.readline()
            self.assertRegex(line, r"^KERNEL\[\d+\.\d+\] change\s+/devices/pci0000:00/0000:00:02.0/drm/card0 \(drm\)$")
        finally:
            guard.cancel()
            mon.kill()
            mon.wait()
            mon.stdout.close()
        with open(self.host("/sys/class/drm/card0-HDMI-A-1/status")) as f:
            self.assertEqual(f.read(), "connected\n")
        self.ok("simctl", "init")  # a plugged display stays plugged
        with open(self.host("/sys/class/drm/card0-HDMI-A-1/status")) as f:
            self.assertEqual(f.read(), "connected\n")
        self.ok("simctl", "display", "unplug", "HDMI-A-1")
        with open(self.host("/sys/class/drm/card0-HDMI-A-1/status")) as f:
            self.assertEqual(f.read(), "disconnected\n")
        self.assertNotEqual(self.run_tool("simctl", "display", "plug", "../x").returncode, 0)


if __name__ == "__main__":
    unittest.main()


class Sound(SimCase):
    def test_amixer_lists_and_unmutes_card_0(self):
        out = self.ok("amixer", "-c", "0", "scontrols")
        self.assertEqual(out.splitlines()[0], "Simple mixer control 'IEC958',0")
        self.assertIn("Simple mixer control 'PCM',0", out)
        self.assertIn("Playback [off]", self.ok("amixer", "-c", "0", "sget", "PCM"))
        self.assertIn("Playback [on]", self.ok("amixer", "-c", "0", "set", "PCM", "unmute"))
        self.assertIn("Playback [on]", self.ok("amixer", "-c", "0", "sget", "PCM"))
        with open(self.host("/sim/amixer.log")) as f:
            self.assertEqual(f.read(), "0 PCM on\n")

    def test_amixer_refusals(self):
        self.fails("amixer", "-c", "1", "scontrols", code=1, err="Mixer attach hw:1 error")
        self.fails("amixer", "-c", "0", "set", "Master", "unmute", code=1,
                   err="Unable to find simple control 'Master',0")
        self.fails("amixer", "-c", "0", "set", "PCM", "loud", code=1)
        self.assertFalse(os.path.exists(self.host("/sim/amixer.log")))

    def test_every_device_takes_and_drops_the_samples(self):
        if subprocess.run(["gst-inspect-1.0", "alsasink"], capture_output=True).returncode != 0:
            self.skipTest("alsasink is not installed")
        env = dict(self.env, ALSA_CONFIG_PATH=os.path.join(SIM, "alsa", "asound.conf"))
        for device in ("hw:0,3", "hw:1,0", "default"):
            p = subprocess.run(["gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=20", "!", "audioconvert", "!",
                                "alsasink", "device=" + device], env=env, capture_output=True, text=True,
                               timeout=60)
            self.assertEqual(p.returncode, 0, device + ": " + p.stderr)
