"""The SQL `vector` extension in a real PostgreSQL server: installed by the setup step,
created with CREATE EXTENSION, and its distance operators and dimension checks."""

import filecmp
import glob
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from simtest import SIM

PG_BINS = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(PG_BINS, "PostgreSQL is not installed (scripts/packages/db.txt)")
class VectorExtension(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = os.path.dirname(PG_BINS[-1])
        major = os.path.basename(os.path.dirname(cls.bin))
        ext = "/usr/share/postgresql/%s/extension" % major
        for f in ("vector.control", "vector--0.5.1.sql"):
            if not filecmp.cmp(os.path.join(SIM, "pgvector", f), os.path.join(ext, f), shallow=False) \
                    if os.path.exists(os.path.join(ext, f)) else True:
                raise AssertionError("%s/%s is missing or stale: run scripts/setup.d/pgvector.sh" % (ext, f))
        cls.dir = tempfile.mkdtemp(prefix="tvl-vector-")
        cls.as_pg = []
        if os.getuid() == 0:
            shutil.chown(cls.dir, "postgres")
            cls.as_pg = ["runuser", "-u", "postgres", "--"]
        cls.port = free_port()
        data = os.path.join(cls.dir, "data")
        subprocess.run(cls.as_pg + [os.path.join(cls.bin, "initdb"), "-D", data, "-A", "trust", "-U", "postgres"],
                       check=True, capture_output=True, timeout=120)
        subprocess.run(cls.as_pg + [os.path.join(cls.bin, "pg_ctl"), "-D", data, "-w", "-t", "30", "-l",
                                    os.path.join(cls.dir, "log"), "-o",
                                    "-p %d -k %s -c listen_addresses=''" % (cls.port, cls.dir), "start"],
                       check=True, capture_output=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(cls.as_pg + [os.path.join(cls.bin, "pg_ctl"), "-D", os.path.join(cls.dir, "data"), "-m",
                                    "immediate", "-w", "-t", "30", "stop"], capture_output=True, timeout=60)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        # every test has a database of its own with a fresh extension
        self.db = "postgres"
        name = self._testMethodName.lower()
        self.value("DROP DATABASE IF EXISTS %s" % name)
        self.value("CREATE DATABASE %s" % name)
        self.db = name
        self.value("CREATE EXTENSION vector")

    def sql(self, text):
        return subprocess.run(self.as_pg + ["psql", "-h", self.dir, "-p", str(self.port), "-U", "postgres", "-X",
                                            "-d", self.db,
                                            "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", text],
                              capture_output=True, text=True, timeout=60)

    def value(self, text):
        p = self.sql(text)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout.strip()

    def test_distances_and_nearest_neighbours(self):
        self.value("CREATE TABLE emb (id int, e vector(3));"
                   "INSERT INTO emb VALUES (1, '[1,0,0]'), (2, '[0, 1, 0]'), (3, ARRAY[1,1,0]::real[])")
        cases = [
            ("SELECT '[3,4]'::vector <-> '[0,0]'", "5"),
            ("SELECT '[1,2]'::vector <#> '[3,4]'", "-11"),
            ("SELECT round(('[1,0]'::vector <=> '[0,1]')::numeric, 6)", "1.000000"),
            ("SELECT round(('[1,1]'::vector <=> '[2,2]')::numeric, 6)", "0.000000"),
            ("SELECT '[1,2]'::vector <+> '[3,5]'", "5"),
            ("SELECT vector_dims('[1,2,3]')", "3"),
            ("SELECT e FROM emb WHERE id = 2", "[0,1,0]"),
            ("SELECT string_agg(id::text, ',' ORDER BY e <=> '[1,0.1,0]', id) FROM emb", "1,3,2"),
            ("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'emb'::regclass "
             "AND attname = 'e'", "vector(3)"),
        ]
        for q, want in cases:
            with self.subTest(q=q):
                self.assertEqual(self.value(q), want)

    def test_bad_values_are_refused(self):
        self.value("CREATE TABLE bad (e vector(2))")
        cases = [
            ("INSERT INTO bad VALUES ('[1,2,3]')", "expected 2 dimensions, not 3"),
            ("INSERT INTO bad VALUES ('[a,b]')", "invalid input syntax for type vector"),
            ("INSERT INTO bad VALUES ('1,2')", "invalid input syntax for type vector"),
            ("INSERT INTO bad VALUES ('[1,NaN]')", "NaN and infinite values not allowed"),
            ("SELECT '[1,2]'::vector <-> '[1,2,3]'", "different vector dimensions 2 and 3"),
        ]
        for q, err in cases:
            with self.subTest(q=q):
                p = self.sql(q)
                self.assertNotEqual(p.returncode, 0)
                self.assertIn(err, p.stderr)
        self.assertEqual(self.value("SELECT count(*) FROM bad"), "0")


if __name__ == "__main__":
    unittest.main()
