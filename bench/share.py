#!/usr/bin/env python3
"""Share benchmark: the transfer server against nginx (Debian's nginx-light) on the same 1 GiB
file of random bytes, with curl as the client for both, over 127.0.0.1 only.

- download: GET <link>file/<id> of a send share against nginx's static GET of the file
  (sendfile on). Target: at most 1.1 x nginx's time.
- upload: POST <link>upload to a receive share (which answers after its two fsynced writes)
  against nginx's WebDAV PUT of the file. Target: at most 1.0 x nginx's time.
- load: two 1 GiB uploads into one program's receive share and two 1 GiB downloads from another
  program's send share, all four at once, while "state" of both shares and the control "status"
  of both programs are each polled 10 times a second. Targets: p99 latency of each under 20 ms;
  each program's peak RSS (VmHWM) under 32 MiB.

Each figure is printed with its target and its ratio to it; the exit status is 1 when a target is
missed.

Usage: bench/share.py [program] [--mib N] [--download-runs N] [--upload-runs N]
  (default: build/release/bin/test/movinara-dora, 1024 MiB, 3 download and 2 upload runs; the single
  downloads and uploads alternate between nginx and the program, and the median is compared)

The program and its hotspot companion (the test stand-in build/release/bin/test/Hotspot.exe, told to
answer 127.0.0.1) run with HOME and TMPDIR inside a temporary folder. nginx runs as a child of
this script with its own configuration, pid file, logs and temporary folders in that folder; the
system's nginx service is not used. Everything the script makes (files, programs, nginx, curl)
is removed or ended when it finishes, also on failure, Ctrl-C, SIGTERM or its overall time limit.
"""
import argparse
import http.client
import json
import math
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

MIB = 1 << 20
STEP_LIMIT = 600  # seconds, for each transfer or check
TOTAL_LIMIT = 50 * 60  # seconds, for the whole run
POLL_INTERVAL = 0.1  # 10 times a second

TARGET_DOWNLOAD = 1.1
TARGET_UPLOAD = 1.0
TARGET_P99_MS = 20.0
TARGET_RSS_MIB = 32.0

# Loopback only: never through a proxy from the environment.
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
CURL = ["curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", str(STEP_LIMIT),
        "-H", "Expect:"]
CURL_FIGURES = "\n%{http_code} %{time_total} %{size_download} %{size_upload}"

# Every child this script starts, so that cleanup can end whatever is still running.
children = []


class Timeout(Exception):
    pass


# --- processes ---------------------------------------------------------------------------------

