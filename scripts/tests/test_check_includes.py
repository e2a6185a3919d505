"""The include check (scripts/check_includes.py) on small trees that break each of its
layer rules, and on the repository itself."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "check_includes.py")
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))


def check(root):
    r = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout.splitlines()


class LayerRules(unittest.TestCase):
    def tree(self, files):
        """A tree of C++ files, each including the given headers."""
        d = tempfile.mkdtemp(prefix="tvl-includes-")
        self.addCleanup(shutil.rmtree, d, True)
        for path, includes in files.items():
            full = os.path.join(d, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write("".join(f'#include "{i}"\n' for i in includes))
        return d

    def assertRefused(self, path, include, phrase):
        code, lines = check(self.tree({path: [include]}))
        self.assertEqual(code, 1, lines)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(f'{path}: includes "{include}"'), lines)
        self.assertIn(phrase, lines[0])

    def assertPasses(self, files):
        code, lines = check(self.tree(files))
        self.assertEqual((code, lines), (0, []))

    def test_a_handler_folder_is_refused_outside_the_os_service(self):
        cases = [
            ("os/cmd/disk/routes_disk.cc", "os/internal/osservice/disk/disk_handler.h"),
            ("os/cmd/routes.h", "os/internal/osservice/vfs/tvlfs_handler.h"),
            ("os/internal/application/application.cc", "os/internal/osservice/codec/codec_handler.h"),
            ("os/internal/pkg/utils/utils.cc", "os/internal/osservice/storage/pool_handler.h"),
            # a handler's own test helpers are its folder too
            ("os/cmd/run.cc", "os/internal/osservice/postgres/testing/sandbox_pg.h"),
        ]
        for path, include in cases:
            with self.subTest(path=path, include=include):
                self.assertRefused(path, include, "of the handler folder os/internal/osservice/")

    def test_the_faces_and_the_handlers_own_neighbours_pass(self):
        self.assertPasses({
            "os/cmd/disk/routes_disk.cc": ["os/internal/osservice/disk_service.h",
                                           "os/internal/osservice/tvl_service.h",
                                           "os/internal/osservice/container.h"],
            "os/internal/application/app.cc": ["os/internal/osservice/testing/fakes.h"],
            # inside the OS service a handler may use another's folder
            "os/internal/osservice/storage/pool.cc": ["os/internal/osservice/disk/disk_handler.h"],
            "os/internal/osservice/providers.cc": ["os/internal/osservice/vfs/tvlfs_handler.h"],
        })

    def test_nothing_outside_the_os_service_includes_it(self):
        cases = [
            ("core/modules/tvlcore/routes.cc", "os/cmd/routes.h"),
            ("common/web/app.h", "os/internal/pkg/log/log.h"),
            ("tarveapt/main.cc", "os/internal/osservice/tvl_service.h"),
            ("ai/server/server.cc", "os/internal/application/application.h"),
            ("core/internal/tarvehttp/registry.cc", "os/internal/pkg/tarvehttp/client.h"),
        ]
        for path, include in cases:
            with self.subTest(path=path, include=include):
                self.assertRefused(path, include, "of the OS service")

    def test_tests_and_benchmarks_build_what_they_exercise(self):
        self.assertPasses({
            "os/cmd/disk/tests/routes_disk_test.cc": ["os/internal/osservice/disk/disk_handler.h"],
            "os/cmd/testing/fixture.h": ["os/internal/osservice/postgres/postgres_handler.h"],
            "core/modules/tvlcore/tests/os_program_test.cc": ["os/cmd/server.h"],
            "bench/meta/bench_meta.cc": ["os/internal/osservice/vfs/tvlfs_handler.h"],
        })

    def test_the_repository_passes(self):
        code, lines = check(REPO)
        self.assertEqual((code, lines), (0, []))


if __name__ == "__main__":
    unittest.main()
