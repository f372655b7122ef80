#!/usr/bin/env python3
"""Load and hostile clients against the real program, over 127.0.0.1 only.

- slow clients: 500 idle connections and 50 clients that send a request header one byte a
  second, all to the control server, while its "status" is asked every 100 ms. Targets: every
  "status" answered within 100 ms; each dribbler cut about 10 s after it connected (9 to 12 s);
  the program's file descriptors and threads back to their starting counts once the clients are
  gone.
- malformed requests on one program: an oversized header, a malformed request line, an
  absolute-form target, a duplicate Host, a Content-Length shorter and one longer than the body,
  three pipelined requests. Target: each gets its clean refusal (or its answers), nothing is
  stored that the client did not fully send, and "status" still answers afterwards.
- 100 concurrent "prepare" uploads of one name, 20 to each of five programs (20 is a program's
  limit of prepared files). Target: 100 distinct names, each file intact, no temporary file left.
- SIGKILL while a 1 GiB body streams, once into "prepare" and once into a receive share's
  "upload". Target: no file under a final name afterwards, at most one ".movinara-" temporary.
- cut downloads: 100 downloads of an 8 MiB file that read 1 MiB at full speed and then reset the
  connection with data unread. Target: the program still runs and answers "status" and "state".
- a flood without token: a program whose descriptor limit is 256 (soft and hard) serves a receive
  share, and 2000 connections from 127.0.0.1 reach its transfer server, half sending nothing and
  half asking for "state" without the token, each kept until the server closes it; meanwhile
  "status" is asked every 50 ms and the token holder, on 127.0.0.2, asks for "state" every 200 ms.
  Targets: the program still runs, every "status" and "state" answered, "status" p99 under 100 ms,
  the program's descriptors back to their starting count once the clients are gone.
- neighbours: the same program, and 1100 connections to its transfer server from 50 addresses
  (127.0.0.2 to 127.0.0.51, as 50 devices on the temporary network would come), a third of them
  idle, a third sending a request header a byte a second, a third asking for "state" with a wrong
  token, each kept until the server closes it; meanwhile the token holder, on 127.0.0.1, asks for
  "state" every 100 ms. Targets: every "state" of the token holder answered within 100 ms, the
  program's descriptors back to their starting count once the clients are gone.

Usage: bench/hostile.py [program]   (default: build/release/bin/test/movinara-dora, beside the stand-in companion)

The programs and their hotspot companion (the test stand-in next to the program, told to answer
127.0.0.1) run with HOME and TMPDIR inside a temporary folder, removed at the end; every program
is ended, also on failure or Ctrl-C. The whole run takes about a minute and a half and is bounded by
TIME_LIMIT. The exit status is 1 when a target is missed.
"""
import hashlib
import http.client
import math
import os
import resource
import selectors
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from share import Program  # noqa: E402  the same program driver as the share benchmark

TIME_LIMIT = 360  # seconds for the whole run
IDLE = 500
DRIBBLERS = 50
STATUS_TARGET = 0.100
CUT_RANGE = (9.0, 12.0)
HEADER_LIMIT = 16384
UPLOADS_PER_PROGRAM = 20
PROGRAMS = 5
GIB = 1 << 30
MIB = 1 << 20
CUT_DOWNLOADS = 100
FLOOD = 2000
FLOOD_DESCRIPTORS = 256
NEIGHBOURS = 50
NEIGHBOUR_CONNECTIONS = 1100
STATE_TARGET = 0.100

failures = []


def check(ok, text):
    print(("  ok      " if ok else "  MISSED  ") + text, flush=True)
    if not ok:
        failures.append(text)


def host_port(address):
    host, port = address[len("http://"):].split("/", 1)[0].split(":")
    return host, int(port)


def counts(pid):
    return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))


