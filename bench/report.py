"""Set store_timings' results for the stand-in and for the platform side by side.

    report.py --stand-in JSON... --platform JSON... [--wine-version TEXT]
              [--json OUT] [--passes-plot PNG] [--per-call-plot PNG]
              [--commit SHA] [--dirty] [--date DATE] [--cores N] [--kernel TEXT]

Each JSON file is one round of store_timings (bench/store_timings.cpp) on one
side; the n-th files of the two sides are taken as one round, run one after
the other. Every figure is reported as the median of the rounds with the
lowest and the highest (min-max); a ratio is taken within each round, then
the same way over the rounds (with unequal numbers of rounds, the ratio of
the medians, without a range).

Prints a Markdown table (the passes in milliseconds, the calls in
microseconds per call, each with the platform's time over the stand-in's),
then the growth of each call's cost from the smallest store to the largest.
--wine-version names the platform column after the Wine actually run (the
text of `wine --version`). --json writes everything, every round's figures
included, as one JSON object, with the run's details (commit, whether the
tree had changes, date, cores, kernel) from the other options.

The plots need matplotlib (Debian: python3-matplotlib), and only they do: it
is imported when a plot is asked for, and when it is missing the plots are
skipped with a message while the table and the JSON are written as usual.
--passes-plot draws the two passes, stand-in against the platform;
--per-call-plot the cost of each call against the store's size, one panel
per store, with the platform's time over the stand-in's beneath.
"""
import argparse
import json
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


def pass_figures(runs, store):
    """The pass of store's median milliseconds, one per round."""
    return [p["median_ms"] for r in runs for p in r["passes"] if p["store"] == store]


def call_figures(runs, case, items):
    """case's median microseconds per call on a store of items, one per round."""
    return [c["median_us"] for r in runs for c in r["calls"] if c["case"] == case and c["items"] == items]


def ratio_spread(slow, fast):
    """slow / fast: within each round when both sides have every round, else of the medians."""
    if not slow or not fast:
        return None
    if len(slow) == len(fast) and all(f > 0 for f in fast):
        return spread([s / f for s, f in zip(slow, fast)])
    median = statistics.median(fast)
    if median <= 0:
        return None
    value = statistics.median(slow) / median
    return {"median": value, "min": value, "max": value, "rounds": []}


def summarise(ours, theirs):
    """The figures of both sides over the rounds, and their ratios."""
    passes = []
    for p in ours[0]["passes"]:
        mine, other = pass_figures(ours, p["store"]), pass_figures(theirs, p["store"])
        passes.append({"store": p["store"], "stand_in": spread(mine),
                       "platform": spread(other) if other else None, "ratio": ratio_spread(other, mine)})
    calls = []
    for c in ours[0]["calls"]:
        mine, other = call_figures(ours, c["case"], c["items"]), call_figures(theirs, c["case"], c["items"])
        calls.append({"case": c["case"], "name": call_name(c["case"]), "items": c["items"],
                      "stand_in": spread(mine), "platform": spread(other) if other else None,
                      "ratio": ratio_spread(other, mine)})
    return {"passes": passes, "calls": calls}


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


def print_table(summary, label, out):
    """The comparison table, in Markdown."""
    out.write(f"| store | call | items | stand-in | {label} | {label} / stand-in |\n")
    out.write("|---|---|---:|---:|---:|---:|\n")
    for p in summary["passes"]:
        out.write(f"| {STORE_NAMES.get(p['store'], p['store'])} | the program's pass (ms) | 1,250 | "
                  f"{cell(p['stand_in'], 2)} | {cell(p['platform'], 2)} | {cell(p['ratio'], 1, 'x')} |\n")
    for c in summary["calls"]:
        store, short = c["case"].split("/", 1)
        out.write(f"| {STORE_NAMES.get(store, store)} | {c['name']} (`{short}`, µs) | {c['items']:,} | "
                  f"{cell(c['stand_in'], 2)} | {cell(c['platform'], 2)} | {cell(c['ratio'], 1, 'x')} |\n")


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


