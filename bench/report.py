"""Set the figures of one run of scripts/compare-benchmarks side by side.

    report.py --dir DIR [--dir ...] --pinning CORES=CPUS [--pinning ...]
              [--wine-version TEXT] [--json OUT] [--passes-plot PNG]
              [--per-call-plot PNG] [--commit SHA] [--dirty] [--date DATE]
              [--cores N] [--kernel TEXT]

Each round ran every program under each pinning (CORES cores, the CPUs
CPUS, as taskset -c takes them), and left in DIR, for round R (1, 2, ...):
  stand-in-CORES-R.json   store_timings natively, on the stand-in
  wine-CORES-R.json       store_timings built for Windows, under Wine
  floor-CORES-R.jsonl     store_floor's lines, {"store": S, "ms": T}
  peers-CORES-R.jsonl     store_peers' lines, {"store": PEER, "ms": T}
(bench/store_timings.cpp, store_floor.cpp, store_peers.cpp). The rounds
of several runs, each in its own DIR, are reported together. A round's
figure for a pass is the median of its runs in that round. Every figure is
reported as the median of the rounds with the lowest and the highest
(min-max); a ratio is taken within each round, between figures of the same
round and pinning, then the same way over the rounds.

Prints a Markdown table of the program's two passes, made by the stand-in,
by its floor (the stand-in's system calls alone), under Wine and by the
peers (the same job done in the stores a Linux user would reach for), under
each pinning; then, for the widest pinning, the calls in microseconds per
call with the platform's time over the stand-in's, and the growth of each
call's cost from the smallest store to the largest. --wine-version names
the platform after the Wine actually run (the text of `wine --version`).
--json writes everything, every round's figures included, as one JSON
object, with the run's details (commit, whether the tree had changes, date,
cores, kernel, the pinnings) from the other options.

The plots need matplotlib (Debian: python3-matplotlib), and only they do: it
is imported when a plot is asked for, and when it is missing the plots are
skipped with a message while the table and the JSON are written as usual.
--passes-plot draws the two passes as every program made them, one panel per
pinning; --per-call-plot the cost of each call against the store's size, one
panel per store, with the platform's time over the stand-in's beneath.
"""
import argparse
import json
import os
import re
import statistics
import sys
import textwrap

# What each case of store_timings does, for a reader; the names in the
# JSON stay as store_timings gives them.
CALL_NAMES = {
    "profile/write_same": "write the text the key already holds",
    "profile/change_same_length": "change to a text of the same length",
    "profile/change_other_length": "change to a text of another length",
    "profile/read": "read a key",
    "profile/add_key": "add a key",
    "registry/open_key": "open the key",
    "registry/close_key": "close the key",
    "registry/replace_value": "replace a value (same length)",
    "registry/query_value": "query a value",
    "registry/add_value": "add a value",
}
STORE_NAMES = {"profile": "profile file", "registry": "registry"}
# What each pass does, under its bar.
PASS_NAMES = {
    "profile": "profile file pass\n(1,250 writes on a new file, 1,250 reads)",
    "registry": "registry pass\n(create the key, 1,250 sets, 1,250 queries, close)",
}
# The peers: which pass's job each does, and how, for a reader.
PEERS = {
    "keyfile": ("profile", "GKeyFile, loaded and saved at each call (GLib syncs each save)"),
    "keyfile-batched": ("profile", "GKeyFile, one load and one save (not the same job: "
                                   "nothing is visible to other processes until the end)"),
    "sqlite": ("registry", "SQLite, WAL, synchronous=NORMAL, a transaction per set"),
}
# Platform lines whose figures stay within this factor of each other at
# every store size are drawn once, as one band.
MERGE_FACTOR = 2.0


def call_name(case):
    """A reader's name for a case ("profile/read" -> "read a key")."""
    return CALL_NAMES.get(case, case.split("/", 1)[-1].replace("_", " "))


def platform_label(wine_version):
    """"Wine 8.0" from `wine --version`'s "wine-8.0 (Debian 8.0~repack-4)"."""
    if not wine_version:
        return "platform"
    match = re.match(r"wine-(\S+)", wine_version.strip())
    return f"Wine {match.group(1)}" if match else wine_version.strip()


