"""Set store_timings' results for the stand-in and for the platform side by side.

    report.py --stand-in JSON... --platform JSON... [--plot PNG]

Each side may have several runs; every figure is then the median of the
runs' figures. Prints a Markdown table (passes in milliseconds, calls in
microseconds per call, each with the platform's time over the stand-in's),
then the growth of each call's cost from the smallest store to the largest.
With --plot, draws per-call cost against store size, both stores, both
implementations.
"""
import argparse
import json
import statistics
import sys

PLATFORM_LABEL = "Wine 8"


def load(path):
    """The results in one store_timings JSON file."""
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def combine(runs):
    """One set of results from several runs: each figure the runs' median,
    cases in the first run's order."""
    first = runs[0]
    passes = []
    for p in first["passes"]:
        figures = [q["median_ms"] for r in runs for q in r["passes"] if q["store"] == p["store"]]
        passes.append({"store": p["store"], "median_ms": statistics.median(figures)})
    calls = []
    for c in first["calls"]:
        figures = [d["median_us"] for r in runs for d in r["calls"]
                   if d["case"] == c["case"] and d["items"] == c["items"]]
        calls.append({"case": c["case"], "items": c["items"], "median_us": statistics.median(figures)})
    return {"implementation": first["implementation"], "runs": len(runs), "passes": passes, "calls": calls}


def calls_by_case(results):
    """{(case, items): median microseconds per call}."""
    return {(c["case"], c["items"]): c["median_us"] for c in results["calls"]}


def ratio(slow, fast):
    """slow / fast as a figure for the table; "-" when either is missing."""
    if slow is None or fast is None or fast <= 0:
        return "-"
    return f"{slow / fast:,.1f}x"


def figure(value, digits):
    """A time for the table; "-" when missing."""
    return "-" if value is None else f"{value:,.{digits}f}"


def print_table(ours, theirs, out):
    """The comparison table, in Markdown."""
    out.write(f"| store | call | items | stand-in | {PLATFORM_LABEL} | {PLATFORM_LABEL} / stand-in |\n")
    out.write("|---|---|---:|---:|---:|---:|\n")
    their_passes = {p["store"]: p["median_ms"] for p in theirs["passes"]}
    for p in ours["passes"]:
        other = their_passes.get(p["store"])
        out.write(f"| {p['store']} | the program's pass (ms) | 1,250 | {figure(p['median_ms'], 2)} | "
                  f"{figure(other, 2)} | {ratio(other, p['median_ms'])} |\n")
    their_calls = calls_by_case(theirs)
    for c in ours["calls"]:
        store, call = c["case"].split("/", 1)
        other = their_calls.get((c["case"], c["items"]))
        out.write(f"| {store} | {call} (µs) | {c['items']:,} | {figure(c['median_us'], 2)} | "
                  f"{figure(other, 2)} | {ratio(other, c['median_us'])} |\n")


def print_growth(ours, theirs, out):
    """Each call's cost on the largest store over its cost on the smallest."""
    out.write(f"\n| call | stand-in, largest / smallest store | {PLATFORM_LABEL}, largest / smallest store |\n")
    out.write("|---|---:|---:|\n")
    table = {}
    for label, results in (("ours", ours), ("theirs", theirs)):
        for c in results["calls"]:
            table.setdefault(c["case"], {}).setdefault(label, {})[c["items"]] = c["median_us"]
    for case, sides in table.items():
        cells = []
        for label in ("ours", "theirs"):
            sizes = sides.get(label, {})
            if len(sizes) < 2:
                cells.append("-")
                continue
            small, large = min(sizes), max(sizes)
            cells.append(f"{sizes[large] / sizes[small]:,.2f} ({large:,} / {small:,})")
        out.write(f"| {case} | {cells[0]} | {cells[1]} |\n")


def plot(ours, theirs, path):
    """Per-call cost against store size: one panel per store, log scales."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(12, 7))
    for axis, store in zip(axes, ("profile", "registry")):
        cases = [c["case"] for c in ours["calls"] if c["case"].startswith(store + "/")]
        cases = list(dict.fromkeys(cases))
        for number, case in enumerate(cases):
            colour = f"C{number}"
            for results, style, side in ((ours, "-o", "stand-in"), (theirs, "--s", PLATFORM_LABEL)):
                points = sorted((c["items"], c["median_us"]) for c in results["calls"] if c["case"] == case)
                if points:
                    axis.plot([p[0] for p in points], [p[1] for p in points], style, color=colour,
                              label=f"{case.split('/', 1)[1]}, {side}")
        axis.set_xscale("log")
        axis.set_yscale("log")
        sizes = sorted({c["items"] for c in ours["calls"]})
        axis.set_xticks(sizes, [f"{n:,}" for n in sizes])
        axis.minorticks_off()
        axis.set_title("profile file" if store == "profile" else "registry")
        axis.set_xlabel("items in the store")
        axis.set_ylabel("µs per call (median)")
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize=7, ncol=2, loc="upper center", bbox_to_anchor=(0.5, -0.12))
    fig.suptitle(f"Cost of one call against the store's size: stand-in (solid) and {PLATFORM_LABEL} (dashed)")
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stand-in", nargs="+", required=True)
    parser.add_argument("--platform", nargs="+", required=True)
    parser.add_argument("--plot")
    args = parser.parse_args()
    ours = combine([load(path) for path in args.stand_in])
    theirs = combine([load(path) for path in args.platform])
    sys.stdout.write(f"Medians of {ours['runs']} runs of the stand-in and {theirs['runs']} under {PLATFORM_LABEL}.\n\n")
    print_table(ours, theirs, sys.stdout)
    print_growth(ours, theirs, sys.stdout)
    if args.plot:
        plot(ours, theirs, args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