def child_pids(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


def kill_pid(pid, name):
    """Kills a grandchild that is still running, if the id still belongs to it (its command line
    holds name), not to a process that reused the id."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if name.encode() not in f.read():
                return
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def end_process(process, grandchildren=(), name=""):
    """Ends a child (and the grandchildren given, whose command line holds name) that is still
    running."""
    if process.poll() is None:
        process.kill()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
    for pid in grandchildren:
        kill_pid(pid, name)


def popen(command, **options):
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, **options)
    children.append(process)
    return process


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_random_file(path, size):
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(os.urandom(MIB))


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


# --- curl --------------------------------------------------------------------------------------

def curl_figures(output):
    code, seconds, down, up = output.rsplit("\n", 1)[1].split()
    return int(code), float(seconds), int(float(down)), int(float(up))


def curl_command(url, upload=None, method=None, headers=(), reply=os.devnull):
    command = CURL + ["-o", reply, "-w", CURL_FIGURES]
    if method:
        command += ["-X", method]
    if upload:
        command += ["-T", upload]
    for header in headers:
        command += ["-H", header]
    return command + [url]


def run_curl(command):
    """Runs one transfer; returns (http status, seconds, bytes down, bytes up)."""
    os.sync()  # earlier dirty pages are not charged to this step
    process = popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = process.communicate(timeout=STEP_LIMIT + 30)
    finally:
        end_process(process)
    if process.returncode != 0:
        raise RuntimeError(f"curl failed ({process.returncode}): {err.strip()}")
    return curl_figures(out)


# --- the program -------------------------------------------------------------------------------

class Program:
    def __init__(self, binary, work, name, descriptors=None):
        self.work = work
        self.name = name
        self.address = ""
        self.link = ""
        self.companions = []
        self.tmp = os.path.join(work, name + "-tmp")
        self.home = os.path.join(work, name + "-home")
        os.makedirs(self.tmp)
        os.makedirs(self.home)
        reply = os.path.join(work, "companion-reply.json")
        if not os.path.exists(reply):
            with open(reply, "w") as f:
                f.write('{"ok":true,"ip":"127.0.0.1"}')
        address_file = os.path.join(work, name + "-address")
        env = dict(os.environ, MOVINARA_TEST_ADDRESS_FILE=address_file, HOME=self.home,
                   TMPDIR=self.tmp, MOVINARA_COMPANION_ACTION="reply",
                   MOVINARA_COMPANION_REPLY=reply)
        for variable in ("MOVINARA_COMPANION_DELAY", "MOVINARA_COMPANION_RECORD",
                         "MOVINARA_COMPANION_BEAT"):
            env.pop(variable, None)
        # A limit of open descriptors, soft and hard, that the program cannot raise.
        limit = None
        if descriptors:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
        self.process = popen([binary], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, preexec_fn=limit)
        start = time.monotonic()
        while True:
            try:
                with open(address_file) as f:
                    text = f.read()
                if text.startswith("http://127.0.0.1:") and text.endswith("/"):
                    self.address = text
                    break
            except FileNotFoundError:
                pass
            if self.process.poll() is not None:
                raise RuntimeError(f"{name} ended with {self.process.returncode} before its address")
            if time.monotonic() - start > 10:
                raise RuntimeError(f"{name}: no address within 10 s")
            time.sleep(0.01)
        self.origin = origin_of(self.address)

    def post(self, route, body):
        request = urllib.request.Request(self.address + route, data=body, method="POST",
                                         headers={"Origin": self.origin})
        with opener.open(request, timeout=10) as reply:
            return reply.status, reply.read()

    def status(self):
        with opener.open(self.address + "status", timeout=10) as reply:
            return json.load(reply)

    def prepare(self, source, name):
        command = curl_command(self.address + "prepare", upload=source, method="POST",
                               headers=["Origin: " + self.origin, "X-File-Name: " + name],
                               reply=os.path.join(self.work, self.name + "-reply"))
        code, _, _, _ = run_curl(command)
        if code != 200:
            raise RuntimeError(f"{self.name}: prepare answered {code}")

    def host(self, mode):
        code, body = self.post("host", json.dumps({"mode": mode, "ip": ""}).encode())
        if code != 202:
            raise RuntimeError(f"{self.name}: host answered {code}: {body!r}")
        start = time.monotonic()
        while True:
            status = self.status()
            if status.get("url"):
                self.link = status["url"]
                break
            if status.get("closed"):
                raise RuntimeError(f"{self.name}: share closed: {status.get('status')}")
            if time.monotonic() - start > 10:
                raise RuntimeError(f"{self.name}: no share link within 10 s")
            time.sleep(0.02)
        if not self.link.startswith("http://127.0.0.1:"):
            raise RuntimeError(f"{self.name}: share link {self.link} is not on 127.0.0.1")
        self.share_origin = origin_of(self.link)
        self.companions = [p for p in child_pids(self.process.pid)]

    def state(self):
        with opener.open(self.link + "state", timeout=10) as reply:
            return json.load(reply)

    def file_ids(self):
        return [f["id"] for f in self.state()["files"]]

    def upload_command(self, source, name, batch, count, reply):
        return curl_command(self.link + "upload", upload=source, method="POST", reply=reply,
                            headers=["Origin: " + self.share_origin, "X-File-Name: " + name,
                                     "X-Batch-Id: " + batch, "X-Batch-Count: " + str(count)])

    def landed(self, name):
        return os.path.join(self.home, "Downloads", "Movinara", name)

    def peak_rss_mib(self):
        return peak_rss_kib(self.process.pid) / 1024

    def stop(self):
        if self.process.poll() is None:
            self.companions += child_pids(self.process.pid)
            try:
                self.post("stop", b"")
                self.process.wait(timeout=10)
            except Exception:
                pass
        end_process(self.process, self.companions, "Hotspot.exe")
        shutil.rmtree(self.tmp, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)


def origin_of(address):
    return address[: address.index("/", len("http://"))]


# --- nginx -------------------------------------------------------------------------------------

NGINX_CONF = """\
{user}worker_processes auto;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    sendfile on;
    default_type application/octet-stream;
    client_body_temp_path {root}/body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {static};
        location /dav/ {{
            root {root}/dav-root;
            dav_methods PUT;
            create_full_put_path on;
            client_max_body_size 2g;
            client_body_temp_path {root}/body;
        }}
    }}
}}
"""


class Nginx:
    def __init__(self, work, static):
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(binary):
            raise RuntimeError("nginx not found: install Debian's nginx-light "
                               "(apt-get install -y nginx-light)")
        self.root = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.root, "dav-root"))
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}/"
        self.workers = []
        conf = os.path.join(self.root, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(user="user root;\n" if os.geteuid() == 0 else "",
                                      root=self.root, static=static, port=self.port))
        self.process = popen([binary, "-p", self.root + "/", "-c", conf,
                              "-e", os.path.join(self.root, "error.log")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        start = time.monotonic()
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("nginx ended at start: "
                                   + self.process.stderr.read().decode(errors="replace").strip())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                pass
            if time.monotonic() - start > 10:
                raise RuntimeError("nginx did not listen within 10 s")
            time.sleep(0.02)
        self.workers = child_pids(self.process.pid)

    def put_path(self, name):
        return os.path.join(self.root, "dav-root", "dav", name)

    def stop(self):
        self.workers += child_pids(self.process.pid)
        if self.process.poll() is None:
            self.process.terminate()  # fast shutdown: the master ends its workers
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        end_process(self.process, self.workers, "nginx")


# --- polling -----------------------------------------------------------------------------------

class Poller(threading.Thread):
    """GETs one URL 10 times a second over one kept-alive connection and records latencies."""

    def __init__(self, label, url):
        super().__init__(daemon=True)
        self.label = label
        rest = url[len("http://"):]
        hostport, path = rest.split("/", 1)
        self.host, port = hostport.split(":")
        self.port = int(port)
        self.path = "/" + path
        self.latencies = []
        self.samples = []  # (seconds since the load started, latency in ms)
        self.origin = time.perf_counter()
        self.failures = 0
        self.done = threading.Event()

    def run(self):
        connection = None
        due = time.monotonic()
        while not self.done.is_set():
            try:
                if connection is None:
                    connection = http.client.HTTPConnection(self.host, self.port, timeout=5)
                start = time.perf_counter()
                connection.request("GET", self.path)
                reply = connection.getresponse()
                reply.read()
                elapsed = time.perf_counter() - start
                if reply.status == 200:
                    self.latencies.append(elapsed * 1000)
                    self.samples.append((round(start - self.origin, 4), round(elapsed * 1000, 3)))
                else:
                    self.failures += 1
            except (OSError, http.client.HTTPException):
                self.failures += 1
                if connection is not None:
                    connection.close()
                connection = None
            due += POLL_INTERVAL
            self.done.wait(max(0.0, due - time.monotonic()))
        if connection is not None:
            connection.close()

    def figures(self):
        values = sorted(self.latencies)
        if not values:
            return None
        return {"n": len(values), "p50": statistics.median(values), "p99": percentile(values, 99),
                "max": values[-1]}


def percentile(sorted_values, p):
    index = max(0, math.ceil(len(sorted_values) * p / 100) - 1)
    return sorted_values[index]


# --- the phases --------------------------------------------------------------------------------

def verdict(ok):
    return "met" if ok else "MISSED"


def download_phase(binary, work, source, size, runs, nginx):
    name = os.path.basename(source)
    program = Program(binary, work, "download")
    try:
        program.prepare(source, name)
        program.host("send")
        (file_id,) = program.file_ids()
        ours, theirs = [], []
        for run in range(runs):
            # Alternate who goes first, so that neither always follows the other.
            order = ("nginx", "ours") if run % 2 == 0 else ("ours", "nginx")
            for who in order:
                url = nginx.base + name if who == "nginx" else program.link + "file/" + file_id
                code, seconds, down, _ = run_curl(curl_command(url))
                if code != 200 or down != size:
                    raise RuntimeError(f"download from {who}: status {code}, {down} bytes")
                (theirs if who == "nginx" else ours).append(seconds)
    finally:
        program.stop()
    return ours, theirs


def upload_phase(binary, work, source, size, runs, nginx):
    program = Program(binary, work, "upload")
    ours, theirs, synced = [], [], []
    try:
        program.host("receive")
        batch = "bench-upload-" + os.urandom(6).hex()
        for run in range(runs):
            order = ("nginx", "ours") if run % 2 == 0 else ("ours", "nginx")
            for who in order:
                name = f"put-{run}.bin"
                if who == "nginx":
                    code, seconds, _, up = run_curl(curl_command(nginx.base + "dav/" + name,
                                                                 upload=source))
                    stored = nginx.put_path(name)
                    if code not in (201, 204) or up != size or os.path.getsize(stored) != size:
                        raise RuntimeError(f"nginx PUT: status {code}, {up} bytes sent")
                    # For reference only: what making nginx's copy durable would add.
                    start = time.perf_counter()
                    fd = os.open(stored, os.O_RDONLY)
                    try:
                        os.fsync(fd)
                    finally:
                        os.close(fd)
                    synced.append(seconds + time.perf_counter() - start)
                    if run == 0:
                        compare(source, stored)
                    os.remove(stored)
                    theirs.append(seconds)
                else:
                    reply = os.path.join(work, "upload-reply")
                    name = f"upload-{run}.bin"
                    code, seconds, _, up = run_curl(program.upload_command(
                        source, name, batch, runs, reply))
                    with open(reply) as f:
                        answer = f.read()
                    landed = program.landed(name)
                    if code != 200 or up != size or not os.path.exists(landed) \
                            or os.path.getsize(landed) != size:
                        raise RuntimeError(f"upload: status {code}, {up} bytes sent: {answer}")
                    if run == 0:
                        compare(source, landed)
                    os.remove(landed)
                    ours.append(seconds)
    finally:
        program.stop()
    return ours, theirs, synced


def compare(source, copy):
    result = subprocess.run(["cmp", "--silent", source, copy], stdin=subprocess.DEVNULL,
                            timeout=STEP_LIMIT)
    if result.returncode != 0:
        raise RuntimeError(f"{copy} differs from the source")


def load_phase(binary, work, source, size, nginx):
    sender = receiver = None
    curls, pollers = [], []
    try:
        sender = Program(binary, work, "send")
        sender.prepare(source, "load-a.bin")
        sender.prepare(source, "load-b.bin")
        sender.host("send")
        ids = sender.file_ids()
        if len(ids) != 2:
            raise RuntimeError(f"send share lists {len(ids)} files, not 2")
        receiver = Program(binary, work, "receive")
        receiver.host("receive")

        pollers = [Poller("state, send share", sender.link + "state"),
                   Poller("state, receive share", receiver.link + "state"),
                   Poller("status, sending program", sender.address + "status"),
                   Poller("status, receiving program", receiver.address + "status"),
                   # For reference: the same client and machine against nginx's small static file.
                   Poller("reference, nginx small file", nginx.base + "small.json")]
        os.sync()
        for poller in pollers:
            poller.start()
        time.sleep(0.5)  # a few quiet samples first, then the load starts

        batch = "bench-load-" + os.urandom(6).hex()
        commands = []
        for i in range(2):
            commands.append(("upload", receiver.upload_command(
                source, f"load-{i}.bin", batch, 2, os.path.join(work, f"load-reply-{i}"))))
        for file_id in ids:
            commands.append(("download", curl_command(sender.link + "file/" + file_id)))
        start = time.perf_counter()
        for poller in pollers:
            poller.origin = start
        for kind, command in commands:
            curls.append((kind, popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True)))
        results = []
        for kind, process in curls:
            out, err = process.communicate(timeout=STEP_LIMIT + 30)
            if process.returncode != 0:
                raise RuntimeError(f"{kind} under load: curl failed: {err.strip()}")
            results.append((kind, curl_figures(out)))
        wall = time.perf_counter() - start
        for poller in pollers:
            poller.done.set()
        for poller in pollers:
            poller.join(timeout=10)

        for kind, (code, seconds, down, up) in results:
            moved = down if kind == "download" else up
            if code != 200 or moved != size:
                raise RuntimeError(f"{kind} under load: status {code}, {moved} bytes")
        for i in range(2):
            if os.path.getsize(receiver.landed(f"load-{i}.bin")) != size:
                raise RuntimeError("an upload under load landed short")
        rss = {"sending program": sender.peak_rss_mib(),
               "receiving program": receiver.peak_rss_mib()}
        return wall, results, pollers, rss
    finally:
        for poller in pollers:
            poller.done.set()
        for _, process in curls:
            end_process(process)
        for program in (receiver, sender):
            if program is not None:
                program.stop()


def report(args, size, work):
    static = os.path.join(work, "static")
    os.makedirs(static)
    source = os.path.join(static, "bench-1GiB.bin")
    print(f"making {size // MIB} MiB of random bytes ...", flush=True)
    make_random_file(source, size)
    with open(os.path.join(static, "small.json"), "w") as f:
        f.write(json.dumps({"message": "a reply about as small as state's"}) + "\n")
    mb = size / 1e6
    missed = []

    nginx = Nginx(work, static)
    try:
        print(f"nginx {nginx_version()} on 127.0.0.1:{nginx.port}; downloads ...", flush=True)
        ours, theirs = download_phase(args.program, work, source, size, args.download_runs, nginx)
        a, b = statistics.median(ours), statistics.median(theirs)
        ratio = a / b
        print(f"download: file/ median {a:.3f} s ({mb / a:.0f} MB/s; runs "
              f"{', '.join(f'{t:.3f}' for t in ours)}), nginx GET median {b:.3f} s "
              f"({mb / b:.0f} MB/s; runs {', '.join(f'{t:.3f}' for t in theirs)}); "
              f"ratio {ratio:.2f} (target <= {TARGET_DOWNLOAD}: {verdict(ratio <= TARGET_DOWNLOAD)})",
              flush=True)
        if ratio > TARGET_DOWNLOAD:
            missed.append("download")

        print("uploads ...", flush=True)
        ours, theirs, synced = upload_phase(args.program, work, source, size, args.upload_runs,
                                            nginx)
        a, b = statistics.median(ours), statistics.median(theirs)
        ratio = a / b
        print(f"upload: upload median {a:.3f} s ({mb / a:.0f} MB/s; runs "
              f"{', '.join(f'{t:.3f}' for t in ours)}), nginx PUT median {b:.3f} s "
              f"({mb / b:.0f} MB/s; runs {', '.join(f'{t:.3f}' for t in theirs)}); "
              f"ratio {ratio:.2f} (target <= {TARGET_UPLOAD}: {verdict(ratio <= TARGET_UPLOAD)})",
              flush=True)
        s = statistics.median(synced)
        print(f"  for reference: nginx PUT plus one fsync of its file, median {s:.3f} s; "
              f"upload / that {a / s:.2f}", flush=True)
        if ratio > TARGET_UPLOAD:
            missed.append("upload")

        print("two uploads and two downloads at once, polling ...", flush=True)
        wall, results, pollers, rss = load_phase(args.program, work, source, size, nginx)
    finally:
        nginx.stop()

    print(f"load: all four done in {wall:.2f} s; "
          + "; ".join(f"{kind} {seconds:.2f} s" for kind, (_, seconds, _, _) in results),
          flush=True)
    downloads_end = max(seconds for kind, (_, seconds, _, _) in results if kind == "download")
    for kind in ("state", "status", "reference"):
        merged = []
        for poller in pollers:
            if not poller.label.startswith(kind):
                continue
            f = poller.figures()
            if f is None:
                print(f"  {poller.label}: no answer ({poller.failures} failures): MISSED")
                missed.append(poller.label)
                continue
            merged += poller.latencies
            during = sorted(ms for t, ms in poller.samples if 0 <= t < downloads_end)
            after = sorted(ms for t, ms in poller.samples if t >= downloads_end)
            split = (f"p99 while the downloads ran {percentile(during, 99):.2f} ms, "
                     f"after {percentile(after, 99):.2f} ms" if during and after else "")
            if kind == "reference":
                print(f"  {poller.label} (no target): p99 {f['p99']:.2f} ms; p50 {f['p50']:.2f} ms, "
                      f"max {f['max']:.2f} ms, {f['n']} answers, {poller.failures} failures; "
                      f"{split}", flush=True)
                continue
            ok = f["p99"] < TARGET_P99_MS and poller.failures == 0
            print(f"  {poller.label}: p99 {f['p99']:.2f} ms (target < {TARGET_P99_MS:.0f} ms, "
                  f"ratio {f['p99'] / TARGET_P99_MS:.2f}: {verdict(ok)}); p50 {f['p50']:.2f} ms, "
                  f"max {f['max']:.2f} ms, {f['n']} answers, {poller.failures} failures; {split}",
                  flush=True)
            if not ok:
                missed.append(poller.label)
        if merged and kind != "reference":
            merged.sort()
            print(f"  {kind}, both together: p99 {percentile(merged, 99):.2f} ms over "
                  f"{len(merged)} answers", flush=True)
    for label, value in rss.items():
        ok = value < TARGET_RSS_MIB
        print(f"  peak RSS, {label}: {value:.2f} MiB (target < {TARGET_RSS_MIB:.0f} MiB, "
              f"ratio {value / TARGET_RSS_MIB:.2f}: {verdict(ok)})", flush=True)
        if not ok:
            missed.append("peak RSS, " + label)
    if args.samples:
        with open(args.samples, "w") as f:
            json.dump({"downloads_end": downloads_end,
                       "results": [[kind, list(figures)] for kind, figures in results],
                       "pollers": {p.label: p.samples for p in pollers}}, f)
    return missed


def nginx_version():
    result = subprocess.run(["nginx", "-v"], capture_output=True, text=True, timeout=10)
    return result.stderr.strip().split("/")[-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program", nargs="?", default="build/release/bin/test/movinara-dora")
    parser.add_argument("--mib", type=int, default=1024, help="size of the file (at most 1024)")
    parser.add_argument("--download-runs", type=int, default=3)
    parser.add_argument("--upload-runs", type=int, default=2)
    parser.add_argument("--samples", metavar="FILE",
                        help="also write every polled latency, with its moment, to FILE as JSON")
    args = parser.parse_args()
    if not 1 <= args.mib <= 1024:
        parser.error("--mib must be 1 to 1024")
    args.program = os.path.abspath(args.program)
    size = args.mib * MIB

    def on_signal(number, _):
        raise Timeout("time limit") if number == signal.SIGALRM else SystemExit(1)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGALRM, on_signal)
    signal.alarm(TOTAL_LIMIT)
    work = tempfile.mkdtemp(prefix="movinara-bench-share-", dir=os.environ.get("TMPDIR") or "/tmp")
    try:
        print(f"program: {args.program}", flush=True)
        missed = report(args, size, work)
    finally:
        signal.alarm(0)
        for process in children:
            end_process(process)
        shutil.rmtree(work, ignore_errors=True)
    print("all targets met" if not missed else "missed: " + ", ".join(missed))
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
