#!/usr/bin/env python3
"""Start-up benchmark: time from starting the program to its control address in the address
file, and the program's resident memory once it sits idle. Loopback only; every run is ended
through the control endpoint's "stop".

Usage: bench/startup.py [program] [runs]   (default: build/release/bin/movinara-dora, 20 runs)
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def one_run(program, folder):
    address_file = os.path.join(folder, "address")
    if os.path.exists(address_file):
        os.remove(address_file)
    env = dict(os.environ, MOVINARA_TEST_ADDRESS_FILE=address_file)
    start = time.perf_counter()
    process = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    address = ""
    while True:
        try:
            with open(address_file) as f:
                address = f.read()
        except FileNotFoundError:
            pass
        if address.startswith("http://") and address.endswith("/"):
            break
        if time.perf_counter() - start > 10:
            process.kill()
            raise RuntimeError("no address within 10 s")
        time.sleep(0.0001)
    elapsed = time.perf_counter() - start

    with urllib.request.urlopen(address + "status", timeout=5) as reply:
        json.load(reply)
    time.sleep(1.0)
    rss = rss_kib(process.pid)

    origin = address[: address.index("/", len("http://"))]
    request = urllib.request.Request(address + "stop", data=b"", method="POST",
                                     headers={"Origin": origin})
    with urllib.request.urlopen(request, timeout=5) as reply:
        reply.read()
    process.wait(timeout=10)
    return elapsed, rss


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else "build/release/bin/movinara-dora"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    times, rss = [], []
    with tempfile.TemporaryDirectory(prefix="movinara-bench-") as folder:
        for _ in range(runs):
            t, r = one_run(program, folder)
            times.append(t * 1000)
            rss.append(r / 1024)
    times.sort()
    print(f"program: {program}, runs: {runs}")
    print(f"start to address file: median {statistics.median(times):.1f} ms, "
          f"p90 {times[int(len(times) * 0.9) - 1]:.1f} ms, max {times[-1]:.1f} ms (target < 50 ms)")
    print(f"idle RSS after 1 s: median {statistics.median(rss):.2f} MiB, max {max(rss):.2f} MiB "
          f"(target < 10 MiB)")


if __name__ == "__main__":
    main()
