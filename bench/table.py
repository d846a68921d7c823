#!/usr/bin/env python3
"""Prints Google Benchmark JSON results as one table.

Each benchmark reports its own figure (time, or a rate) and, as counters, the baseline it was
measured against in the same run and their ratio; this script only lays them out.
"""
import json
import os
import sys


def fmt(v):
    if isinstance(v, float):
        if v == 0:
            return "0"
        if abs(v) >= 1000:
            return f"{v:,.0f}"
        if abs(v) >= 10:
            return f"{v:.1f}"
        return f"{v:.3g}"
    return str(v)


def main(paths):
    rows = []
    context = None
    for p in paths:
        # A program whose benchmarks a filter left out writes an empty file.
        if os.path.getsize(p) == 0:
            continue
        with open(p) as f:
            try:
                data = json.load(f)
            except json.JSONDecodeError:
                # A program that died while writing leaves a cut-off file; scripts/bench names it.
                print(f"unreadable: {p}", file=sys.stderr)
                continue
        context = context or data.get("context", {})
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "mean":
                continue
            skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
                    "iterations", "real_time", "cpu_time", "time_unit", "family_index",
                    "per_family_instance_index", "aggregate_name", "aggregate_unit", "label",
                    "error_occurred", "error_message"}
            counters = {k: v for k, v in b.items() if k not in skip}
            figure = f"{fmt(b['real_time'])} {b['time_unit']}"
            if b.get("error_occurred"):
                figure = "error: " + b.get("error_message", "")
            rows.append((os.path.basename(p).replace(".json", ""), b["name"], figure,
                         ", ".join(f"{k}={fmt(v)}" for k, v in counters.items()), b.get("label", "")))
    cores = context.get("num_cpus", "?") if context else "?"
    print(f"machine: {cores} cores, {context.get('mhz_per_cpu', '?')} MHz" if context else "machine: ?")
    headers = ("program", "benchmark", "time per iteration", "figures and baselines", "note")
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(headers)]
    line = " | ".join(h.ljust(w) for h, w in zip(headers, widths))
    print(line)
    print("-+-".join("-" * w for w in widths))
    for r in rows:
        print(" | ".join(c.ljust(w) for c, w in zip(r, widths)))


if __name__ == "__main__":
    main(sys.argv[1:])
