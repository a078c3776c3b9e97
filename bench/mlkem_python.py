#!/usr/bin/env python3
"""Times ML-KEM-768 in Python's `cryptography` (OpenSSL) beside ours.

Usage: mlkem_python.py PATH/TO/mlkem_bench
Runs our benchmark, then the same jobs in Python, and prints both figures and
the ratio ours / Python. The jobs match the engine's calls: key generation is
public key bytes from the seed, encapsulation starts from key bytes,
decapsulation from the seed. The two sides take turns for a few rounds and
each figure is the best seen, so that a busy machine hurts both alike; the
cost of the Python calls themselves is measured and taken off.
"""
import json
import os
import subprocess
import sys
import timeit


ROUNDS = 4


def ours(bench):
    out = subprocess.run([bench, "--benchmark_filter=ours/mlkem768", "--benchmark_format=json",
                          "--benchmark_repetitions=3"], capture_output=True, text=True,
                         check=True).stdout
    best = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        op = b["run_name"].rsplit("_", 1)[1]
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        best[op] = min(best.get(op, float("inf")), b["real_time"] * scale)
    return best


def best_of(fn, repeat=3):
    number, _ = timeit.Timer(fn).autorange()
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e6


def python_figures(mlkem):
    seed = bytes(range(64))
    key = mlkem.MLKEM768PrivateKey.from_seed_bytes(seed)
    pub = key.public_key()
    pk = pub.public_bytes_raw()
    _, ct = pub.encapsulate()
    private_cls, public_cls = mlkem.MLKEM768PrivateKey, mlkem.MLKEM768PublicKey
    call = best_of(lambda: len(pk))  # one Python call, taken off per call made
    jobs = {
        "keygen": (lambda: private_cls.from_seed_bytes(seed).public_key().public_bytes_raw(), 3),
        "encap": (lambda: public_cls.from_public_bytes(pk).encapsulate(), 2),
        "decap": (lambda: private_cls.from_seed_bytes(seed).decapsulate(ct), 2),
    }
    figures = {op: best_of(fn) - calls * call for op, (fn, calls) in jobs.items()}
    cached = {"encap": best_of(pub.encapsulate) - call, "decap": best_of(lambda: key.decapsulate(ct)) - call}
    return figures, cached


def main():
    if len(sys.argv) != 2 or not os.access(sys.argv[1], os.X_OK):
        print("usage: mlkem_python.py PATH/TO/mlkem_bench", file=sys.stderr)
        return 2
    try:
        from cryptography.hazmat.primitives.asymmetric import mlkem
        mlkem.MLKEM768PrivateKey.from_seed_bytes(bytes(64))
    except Exception as e:  # missing package, old version or no ML-KEM in its OpenSSL
        print(f"ML-KEM-768 comparison skipped: Python cryptography with ML-KEM not available ({e})")
        return 0
    import cryptography
    mine, theirs, cached = {}, {}, {}
    for _ in range(ROUNDS):
        for best, new in zip((mine, theirs, cached), (ours(sys.argv[1]), *python_figures(mlkem))):
            for op, t in new.items():
                best[op] = min(best.get(op, float("inf")), t)
    print(f"ML-KEM-768, best of {ROUNDS} alternating rounds, microseconds per operation "
          f"(Python cryptography {cryptography.__version__})")
    print(f"{'operation':10} {'ours':>10} {'python':>10} {'ratio':>8}")
    for op in ("keygen", "encap", "decap"):
        print(f"{op:10} {mine[op]:10.1f} {theirs[op]:10.1f} {mine[op] / theirs[op]:8.2f}")
    print("python with key objects kept (no parsing or seed expansion): "
          + ", ".join(f"{op} {t:.1f}" for op, t in cached.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