def connect(address):
    s = socket.create_connection(host_port(address), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def exchange(address, data, half_close=True, limit=5.0):
    """Sends raw bytes on a fresh connection and gives everything that comes back until the server
    closes the connection or the limit has passed."""
    with connect(address) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        s.settimeout(limit)
        received = b""
        try:
            while chunk := s.recv(65536):
                received += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        return received


def status_codes(reply):
    """The status codes of the replies in the bytes, in order."""
    codes = []
    while reply.startswith(b"HTTP/1.1 "):
        head, _, rest = reply.partition(b"\r\n\r\n")
        codes.append(head[9:12])
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        reply = rest[length:]
    return codes


def timed_status(program):
    host, port = host_port(program.address)
    path = program.address[len(f"http://{host}:{port}"):] + "status"
    start = time.perf_counter()
    connection = http.client.HTTPConnection(host, port, timeout=5)
    try:
        connection.request("GET", path)
        reply = connection.getresponse()
        reply.read()
        ok = reply.status == 200
    finally:
        connection.close()
    return time.perf_counter() - start, ok


def request_bytes(program, method, route, headers=(), body=b"", length=None):
    host, port = host_port(program.address)
    path = program.address[len(f"http://{host}:{port}"):] + route
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host}:{port}", f"Origin: {program.origin}"]
    lines += list(headers)
    if method == "POST":
        lines.append(f"Content-Length: {len(body) if length is None else length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def staging(program):
    """The program's staging folder: the one "Movinara-" folder in its temporary folder."""
    folders = [n for n in names_in(program.tmp)
               if n.startswith("Movinara-") and os.path.isdir(os.path.join(program.tmp, n))]
    if len(folders) != 1:
        raise RuntimeError(f"{program.name}: staging folders {folders}")
    return os.path.join(program.tmp, folders[0])


def names_in(folder):
    try:
        return sorted(os.listdir(folder))
    except FileNotFoundError:
        return []


# --- slow clients ------------------------------------------------------------------------------

def slow_clients(binary, work):
    print(f"slow clients: {IDLE} idle connections, {DRIBBLERS} dribblers", flush=True)
    program = Program(binary, work, "slow")
    try:
        # The counts are taken once a first request has come and gone.
        timed_status(program)
        time.sleep(0.5)
        fds_before, threads_before = counts(program.process.pid)
        idle = [connect(program.address) for _ in range(IDLE)]
        header = request_bytes(program, "GET", "status", ["X-Pad: " + "p" * 40])
        dribblers = []
        for _ in range(DRIBBLERS):
            s = connect(program.address)
            s.setblocking(False)
            dribblers.append({"socket": s, "start": time.monotonic(), "sent": 0, "cut": None})
        selector = selectors.DefaultSelector()
        for d in dribblers:
            selector.register(d["socket"], selectors.EVENT_READ, d)

        latencies = []
        bad_status = 0
        stop = threading.Event()

        def poll_status():
            nonlocal bad_status
            while not stop.is_set():
                latency, ok = timed_status(program)
                latencies.append(latency)
                bad_status += not ok
                stop.wait(0.1)

        poller = threading.Thread(target=poll_status)
        poller.start()
        next_byte = time.monotonic()
        deadline = time.monotonic() + 14
        under_load = None
        try:
            while time.monotonic() < deadline and any(d["cut"] is None for d in dribblers):
                now = time.monotonic()
                if under_load is None and now > deadline - 9:
                    under_load = counts(program.process.pid)
                if now >= next_byte:
                    next_byte += 1
                    for d in dribblers:
                        if d["cut"] is None and d["sent"] < len(header):
                            try:
                                d["socket"].send(header[d["sent"]:d["sent"] + 1])
                                d["sent"] += 1
                            except OSError:
                                d["cut"] = now - d["start"]
                for key, _ in selector.select(timeout=max(0.0, min(0.05, next_byte - now))):
                    d = key.data
                    try:
                        data = d["socket"].recv(4096)
                    except OSError:
                        data = b""
                    if not data and d["cut"] is None:
                        d["cut"] = time.monotonic() - d["start"]
                        selector.unregister(d["socket"])
        finally:
            stop.set()
            poller.join()

        cuts = sorted(d["cut"] for d in dribblers if d["cut"] is not None)
        idle_cut = 0
        for s in idle:
            s.setblocking(False)
            try:
                idle_cut += s.recv(1) == b""
            except BlockingIOError:
                pass
            except OSError:
                idle_cut += 1
        latencies.sort()
        print(f"  status: {len(latencies)} answers, median {latencies[len(latencies) // 2] * 1000:.1f} ms, "
              f"max {latencies[-1] * 1000:.1f} ms", flush=True)
        check(bad_status == 0 and latencies[-1] < STATUS_TARGET,
              f"every status answered 200 within {STATUS_TARGET * 1000:.0f} ms "
              f"(max {latencies[-1] * 1000:.1f} ms, {bad_status} not 200)")
        if cuts:
            print(f"  dribblers cut after {cuts[0]:.2f} to {cuts[-1]:.2f} s ({len(cuts)} of {DRIBBLERS})",
                  flush=True)
        check(len(cuts) == DRIBBLERS and CUT_RANGE[0] <= cuts[0] and cuts[-1] <= CUT_RANGE[1],
              f"every dribbler cut within {CUT_RANGE[0]:.0f} to {CUT_RANGE[1]:.0f} s")
        print(f"  idle connections closed by the server by then: {idle_cut} of {IDLE}", flush=True)

        for s in idle:
            s.close()
        for d in dribblers:
            d["socket"].close()
        pid = program.process.pid
        settle = time.monotonic() + 10
        while counts(pid) != (fds_before, threads_before) and time.monotonic() < settle:
            time.sleep(0.1)
        fds_after, threads_after = counts(pid)
        print(f"  descriptors {fds_before} -> {fds_after}, threads {threads_before} -> {threads_after} "
              f"(under load: {under_load[0]} descriptors, {under_load[1]} threads)", flush=True)
        check((fds_after, threads_after) == (fds_before, threads_before),
              "descriptors and threads back to their starting counts")
    finally:
        program.stop()


# --- malformed requests ------------------------------------------------------------------------

def malformed(binary, work):
    print("malformed requests", flush=True)
    program = Program(binary, work, "malformed")
    try:
        host, port = host_port(program.address)
        token = program.address.rstrip("/").rsplit("/", 1)[1]
        status = request_bytes(program, "GET", "status")
        folder = staging(program)
        cases = [
            ("header over 16384 bytes",
             request_bytes(program, "GET", "status", ["X-Big: " + "x" * HEADER_LIMIT]), [b"431"]),
            ("malformed request line", b"GET /" + token.encode() + b"/status\r\nHost: x\r\n\r\n", [b"400"]),
            ("request line with spaces", b"GET  / HTTP/1.1\r\n\r\n", [b"400"]),
            ("absolute-form target",
             f"GET {program.address}status HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode(), [b"400"]),
            ("duplicate Host", request_bytes(program, "GET", "status", [f"Host: {host}:{port}"]), [b"400"]),
            ("Content-Length shorter than the body",
             request_bytes(program, "POST", "prepare", ["X-File-Name: short.txt"], b"helloGARBAGE\r\n\r\n", 5),
             [b"200", b"400"]),
            ("Content-Length longer than the body",
             request_bytes(program, "POST", "prepare", ["X-File-Name: long.txt"], b"hello", 100), [b"400"]),
            ("three pipelined requests", status * 3, [b"200", b"200", b"200"]),
        ]
        for name, data, expected in cases:
            codes = status_codes(exchange(program.address, data))
            _, alive = timed_status(program)
            check(codes == expected and alive, f"{name}: {b' '.join(codes).decode() or 'no reply'} "
                                     f"(expected {b' '.join(expected).decode()}); status still answers")
        stored = names_in(folder)
        with open(os.path.join(folder, "short.txt"), "rb") as f:
            short = f.read()
        check(stored == ["short.txt"] and short == b"hello",
              f"only the 5 declared bytes were stored ({stored})")
    finally:
        program.stop()


# --- concurrent prepares -----------------------------------------------------------------------

def concurrent_prepares(binary, work):
    total = PROGRAMS * UPLOADS_PER_PROGRAM
    print(f"{total} concurrent prepares of one name on {PROGRAMS} programs", flush=True)
    programs = []
    try:
        for i in range(PROGRAMS):
            programs.append(Program(binary, work, f"prepare-{i}"))
        bodies = [os.urandom(64 * 1024 + i * 997) for i in range(total)]
        codes = [None] * total
        start = threading.Barrier(total)

        def upload(i):
            program = programs[i % PROGRAMS]
            host, port = host_port(program.address)
            path = program.address[len(f"http://{host}:{port}"):] + "prepare"
            connection = http.client.HTTPConnection(host, port, timeout=60)
            try:
                start.wait()
                connection.request("POST", path, body=bodies[i],
                                   headers={"Origin": program.origin, "X-File-Name": "same%20name.bin"})
                reply = connection.getresponse()
                reply.read()
                codes[i] = reply.status
            finally:
                connection.close()

        threads = [threading.Thread(target=upload, args=(i,)) for i in range(total)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        check(codes.count(200) == total, f"all {total} prepares answered 200 ({codes.count(200)})")
        expected = sorted(hashlib.sha256(b).hexdigest() for b in bodies)
        found, names, temporaries = [], 0, []
        for program in programs:
            folder = staging(program)
            for name in names_in(folder):
                if name.startswith(".movinara-"):
                    temporaries.append(name)
                    continue
                names += 1
                with open(os.path.join(folder, name), "rb") as f:
                    found.append(hashlib.sha256(f.read()).hexdigest())
        check(names == total and sorted(found) == expected,
              f"{names} files under distinct names, each one upload's bytes intact")
        check(not temporaries, f"no temporary file left ({len(temporaries)})")
    finally:
        for program in programs:
            program.stop()


# --- killed during an upload -------------------------------------------------------------------

def killed_upload(binary, work, route):
    print(f"SIGKILL while a 1 GiB body streams into {route}", flush=True)
    program = Program(binary, work, "killed-" + route)
    try:
        if route == "upload":
            program.host("receive")
            base, origin = program.link, program.share_origin
            folder = program.landed("")
            headers = ["X-Batch-Id: batch-kill-1", "X-Batch-Count: 1"]
        else:
            base, origin = program.address, program.origin
            folder = staging(program)
            headers = []
        host, port = host_port(base)
        path = base[len(f"http://{host}:{port}"):] + route
        head = (f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\nOrigin: {origin}\r\n"
                f"X-File-Name: big.bin\r\nContent-Length: {GIB}\r\n" + "".join(h + "\r\n" for h in headers) +
                "\r\n").encode()
        piece = os.urandom(1 << 20)
        sent = 0
        with connect(base) as s:
            s.sendall(head)
            # For two seconds, and never the whole body: a fast machine takes 1 GiB in less.
            until = time.monotonic() + 2
            while time.monotonic() < until and sent + len(piece) <= GIB // 2:
                s.sendall(piece)
                sent += len(piece)
            time.sleep(0.2)
            temporaries = [n for n in names_in(folder) if n.startswith(".movinara-")]
            program.process.send_signal(signal.SIGKILL)
            program.process.wait(timeout=10)
        left = names_in(folder)
        print(f"  {sent >> 20} MiB sent before the kill; in the folder afterwards: {left}", flush=True)
        check(len(temporaries) == 1, "the body was streaming into one temporary file")
        check(len(left) <= 1 and all(n.startswith(".movinara-") for n in left),
              "no file under a final name, at most one temporary")
    finally:
        program.stop()


# --- cut downloads ------------------------------------------------------------------------------

def cut_downloads(binary, work):
    print(f"cut downloads: {CUT_DOWNLOADS} downloads of 8 MiB reset after 1 MiB", flush=True)
    program = Program(binary, work, "cut")
    try:
        source = os.path.join(work, "cut.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(8 * MIB))
        program.prepare(source, "cut.bin")
        program.host("send")
        file_id = program.file_ids()[0]
        host, port = host_port(program.link)
        path = program.link[len(f"http://{host}:{port}"):] + "file/" + file_id
        request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
        done = 0
        for _ in range(CUT_DOWNLOADS):
            if program.process.poll() is not None:
                break
            try:
                with connect(program.link) as s:
                    s.sendall(request)
                    got = 0
                    while got < MIB and (chunk := s.recv(MIB - got)):
                        got += len(chunk)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                done += 1
            except OSError:
                break
        exit_code = program.process.poll()
        print(f"  {done} downloads cut; program exit status: {exit_code}", flush=True)
        check(exit_code is None, "the program still runs")
        alive = exit_code is None
        check(alive and timed_status(program)[1], "\"status\" answers")
        check(alive and bool(program.state().get("files")), "\"state\" answers")
    finally:
        program.stop()


# --- a flood without token ------------------------------------------------------------------------

def flood(binary, work):
    print(f"a flood without token: {FLOOD} connections, descriptor limit {FLOOD_DESCRIPTORS}", flush=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    program = Program(binary, work, "flood", descriptors=FLOOD_DESCRIPTORS)
    try:
        program.host("receive")
        time.sleep(0.5)
        fds_before, _ = counts(program.process.pid)
        host, port = host_port(program.link)
        token_path = program.link[len(f"http://{host}:{port}"):] + "state"
        stop = threading.Event()
        latencies, status_failures, state_failures, state_count = [], [0], [0], [0]

        def poll_status():
            while not stop.is_set():
                try:
                    elapsed, ok = timed_status(program)
                    latencies.append(elapsed)
                    status_failures[0] += not ok
                except OSError:
                    status_failures[0] += 1
                time.sleep(0.05)

        def poll_state():
            while not stop.is_set():
                state_count[0] += 1
                try:
                    with socket.create_connection((host, port), timeout=5, source_address=("127.0.0.2", 0)) as s:
                        s.sendall(f"GET {token_path} HTTP/1.1\r\nHost: {host}:{port}\r\n"
                                  "Connection: close\r\n\r\n".encode())
                        reply = b""
                        while chunk := s.recv(65536):
                            reply += chunk
                    state_failures[0] += not reply.startswith(b"HTTP/1.1 200 ")
                except OSError:
                    state_failures[0] += 1
                time.sleep(0.2)

        pollers = [threading.Thread(target=poll_status), threading.Thread(target=poll_state)]
        for t in pollers:
            t.start()
        selector = selectors.DefaultSelector()
        held, most_held, refused_at_once = set(), 0, 0
        tokenless = f"GET /state HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
        start = time.monotonic()
        for i in range(FLOOD):
            try:
                s = socket.create_connection((host, port), timeout=5, source_address=("127.0.0.1", 0))
            except OSError:
                continue
            if i % 2:
                s.sendall(tokenless)
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ)
            held.add(s)
            # Drop what the server has closed.
            for key, _ in selector.select(timeout=0.002):
                sock = key.fileobj
                try:
                    while sock.recv(65536):
                        pass
                    closed = True
                except BlockingIOError:
                    closed = False
                except OSError:
                    closed = True
                if closed:
                    selector.unregister(sock)
                    held.discard(sock)
                    sock.close()
                    refused_at_once += 1
            most_held = max(most_held, len(held))
        flood_time = time.monotonic() - start
        fds_during, _ = counts(program.process.pid)
        time.sleep(1)
        stop.set()
        for t in pollers:
            t.join()
        for sock in held:
            selector.unregister(sock)
            sock.close()
        until = time.monotonic() + 15
        while counts(program.process.pid)[0] != fds_before and time.monotonic() < until:
            time.sleep(0.1)
        fds_after, _ = counts(program.process.pid)
        latencies.sort()
        p99 = latencies[max(0, math.ceil(len(latencies) * 0.99) - 1)] if latencies else float("inf")
        print(f"  {FLOOD} connections in {flood_time:.1f} s; at most {most_held} held open by the server at "
              f"once; {refused_at_once} closed by it while the flood ran", flush=True)
        print(f"  status: {len(latencies)} asked, {status_failures[0]} failed, p99 {p99 * 1000:.1f} ms; "
              f"token holder's state: {state_count[0]} asked, {state_failures[0]} failed", flush=True)
        print(f"  program descriptors: {fds_before} before, {fds_during} at the flood's end, {fds_after} after",
              flush=True)
        check(program.process.poll() is None, "the program still runs")
        check(status_failures[0] == 0 and p99 < STATUS_TARGET, "every \"status\" answered, p99 under 100 ms")
        check(state_failures[0] == 0, "every \"state\" of the token holder answered")
        check(fds_after == fds_before, "descriptors back to their starting count")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        program.stop()


def neighbours(binary, work):
    print(f"neighbours: {NEIGHBOUR_CONNECTIONS} connections from {NEIGHBOURS} addresses, descriptor limit "
          f"{FLOOD_DESCRIPTORS}", flush=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    program = Program(binary, work, "neighbours", descriptors=FLOOD_DESCRIPTORS)
    try:
        program.host("receive")
        time.sleep(0.5)
        fds_before, _ = counts(program.process.pid)
        host, port = host_port(program.link)
        token_path = program.link[len(f"http://{host}:{port}"):] + "state"
        stop = threading.Event()
        latencies, state_failures = [], [0]

        def poll_state():
            while not stop.is_set():
                started = time.monotonic()
                try:
                    with socket.create_connection((host, port), timeout=5, source_address=("127.0.0.1", 0)) as s:
                        s.sendall(f"GET {token_path} HTTP/1.1\r\nHost: {host}:{port}\r\n"
                                  "Connection: close\r\n\r\n".encode())
                        reply = b""
                        while chunk := s.recv(65536):
                            reply += chunk
                    ok = reply.startswith(b"HTTP/1.1 200 ")
                except OSError:
                    ok = False
                latencies.append(time.monotonic() - started)
                state_failures[0] += not ok
                time.sleep(0.1)

        selector = selectors.DefaultSelector()
        held, dribblers, most_held = set(), {}, 0
        wrong = f"GET /{'a' * 48}/state HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
        header = f"GET {token_path} HTTP/1.1\r\nHost: {host}:{port}\r\nX-Slow: {'x' * 64}\r\n\r\n".encode()

        def drop(sock):
            selector.unregister(sock)
            held.discard(sock)
            dribblers.pop(sock, None)
            sock.close()

        def drop_closed(timeout):
            for key, _ in selector.select(timeout=timeout):
                sock = key.fileobj
                try:
                    while sock.recv(65536):
                        pass
                    closed = True
                except BlockingIOError:
                    closed = False
                except OSError:
                    closed = True
                if closed:
                    drop(sock)

        poller = threading.Thread(target=poll_state)
        poller.start()
        start = time.monotonic()
        last_drip = start
        for i in range(NEIGHBOUR_CONNECTIONS):
            try:
                s = socket.create_connection((host, port), timeout=5,
                                             source_address=(f"127.0.0.{2 + i % NEIGHBOURS}", 0))
            except OSError:
                continue
            kind = i % 3
            try:
                if kind == 2:
                    s.sendall(wrong)
                elif kind == 1:
                    s.sendall(header[:1])
                    dribblers[s] = 1
            except OSError:
                pass
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ)
            held.add(s)
            drop_closed(0.002)
            most_held = max(most_held, len(held))
        flood_time = time.monotonic() - start
        # The held connections stay, the dribblers go on dribbling, a few seconds more.
        until = time.monotonic() + 5
        while time.monotonic() < until:
            if time.monotonic() - last_drip >= 1:
                last_drip = time.monotonic()
                for sock, sent in list(dribblers.items()):
                    try:
                        sock.send(header[sent:sent + 1])
                        dribblers[sock] = sent + 1
                    except OSError:
                        drop(sock)
            drop_closed(0.05)
        fds_during, _ = counts(program.process.pid)
        stop.set()
        poller.join()
        for sock in list(held):
            drop(sock)
        until = time.monotonic() + 15
        while counts(program.process.pid)[0] != fds_before and time.monotonic() < until:
            time.sleep(0.1)
        fds_after, _ = counts(program.process.pid)
        worst = max(latencies) if latencies else float("inf")
        print(f"  {NEIGHBOUR_CONNECTIONS} connections in {flood_time:.1f} s; at most {most_held} held open by the "
              f"server at once", flush=True)
        print(f"  token holder's state: {len(latencies)} asked, {state_failures[0]} failed, slowest "
              f"{worst * 1000:.1f} ms", flush=True)
        print(f"  program descriptors: {fds_before} before, {fds_during} at the end of the flood, {fds_after} after",
              flush=True)
        check(program.process.poll() is None, "the program still runs")
        check(state_failures[0] == 0 and worst < STATE_TARGET, "every \"state\" of the token holder within 100 ms")
        check(fds_after == fds_before, "descriptors back to their starting count")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        program.stop()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/bin/test/movinara-dora"
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGALRM, lambda *_: sys.exit("time limit reached"))
    signal.alarm(TIME_LIMIT)
    work = tempfile.mkdtemp(prefix="movinara-hostile-")
    try:
        slow_clients(binary, work)
        malformed(binary, work)
        concurrent_prepares(binary, work)
        killed_upload(binary, work, "prepare")
        killed_upload(binary, work, "upload")
        cut_downloads(binary, work)
        flood(binary, work)
        neighbours(binary, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("all targets met" if not failures else f"{len(failures)} targets missed", flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