def plot_passes(summary, label, rounds, path, plt):
    """The two passes, stand-in against the platform: bars of the median, whiskers min-max."""
    fig, axis = plt.subplots(figsize=(8, 5.5))
    passes = [p for p in summary["passes"] if p["platform"]]
    positions = range(len(passes))
    width = 0.38
    for offset, side, name, colour in ((-width / 2, "stand_in", "stand-in", "C0"),
                                       (width / 2, "platform", label, "C3")):
        figures = [p[side] for p in passes]
        axis.bar([x + offset for x in positions], [f["median"] for f in figures], width,
                 yerr=error_bars(figures), capsize=6, color=colour, alpha=0.8, label=name)
        for x, f in zip(positions, figures):
            axis.text(x + offset, f["max"] * 1.12, f"{f['median']:,.1f} ms", ha="center", va="bottom", fontsize=9)
    for x, p in zip(positions, passes):
        top = max(p["stand_in"]["max"], p["platform"]["max"])
        axis.text(x, top * 2.6, f"{label} takes {cell(p['ratio'], 1, '×')} as long", ha="center", fontsize=9)
    axis.set_yscale("log")
    axis.set_ylim(min(p["stand_in"]["min"] for p in passes) / 4, max(p["platform"]["max"] for p in passes) * 8)
    axis.set_xticks(list(positions), [PASS_NAMES.get(p["store"], p["store"]) for p in passes])
    axis.set_ylabel("ms per pass (log scale)")
    axis.grid(True, axis="y", which="both", alpha=0.3)
    axis.legend(loc="upper right")
    axis.set_title(f"The program's two passes: stand-in against {label}\n"
                   f"bars: median of {rounds} rounds; whiskers: lowest and highest round", fontsize=11)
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


def plots(summary, label, rounds, passes_path, per_call_path):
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
        plot_passes(summary, label, rounds, passes_path, plt)
    if per_call_path:
        plot_per_call(summary, label, rounds, per_call_path, plt)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stand-in", nargs="+", required=True, help="store_timings JSON of the stand-in, one a round")
    parser.add_argument("--platform", nargs="+", required=True, help="store_timings JSON under Wine, one a round")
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

    ours = [load(path) for path in args.stand_in]
    theirs = [load(path) for path in args.platform]
    label = platform_label(args.wine_version)
    summary = summarise(ours, theirs)
    rounds = len(ours) if len(ours) == len(theirs) else f"{len(ours)} and {len(theirs)}"

    out = sys.stdout
    if args.commit:
        out.write(f"Commit {args.commit[:12]}{' with changes not committed' if args.dirty else ''}, "
                  f"{args.date}, {args.cores} cores, {args.kernel}, {args.wine_version.strip()}.\n")
    paired = "taken within each round" if len(ours) == len(theirs) else "of the medians"
    out.write(f"{len(ours)} round{'s' if len(ours) != 1 else ''} of the stand-in and {len(theirs)} under {label}, "
              f"alternating. "
              f"Each figure is the median of the rounds, with the lowest and highest round in brackets; "
              f"ratios are {paired}.\n\n")
    print_table(summary, label, out)
    print_growth(ours, theirs, label, out)

    if args.json:
        result = {
            "commit": args.commit, "dirty": args.dirty, "date": args.date, "cores": args.cores,
            "kernel": args.kernel, "wine_version": args.wine_version.strip(), "platform_label": label,
            "rounds": len(ours), "summary": summary,
            "round_results": [{"round": n + 1, "stand_in": mine, "platform": other}
                              for n, (mine, other) in enumerate(zip(ours, theirs))],
        }
        if len(ours) != len(theirs):
            result["unpaired"] = {"stand_in": ours[len(theirs):], "platform": theirs[len(ours):]}
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(result, f, indent=2)
            f.write("\n")
    if args.passes_plot or args.per_call_plot:
        plots(summary, label, rounds, args.passes_plot, args.per_call_plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
