"""Checks of report.py on a small run whose figures are known.

    python3 bench/report_test.py

The run's figures are chosen so that the faults a report can make show: a
ratio of the medians where it must be the median of the ratios within each
round, a mean of a round's runs where it must be their median, a pinning's
figures taken for another's.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

REPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "report.py")

# Per round: the stand-in's and Wine's profile pass. The ratios within the
# rounds are 100, 300 and 50 (median 100); the ratio of the medians would
# be 1,500 / 11, about 136.
STAND_IN_PROFILE = [10.0, 11.0, 30.0]
WINE_PROFILE = [1000.0, 3300.0, 1500.0]


def timings(profile, registry, calls):
    """store_timings' JSON with the two passes and the profile's read at 1,250 items."""
    return {"implementation": "test", "clock": "test",
            "passes": [{"store": "profile", "median_ms": profile}, {"store": "registry", "median_ms": registry}],
            "calls": [{"case": "profile/read", "items": 1250, "median_us": us} for us in calls]}


def lines(entries):
    return "".join(json.dumps({"store": store, "ms": ms}) + "\n" for store, ms in entries)


class Report(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        folder = self.folder.name
        for cores, scale in ((1, 1.0), (4, 2.0)):
            for n in range(3):
                name = lambda kind, suffix: os.path.join(folder, f"{kind}-{cores}-{n + 1}.{suffix}")
                calls = [1.0] if cores == 4 else []
                with open(name("stand-in", "json"), "w") as f:
                    json.dump(timings(STAND_IN_PROFILE[n] * scale, 6.0, calls), f)
                with open(name("wine", "json"), "w") as f:
                    json.dump(timings(WINE_PROFILE[n] * scale, 60.0, [500.0] if calls else []), f)
                # The floor's runs: median 7, mean about 38.
                with open(name("floor", "jsonl"), "w") as f:
                    f.write(lines([("profile", 6.0), ("profile", 100.0), ("profile", 7.0), ("registry", 5.0)]))
                # The peers ran under one core alone.
                if cores == 1:
                    with open(name("peers", "jsonl"), "w") as f:
                        f.write(lines([("sqlite", 24.0), ("keyfile", 1000.0)]))

    def report(self, *more_folders):
        json_path = os.path.join(self.folder.name, "result.json")
        folders = [arg for folder in (self.folder.name,) + more_folders for arg in ("--dir", folder)]
        done = subprocess.run([sys.executable, REPORT, *folders, "--pinning", "1=5", "--pinning", "4=5-8",
                               "--wine-version", "wine-8.0 (Debian)", "--json", json_path],
                              capture_output=True, text=True, check=True)
        with open(json_path) as f:
            return done.stdout, json.load(f)

    def row(self, table, store, maker):
        found = [line for line in table.splitlines() if line.startswith(f"| {store} | {maker}")]
        self.assertEqual(len(found), 1, table)
        return [cell.strip() for cell in found[0].split("|")[3:-1]]

    def test_passes_under_each_pinning(self):
        table, _ = self.report()
        # Under each pinning its own figures: one core's, then four's (twice as slow).
        self.assertEqual(self.row(table, "profile file", "the stand-in"),
                         ["11.0 (10.0–30.0)", "", "22.0 (20.0–60.0)", ""])
        # Wine over the stand-in: the median of the ratios within the rounds.
        self.assertEqual(self.row(table, "profile file", "Wine 8.0")[1], "100× (50–300)")
        # A round's floor is the median of its runs; the ratio within each round.
        self.assertEqual(self.row(table, "profile file", "floor")[:2], ["7.00", "1.57× (1.43–4.29)"])
        self.assertEqual(self.row(table, "registry", "floor")[:2], ["5.00", "1.20×"])
        # A peer missing under a pinning is shown as missing there.
        self.assertEqual(self.row(table, "registry", "peer: SQLite"), ["24.0", "4.00×", "-", ""])
        self.assertIn("| profile file | read a key (`read`) | 1,250 | 1.00 | 500.00 | 500.0× |", table)

    def test_json_holds_every_round_with_its_pinning(self):
        _, result = self.report()
        self.assertEqual(result["pinnings"], [{"cores": 1, "cpus": "5"}, {"cores": 4, "cpus": "5-8"}])
        rounds = [(r["round"], r["pinning"], r["cpus"], r["stand_in"]["passes"][0]["median_ms"])
                  for r in result["round_results"]]
        self.assertEqual(rounds, [(1, 1, "5", 10.0), (1, 4, "5-8", 20.0), (2, 1, "5", 11.0), (2, 4, "5-8", 22.0),
                                  (3, 1, "5", 30.0), (3, 4, "5-8", 60.0)])
        self.assertEqual([entry["ms"] for entry in result["round_results"][0]["floor"]], [6.0, 100.0, 7.0, 5.0])

    def test_runs_are_reported_together(self):
        # A second run of one round, its stand-in slower than every round of
        # the first: the median of the four rounds moves from 11 to 20.5.
        with tempfile.TemporaryDirectory() as second:
            for cores in (1, 4):
                name = lambda kind, suffix: os.path.join(second, f"{kind}-{cores}-1.{suffix}")
                with open(name("stand-in", "json"), "w") as f:
                    json.dump(timings(100.0, 6.0, [1.0] if cores == 4 else []), f)
                with open(name("wine", "json"), "w") as f:
                    json.dump(timings(10000.0, 60.0, [500.0] if cores == 4 else []), f)
            table, result = self.report(second)
        self.assertEqual(result["rounds"], 4)
        self.assertEqual(self.row(table, "profile file", "the stand-in")[0], "20.5 (10.0–100.0)")
        # The second run has no floor: the floor's ratio needs every round.
        self.assertEqual(self.row(table, "profile file", "floor")[:2], ["7.00", ""])


if __name__ == "__main__":
    unittest.main()