def load(path):
    """The results in one store_timings JSON file."""
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def spread(values):
    """{median, min, max, rounds} of a list of figures (not empty)."""
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "rounds": list(values)}


def load_lines(path):
    """The JSON lines of one-pass runs in path, [] when there is no such file."""
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(text) for text in f if text.strip()]
    except FileNotFoundError:
        return []


def pass_figures(runs, store):
    """The pass of store's median milliseconds, one per round."""
    return [p["median_ms"] for r in runs for p in r["passes"] if p["store"] == store]


def line_figures(rounds, store):
    """The median milliseconds of store's one-pass lines, one per round that has any."""
    figures = []
    for lines in rounds:
        ms = [entry["ms"] for entry in lines if entry["store"] == store]
        if ms:
            figures.append(statistics.median(ms))
    return figures


def call_figures(runs, case, items):
    """case's median microseconds per call on a store of items, one per round."""
    return [c["median_us"] for r in runs for c in r["calls"] if c["case"] == case and c["items"] == items]


def ratio_spread(slow, fast):
    """slow / fast, taken within each round; None unless both have every round."""
    if not slow or len(slow) != len(fast) or not all(f > 0 for f in fast):
        return None
    return spread([s / f for s, f in zip(slow, fast)])


def optional_spread(values):
    """spread(values), or None for no values."""
    return spread(values) if values else None


def summarise_pinning(side):
    """The passes as every program made them under one pinning, and their ratios.

    side holds each program's rounds: "stand_in" and "platform" (store_timings'
    results), "floor" and "peers" (lists of one-pass lines)."""
    passes = []
    for p in side["stand_in"][0]["passes"]:
        store = p["store"]
        mine = pass_figures(side["stand_in"], store)
        wine = pass_figures(side["platform"], store)
        floor = line_figures(side["floor"], store)
        entry = {"store": store, "stand_in": spread(mine), "floor": optional_spread(floor),
                 "stand_in_over_floor": ratio_spread(mine, floor),
                 "platform": optional_spread(wine), "platform_over_stand_in": ratio_spread(wine, mine),
                 "peers": []}
        for peer, (peer_store, name) in PEERS.items():
            figures = line_figures(side["peers"], peer)
            if peer_store == store and figures:
                entry["peers"].append({"peer": peer, "name": name, "figure": spread(figures),
                                       "over_stand_in": ratio_spread(figures, mine)})
        passes.append(entry)
    return passes


def summarise_calls(ours, theirs):
    """Each call's figures on both sides over the rounds, and their ratios."""
    calls = []
    for c in ours[0]["calls"]:
        mine, other = call_figures(ours, c["case"], c["items"]), call_figures(theirs, c["case"], c["items"])
        calls.append({"case": c["case"], "name": call_name(c["case"]), "items": c["items"],
                      "stand_in": spread(mine), "platform": optional_spread(other),
                      "ratio": ratio_spread(other, mine)})
    return calls


def store_sizes(runs):
    """The smallest and the largest store size of the calls, or None with fewer than two."""
    sizes = sorted({c["items"] for r in runs for c in r["calls"]})
    return (sizes[0], sizes[-1]) if len(sizes) > 1 else None


def growth(runs, case, sizes):
    """case's cost on the largest store over that on the smallest, over the rounds."""
    small, large = sizes
    figures = []
    for r in runs:
        by_size = {c["items"]: c["median_us"] for c in r["calls"] if c["case"] == case}
        if by_size.get(small, 0) > 0 and large in by_size:
            figures.append(by_size[large] / by_size[small])
    return spread(figures) if figures else None


def cell(figure, digits, suffix=""):
    """"median (min–max)" for the table; "-" when missing."""
    if figure is None:
        return "-"
    text = f"{figure['median']:,.{digits}f}{suffix}"
    if figure["min"] != figure["max"]:
        text += f" ({figure['min']:,.{digits}f}–{figure['max']:,.{digits}f})"
    return text


def decimals(value):
    """As many decimals as a figure of value's size needs: 2 below 10, 1 below 100, else none."""
    return 2 if value < 10 else 1 if value < 100 else 0


def sized_cell(figure, suffix=""):
    """cell() with decimals() of its median."""
    return "-" if figure is None else cell(figure, decimals(figure["median"]), suffix)


