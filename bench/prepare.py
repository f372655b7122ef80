#!/usr/bin/env python3
"""Storage benchmark: upload a 1 GiB file of random bytes through the control route "prepare"
with curl over loopback, and compare its time with the disk's own cost of the same two fsynced
writes (`dd if=file of=copy bs=1M conv=fsync`, done twice). Also reports the program's peak
resident memory (VmHWM) just before it is stopped.

Targets: prepare's time at most 1.3 x the two dd writes; peak RSS under 16 MiB.

Usage: bench/prepare.py [program] [runs]   (default: build/release/bin/movinara-dora, 1 run)

Every file it makes (the 1 GiB file, the dd copies, the program's staging folder) is removed
and the program is stopped, also on failure or on Ctrl-C. Each step has a time limit.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

SIZE = 1 << 30
TIME_LIMIT = 600  # seconds, for each upload, dd or cmp
TARGET_RATIO = 1.3
TARGET_RSS_MIB = 16

# Loopback only: never through a proxy from the environment.
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def make_random_file(path):
    chunk = 1 << 20
    with open(path, "wb") as f:
        for _ in range(SIZE // chunk):
            f.write(os.urandom(chunk))


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def start_program(program, address_file, temp):
    # A temporary folder of its own, where its staging folder is the one "Movinara-" folder.
    env = dict(os.environ, MOVINARA_TEST_ADDRESS_FILE=address_file, TMPDIR=temp)
    return subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_for_address(process, address_file):
    start = time.monotonic()
    while True:
        try:
            with open(address_file) as f:
                address = f.read()
            if address.startswith("http://127.0.0.1:") and address.endswith("/"):
                return address
        except FileNotFoundError:
            pass
        if process.poll() is not None:
            raise RuntimeError(f"the program ended with {process.returncode} before its address")
        if time.monotonic() - start > 10:
            raise RuntimeError("no address within 10 s")
        time.sleep(0.01)


def origin_of(address):
    return address[: address.index("/", len("http://"))]


def staging_of(temp):
    folders = [name for name in os.listdir(temp) if name.startswith("Movinara-") and not name.endswith(".lock")]
    if len(folders) != 1:
        raise RuntimeError(f"staging folders in {temp}: {folders}")
    return os.path.join(temp, folders[0])


def stop_program(process, address):
    if process.poll() is not None:
        return
    try:
        if address:
            request = urllib.request.Request(address + "stop", data=b"", method="POST",
                                             headers={"Origin": origin_of(address)})
            with opener.open(request, timeout=5) as reply:
                reply.read()
            process.wait(timeout=10)
    except Exception:
        pass
    if process.poll() is None:
        process.kill()
        process.wait(timeout=10)


def timed(command):
    os.sync()  # earlier dirty pages are not charged to this step
    start = time.perf_counter()
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=TIME_LIMIT)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise RuntimeError(f"{command[0]} failed ({result.returncode}): {result.stderr.strip()}")
    return elapsed, result.stdout


def one_run(program, work):
    source = os.path.join(work, "bench-1GiB.bin")
    print("making 1 GiB of random bytes ...", flush=True)
    make_random_file(source)

    process, address, staging = None, "", ""
    try:
        address_file = os.path.join(work, "address")
        temp = os.path.join(work, "temp")
        os.makedirs(temp, exist_ok=True)
        process = start_program(program, address_file, temp)
        address = wait_for_address(process, address_file)
        staging = staging_of(temp)
        name = "bench-1GiB.bin"
        prepare_time, reply = timed([
            "curl", "--silent", "--show-error", "--fail-with-body", "--noproxy", "*",
            "--max-time", str(TIME_LIMIT), "-X", "POST", "-T", source,
            "-H", "Origin: " + origin_of(address), "-H", "X-File-Name: " + name,
            "-H", "Expect:", address + "prepare"])
        rss_mib = peak_rss_kib(process.pid) / 1024
        if '"ok":true' not in reply.replace(" ", ""):
            raise RuntimeError(f"prepare replied {reply!r}")
        stored = os.path.join(staging, name)
        if os.path.getsize(stored) != SIZE:
            raise RuntimeError(f"stored copy has {os.path.getsize(stored)} bytes, not {SIZE}")
        subprocess.run(["cmp", "--silent", source, stored], check=True, timeout=TIME_LIMIT)
    finally:
        if process is not None:
            stop_program(process, address)
        if staging:
            shutil.rmtree(staging, ignore_errors=True)

    dd_time = 0.0
    for copy in ("copy-1", "copy-2"):
        elapsed, _ = timed(["dd", "if=" + source, "of=" + os.path.join(work, copy),
                            "bs=1M", "conv=fsync", "status=none"])
        dd_time += elapsed
    return prepare_time, rss_mib, dd_time


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else "build/release/bin/movinara-dora"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    # A Ctrl-C or a kill still cleans up through the finally blocks.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    results = []
    for run in range(1, runs + 1):
        work = tempfile.mkdtemp(prefix="movinara-bench-")
        try:
            prepare_time, rss_mib, dd_time = one_run(program, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        ratio = prepare_time / dd_time
        results.append((prepare_time, rss_mib, dd_time, ratio))
        print(f"run {run}: prepare {prepare_time:.2f} s, {SIZE / prepare_time / 1e6:.0f} MB/s, "
              f"peak RSS {rss_mib:.2f} MiB; dd twice {dd_time:.2f} s; "
              f"ratio {ratio:.2f} (target <= {TARGET_RATIO}: {'met' if ratio <= TARGET_RATIO else 'MISSED'}), "
              f"RSS target < {TARGET_RSS_MIB} MiB: {'met' if rss_mib < TARGET_RSS_MIB else 'MISSED'}",
              flush=True)
    failed = any(r[3] > TARGET_RATIO or r[1] >= TARGET_RSS_MIB for r in results)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
