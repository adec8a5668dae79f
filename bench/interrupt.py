#!/usr/bin/env python3
"""How soon Ctrl-C ends a long merge.

A child process starts a merge of many seconds (the fields of
tests/python/test_interrupt.py: through the survivor index, and step by
step) and gets SIGINT half a second in; the time from the signal to the
child's KeyboardInterrupt is measured on the monotonic clock, which parent and
child share.  The median over --runs runs is reported for each way of
merging and thread count, with every run's figure.

Usage: python bench/interrupt.py [--runs 7]
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

from test_interrupt import CHILD, interrupted  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    for way in ("once", "step-by-step"):
        for threads in (1, 2):
            latencies = []
            for _ in range(args.runs):
                sent, _, status, out, err = interrupted(["-c", CHILD, str(threads), way])
                outcome = json.loads(out.splitlines()[-1]) if status == 0 else {}
                if "caught" not in outcome:
                    sys.exit(f"{way}, {threads} threads: the merge was not interrupted\n{err}")
                latencies.append(outcome["caught"] - sent)
            print(f"{way:>13}, {threads} thread(s): median {statistics.median(latencies) * 1000:6.1f} ms  "
                  f"({', '.join(f'{x * 1000:.1f}' for x in latencies)})", flush=True)


if __name__ == "__main__":
    main()