def pinning_name(pinning):
    """"1 core (CPU 3)" or "4 cores (CPUs 3,4,5,6)"."""
    cores = pinning["cores"]
    return f"{cores} core{'s' if cores != 1 else ''} (CPU{'s' if cores != 1 else ''} {pinning['cpus']})"


def print_passes(pinnings, label, out):
    """The passes table: a row for each program, a pair of columns for each pinning."""
    head = "| pass | made by |" + "".join(f" {pinning_name(p)}: ms | ratio |" for p in pinnings)
    out.write(head + "\n|---|---|" + "---:|---:|" * len(pinnings) + "\n")
    for n, first in enumerate(pinnings[0]["passes"]):
        rows = [("the stand-in", lambda e: (e["stand_in"], None)),
                ("floor: the stand-in's system calls alone (ratio: stand-in / floor)",
                 lambda e: (e["floor"], e["stand_in_over_floor"])),
                (f"{label} (ratio: {label} / stand-in)",
                 lambda e: (e["platform"], e["platform_over_stand_in"]))]
        for peer in first["peers"]:
            rows.append((f"peer: {peer['name']} (ratio: peer / stand-in)",
                         lambda e, name=peer["peer"]: next(((q["figure"], q["over_stand_in"])
                                                            for q in e["peers"] if q["peer"] == name), (None, None))))
        store = STORE_NAMES.get(first["store"], first["store"])
        for maker, figures in rows:
            cells = []
            for pinning in pinnings:
                figure, ratio = figures(pinning["passes"][n])
                cells.append(f" {sized_cell(figure)} | {sized_cell(ratio, '×') if ratio else ''} |")
            out.write(f"| {store} | {maker} |" + "".join(cells) + "\n")


def print_calls(calls, label, out):
    """The per-call table, in Markdown."""
    out.write(f"| store | call | items | stand-in (µs) | {label} (µs) | {label} / stand-in |\n")
    out.write("|---|---|---:|---:|---:|---:|\n")
    for c in calls:
        store, short = c["case"].split("/", 1)
        out.write(f"| {STORE_NAMES.get(store, store)} | {c['name']} (`{short}`) | {c['items']:,} | "
                  f"{cell(c['stand_in'], 2)} | {cell(c['platform'], 2)} | {cell(c['ratio'], 1, '×')} |\n")


def print_growth(ours, theirs, label, out):
    """Each call's cost on the largest store over its cost on the smallest."""
    sizes = store_sizes(ours)
    if sizes is None:
        return
    small, large = f"{sizes[0]:,}", f"{sizes[1]:,}"
    out.write(f"\nGrowth: each call's cost on a store of {large} items over its cost on one of {small} "
              f"(1.00: flat).\n\n")
    out.write(f"| call | stand-in, {large} / {small} | {label}, {large} / {small} |\n")
    out.write("|---|---:|---:|\n")
    for case in dict.fromkeys(c["case"] for c in ours[0]["calls"]):
        cells = [cell(growth(runs, case, sizes), 2) for runs in (ours, theirs)]
        store = STORE_NAMES.get(case.split("/", 1)[0], "")
        out.write(f"| {store}: {call_name(case)} | {cells[0]} | {cells[1]} |\n")


def error_bars(figures):
    """matplotlib's yerr (below, above) of a list of spreads."""
    return [[f["median"] - f["min"] for f in figures], [f["max"] - f["median"] for f in figures]]


