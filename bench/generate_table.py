#!/usr/bin/env python3
"""Writes a deterministic Bouwkamp-style table to standard output.

Each line reads `order width height (a,b,...)(...)...` like a real collection: an order of 9 to
28, sides of tens to thousands, and that many square sizes in bracketed rows. About one line in
nine has an aspect ratio whose terms are at most 13 (spread over all such ratios, at all
scales); the others have ratios with a larger term, many of them close to square.

usage: generate_table.py [LINES] [SEED]
"""
import math
import random
import sys


def main():
    lines = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    rng = random.Random(seed)
    small_ratios = [(p, q) for p in range(1, 14) for q in range(1, 14) if math.gcd(p, q) == 1]
    out = sys.stdout
    chunk = []
    for _ in range(lines):
        order = rng.randint(9, 28)
        if rng.random() < 1 / 9:
            p, q = rng.choice(small_ratios)
            scale = rng.randint(max(1, 40 // max(p, q)), max(2, 4000 // max(p, q)))
            width, height = p * scale, q * scale
        else:
            while True:
                width = rng.randint(30, 4000)
                height = width - rng.randint(0, width // 3) if rng.random() < 0.7 else rng.randint(30, 4000)
                if height <= 0:
                    continue
                g = math.gcd(width, height)
                if max(width, height) // g > 13:
                    break
        sizes = [rng.randint(1, max(1, min(width, height) // 2)) for _ in range(order)]
        rows = []
        i = 0
        while i < order:
            k = min(order - i, rng.randint(1, 4))
            rows.append("(" + ",".join(map(str, sizes[i:i + k])) + ")")
            i += k
        chunk.append(f"{order} {width} {height} {''.join(rows)}\n")
        if len(chunk) >= 10000:
            out.write("".join(chunk))
            chunk.clear()
    out.write("".join(chunk))


if __name__ == "__main__":
    main()