def plot_passes(pinnings, label, rounds, path, plt):
    """The two passes as every program made them, one panel per pinning:
    bars of the median, whiskers min-max, each bar's time over the stand-in's above it."""
    fig, axes = plt.subplots(1, len(pinnings), figsize=(7.5 * len(pinnings), 6.5), squeeze=False, sharey=True)
    width = 0.17
    for axis, pinning in zip(axes[0], pinnings):
        passes = pinning["passes"]
        for x, entry in enumerate(passes):
            bars = [("floor", entry["floor"], "C2"), ("stand-in", entry["stand_in"], "C0"),
                    (label, entry["platform"], "C3")]
            bars += [(peer["name"].split(",")[0] + (" (once)" if peer["peer"].endswith("batched") else ""),
                      peer["figure"], "C1" if not peer["peer"].endswith("batched") else "C7")
                     for peer in entry["peers"]]
            bars = [bar for bar in bars if bar[1]]
            for n, (name, figure, colour) in enumerate(bars):
                at = x + (n - (len(bars) - 1) / 2) * width
                axis.bar([at], [figure["median"]], width * 0.92, yerr=error_bars([figure]), capsize=4,
                         color=colour, alpha=0.85)
                ms, times = figure["median"], figure["median"] / entry["stand_in"]["median"]
                axis.text(at, figure["max"] * 1.15,
                          f"{name}\n{ms:,.{decimals(ms)}f} ms\n{times:,.{decimals(times)}f}×",
                          ha="center", va="bottom", fontsize=7.5)
        axis.set_yscale("log")
        axis.set_xticks(range(len(passes)), [PASS_NAMES.get(e["store"], e["store"]) for e in passes])
        axis.grid(True, axis="y", which="both", alpha=0.3)
        axis.set_title(f"pinned to {pinning_name(pinning)}", fontsize=11)
    every = [f for pinning in pinnings for e in pinning["passes"]
             for f in [e["floor"], e["stand_in"], e["platform"]] + [q["figure"] for q in e["peers"]] if f]
    axes[0][0].set_ylim(min(f["min"] for f in every) / 3, max(f["max"] for f in every) * 10)
    axes[0][0].set_ylabel("ms per pass (log scale)")
    fig.suptitle(f"The program's two passes: the stand-in, its floor (its system calls alone), {label}, "
                 f"and the peers\nbars: median of {rounds} rounds; whiskers: lowest and highest round; "
                 f"under each name, its time over the stand-in's (medians)", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def line(summary, case, side):
    """[(items, spread)] of one case on one side, by store size."""
    return sorted(((c["items"], c[side]) for c in summary["calls"] if c["case"] == case and c[side]),
                  key=lambda point: point[0])


def close_groups(summary, cases):
    """The cases whose platform figures stay within MERGE_FACTOR of each other
    at every size, in groups (each a list of cases), in case order."""
    lines = {case: dict((items, f["median"]) for items, f in line(summary, case, "platform")) for case in cases}
    groups = []
    for case in cases:
        if not lines[case]:
            continue
        for group in groups:
            members = group + [case]
            sizes = set.intersection(*(set(lines[m]) for m in members))
            if sizes == set(lines[case]) and all(
                    max(lines[m][n] for m in members) <= MERGE_FACTOR * min(lines[m][n] for m in members)
                    for n in sizes):
                group.append(case)
                break
        else:
            groups.append([case])
    return groups


def plot_per_call(summary, label, rounds, path, plt):
    """Per-call cost against store size, one column per store: the cost on
    top, the platform's time over the stand-in's beneath."""
    from matplotlib.lines import Line2D

    stores = list(dict.fromkeys(c["case"].split("/", 1)[0] for c in summary["calls"]))
    fig, axes = plt.subplots(2, len(stores), figsize=(7 * len(stores), 11), squeeze=False,
                             gridspec_kw={"height_ratios": [3, 2]})
    markers = "osD^v<>p"
    sizes = sorted({c["items"] for c in summary["calls"]})
    for column, store in enumerate(stores):
        cost, ratio = axes[0][column], axes[1][column]
        cases = list(dict.fromkeys(c["case"] for c in summary["calls"] if c["case"].startswith(store + "/")))
        style = {case: (f"C{n}", markers[n % len(markers)]) for n, case in enumerate(cases)}
        handles = []
        for case in cases:
            colour, marker = style[case]
            points = line(summary, case, "stand_in")
            cost.errorbar([n for n, _ in points], [f["median"] for _, f in points],
                          yerr=error_bars([f for _, f in points]), color=colour, marker=marker,
                          linestyle="-", capsize=3)
            handles.append(Line2D([], [], color=colour, marker=marker, label=call_name(case)))
            points = [(n, c["ratio"]) for c in summary["calls"] for n in [c["items"]]
                      if c["case"] == case and c["ratio"]]
            points.sort(key=lambda point: point[0])
            if points:
                ratio.errorbar([n for n, _ in points], [f["median"] for _, f in points],
                               yerr=error_bars([f for _, f in points]), color=colour, marker=marker,
                               linestyle="-", capsize=3)
        for group in close_groups(summary, cases):
            if len(group) == 1:
                colour, marker = style[group[0]]
                points = line(summary, group[0], "platform")
                cost.errorbar([n for n, _ in points], [f["median"] for _, f in points],
                              yerr=error_bars([f for _, f in points]), color=colour, marker=marker,
                              linestyle="--", capsize=3, markerfacecolor="white")
                continue
            # Lines on top of each other: one band from the lowest to the
            # highest of their medians, named in the legend.
            by_case = {case: dict((n, f["median"]) for n, f in line(summary, case, "platform")) for case in group}
            shared = sorted(set.intersection(*(set(v) for v in by_case.values())))
            low = [min(by_case[case][n] for case in group) for n in shared]
            high = [max(by_case[case][n] for case in group) for n in shared]
            middle = [statistics.geometric_mean([by_case[case][n] for case in group]) for n in shared]
            cost.fill_between(shared, low, high, color="0.6", alpha=0.35)
            cost.plot(shared, middle, color="0.3", linestyle="--", marker="s", markerfacecolor="white")
            which = (f"all {len(group)} calls" if len(group) == len(cases)
                     else ", ".join(call_name(case) for case in group))
            handles.append(Line2D([], [], color="0.3", linestyle="--", marker="s", markerfacecolor="white",
                                  label=textwrap.fill(f"{label}, {which}: within {MERGE_FACTOR:g}× of each "
                                                      f"other at every size, so drawn once (grey band: from "
                                                      f"the lowest to the highest)", 70)))
        handles += [Line2D([], [], color="black", linestyle="-", label="solid: stand-in"),
                    Line2D([], [], color="black", linestyle="--", markerfacecolor="white",
                           label=f"dashed, open marks: {label}")]
        for axis in (cost, ratio):
            axis.set_xscale("log")
            axis.set_yscale("log")
            axis.set_xticks(sizes, [f"{n:,}" for n in sizes])
            axis.minorticks_off()
            axis.grid(True, which="both", alpha=0.3)
            axis.set_xlabel("items in the store")
        cost.set_title(STORE_NAMES.get(store, store))
        cost.set_ylabel(f"µs per call: median of {rounds} rounds, whiskers min–max")
        # Below the ratio panel, whose lines take the same colours.
        ratio.legend(handles=handles, fontsize=8.5, loc="upper center", bbox_to_anchor=(0.5, -0.16), ncol=1)
        ratio.axhline(1, color="black", linewidth=0.8)
        ratio.set_title(f"{label}'s time over the stand-in's (a rising line: a gap that grows with the store)",
                        fontsize=10)
        ratio.set_ylabel(f"{label}'s time over the stand-in's")
    fig.suptitle(f"Cost of one call against the store's size: stand-in and {label}", fontsize=13)
    fig.tight_layout()
    fig.savefig(path, dpi=100, bbox_inches="tight")
    plt.close(fig)


def plots(pinnings, calls, label, rounds, passes_path, per_call_path):
    """Draw the plots asked for; when matplotlib is missing, say so and skip them."""
    try:
        import matplotlib
    except ImportError:
        sys.stderr.write("report.py: plots skipped: matplotlib is not installed "
                         "(Debian: python3-matplotlib); the table and the JSON are complete\n")
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    if passes_path:
        plot_passes(pinnings, label, rounds, passes_path, plt)
    if per_call_path and calls:
        plot_per_call({"calls": calls}, label, rounds, per_call_path, plt)
    return True


def parse_pinning(text):
    """{"cores": N, "cpus": CPUS} of --pinning's CORES=CPUS."""
    cores, _, cpus = text.partition("=")
    if not cores.isdigit() or int(cores) < 1 or not cpus:
        raise argparse.ArgumentTypeError(f"--pinning takes CORES=CPUS, not {text!r}")
    return {"cores": int(cores), "cpus": cpus}


def load_pinning(folders, pinning):
    """Every program's rounds under one pinning, from the files in each of
    folders in turn: rounds 1, 2, ... of each, as many as it holds."""
    side = {"stand_in": [], "platform": [], "floor": [], "peers": []}
    for folder in folders:
        stem = lambda kind, n, suffix: os.path.join(folder, f"{kind}-{pinning['cores']}-{n}.{suffix}")
        n = 1
        while os.path.exists(stem("stand-in", n, "json")):
            side["stand_in"].append(load(stem("stand-in", n, "json")))
            side["platform"].append(load(stem("wine", n, "json")))
            side["floor"].append(load_lines(stem("floor", n, "jsonl")))
            side["peers"].append(load_lines(stem("peers", n, "jsonl")))
            n += 1
        if n == 1:
            raise SystemExit(f"report.py: no rounds pinned to {pinning['cores']} cores in {folder}")
    return side


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", action="append", required=True,
                        help="a folder of rounds' files; the rounds of several are reported together")
    parser.add_argument("--pinning", type=parse_pinning, action="append", required=True,
                        help="CORES=CPUS: a pinning the rounds ran under, widest last")
    parser.add_argument("--wine-version", default="", help="what `wine --version` printed")
    parser.add_argument("--json", help="write the whole result as JSON here")
    parser.add_argument("--passes-plot", help="draw the passes here (PNG)")
    parser.add_argument("--per-call-plot", help="draw the per-call costs here (PNG)")
    parser.add_argument("--commit", default="", help="the commit measured")
    parser.add_argument("--dirty", action="store_true", help="the work tree had changes")
    parser.add_argument("--date", default="", help="when the rounds ran")
    parser.add_argument("--cores", type=int, default=0, help="the host's core count")
    parser.add_argument("--kernel", default="", help="the host's kernel (uname -sr)")
    args = parser.parse_args()

    label = platform_label(args.wine_version)
    sides = [load_pinning(args.dir, pinning) for pinning in args.pinning]
    rounds = len(sides[0]["stand_in"])
    if any(len(side["stand_in"]) != rounds for side in sides):
        raise SystemExit("report.py: the pinnings ran different numbers of rounds")
    pinnings = [dict(pinning, passes=summarise_pinning(side)) for pinning, side in zip(args.pinning, sides)]
    # The calls are timed under the widest pinning alone.
    widest = sides[-1]
    calls = summarise_calls(widest["stand_in"], widest["platform"]) if widest["stand_in"][0]["calls"] else []

    out = sys.stdout
    if args.commit:
        out.write(f"Commit {args.commit[:12]}{' with changes not committed' if args.dirty else ''}, "
                  f"{args.date}, {args.cores} cores, {args.kernel}, {args.wine_version.strip()}.\n")
    out.write(f"{rounds} round{'s' if rounds != 1 else ''}, each running every program under "
              f"each pinning in turn ({', '.join(pinning_name(p) for p in args.pinning)}; taskset). Each "
              f"figure is the median of the rounds, with the lowest and highest round in brackets; ratios "
              f"are taken within each round, under the same pinning.\n\n")
    print_passes(pinnings, label, out)
    if calls:
        out.write(f"\nEach call, pinned to {pinning_name(args.pinning[-1])}:\n\n")
        print_calls(calls, label, out)
        print_growth(widest["stand_in"], widest["platform"], label, out)

    if args.json:
        result = {
            "commit": args.commit, "dirty": args.dirty, "date": args.date, "cores": args.cores,
            "kernel": args.kernel, "wine_version": args.wine_version.strip(), "platform_label": label,
            "rounds": rounds, "folders": args.dir, "pinnings": args.pinning,
            "summary": {"passes": [{"pinning": p["cores"], "cpus": p["cpus"], "passes": p["passes"]}
                                   for p in pinnings], "calls": calls},
            "round_results": [{"round": n + 1, "pinning": pinning["cores"], "cpus": pinning["cpus"],
                               "stand_in": side["stand_in"][n], "platform": side["platform"][n],
                               "floor": side["floor"][n], "peers": side["peers"][n]}
                              for n in range(rounds) for pinning, side in zip(args.pinning, sides)],
        }
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(result, f, indent=2)
            f.write("\n")
    if args.passes_plot or args.per_call_plot:
        plots(pinnings, calls, label, rounds, args.passes_plot, args.per_call_plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
