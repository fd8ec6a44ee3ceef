#!/usr/bin/env bash
# Time and memory of "hash" and "sign" over 47 MiB of content sent as one frame to
# kelvra-host-softcsp, and of the largest request (a 64 MiB frame), against the floor: the
# soft CSP's own hash of the same decoded bytes in process (softcsp_hash_floor). Also shown
# for reference: `openssl dgst -engine gost -md_gost12_256` and one nlohmann::json parse of
# the frame; against that dgst, "sign" and "attached-sign" with every piece of its chunked
# reply fetched over the same pipe. Prints the ratios, all measured in the same run.
# A second build directory (an older host built beside this one) adds its "sign" and
# "attached-sign" to the same interleaved runs, so that a change is compared under one load.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [REFERENCE_BUILD_DIR]}" && pwd)
reference=${2:+$(cd "$2" && pwd)}
[[ -z $reference || -x $reference/bin/kelvra-host-softcsp ]] || { echo "missing $reference/bin/kelvra-host-softcsp" >&2; exit 1; }
runs=${RUNS:-5}
for exe in kelvra-host-softcsp softcsp json_parse_floor softcsp_hash_floor; do
  [[ -x $build/bin/$exe ]] || { echo "missing $build/bin/$exe (build first)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/kelvra-bench-XXXXXX)
# A runtime directory as pam_systemd makes it, the user's own with mode 0700 on tmpfs, where
# /dev/shm is one.
runtime=""
if [[ $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]]; then
  runtime=$(mktemp -d /dev/shm/kelvra-bench-XXXXXX)
fi
trap 'rm -rf "$work" ${runtime:+"$runtime"}' EXIT
export SOFTCSP_HOME=$work/home
"$build/bin/softcsp" --home "$SOFTCSP_HOME" create-container bench >/dev/null

python3 - "$build" "$work" "$runs" "$reference" "$runtime" <<'PY'
import base64, json, os, struct, subprocess, sys, time

build, work, runs, reference, runtime_dir = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
mib = 1024 * 1024
host = os.path.join(build, "bin", "kelvra-host-softcsp")
ref_host = os.path.join(reference, "bin", "kelvra-host-softcsp") if reference else None

def once(argv, stdin_path=None):
    """Wall time, peak RSS (bytes), user+system CPU time and the output of one run. The
    peak is taken by /usr/bin/time: a child forked from this large Python process starts
    with Python's pages in its resident set, which its own ru_maxrss would count."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    rss_file = os.path.join(work, "rss")
    start = time.perf_counter()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv, stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if stdin_path:
        stdin.close()
    if status != 0:
        raise SystemExit(f"{argv[0]} exited with status {status}")
    with open(rss_file) as f:
        rss = int(f.read().split()[-1]) * 1024
    return elapsed, rss, usage.ru_utime + usage.ru_stime, out

def reply_ok(out):
    (n,) = struct.unpack("=I", out[:4])
    reply = json.loads(out[4:4 + n])
    if not reply.get("success"):
        raise SystemExit(f"host failed: {reply}")
    return reply

def frame_file(name, request):
    body = json.dumps(request, separators=(",", ":")).encode()
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(struct.pack("=I", len(body)) + body)
    return path, len(body) + 4

def read_frame(stream):
    head = stream.read(4)
    (n,) = struct.unpack("=I", head)
    return json.loads(stream.read(n))

def pieces_over_one_pipe(frame_path, host=host, env=None):
    """Wall time of one request framed into the host and, when its reply is chunked, every
    further piece fetched over the same pipe, as a port does; then the reply, joined and
    parsed outside the time."""
    with open(frame_path, "rb") as f:
        frame = f.read()
    start = time.perf_counter()
    proc = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    proc.stdin.write(frame)
    proc.stdin.flush()
    first = read_frame(proc.stdout)
    bodies = []
    if first.get("chunked_response"):
        for i in range(1, first["total_chunks"]):
            ask = json.dumps({"type": "get-chunk", "response_session_id": first["response_session_id"],
                              "chunk_index": i}).encode()
            proc.stdin.write(struct.pack("=I", len(ask)) + ask)
            proc.stdin.flush()
            (n,) = struct.unpack("=I", proc.stdout.read(4))
            bodies.append(proc.stdout.read(n))
    proc.stdin.close()
    proc.wait()
    elapsed = time.perf_counter() - start
    if not first.get("chunked_response"):
        return elapsed, first
    return elapsed, json.loads(first["data"] + "".join(json.loads(b)["data"] for b in bodies))

def measure(label, size, with_reference):
    content = os.path.join(work, "content.bin")
    with open(content, "wb") as f:
        f.write(os.urandom(size))
    data = base64.b64encode(open(content, "rb").read()).decode()
    hash_frame, frame_size = frame_file("hash.frame", {"type": "hash", "data": data})
    sign_frame, _ = frame_file("sign.frame", {"type": "sign", "container": "bench", "pin": "", "data": data})
    del data
    cases = {
        "floor": ([os.path.join(build, "bin", "softcsp_hash_floor"), content, "1"], None),
        "hash": ([host], hash_frame),
        "sign": ([host], sign_frame),
    }
    if with_reference:
        cases["dgst"] = (["openssl", "dgst", "-engine", "gost", "-md_gost12_256", content], None)
        cases["parse"] = ([os.path.join(build, "bin", "json_parse_floor"), hash_frame], None)
        if ref_host:
            cases["reference sign"] = ([ref_host], sign_frame)
    # Interleaved, so that load from elsewhere on the machine falls on all of them alike.
    best = {name: (float("inf"), 0, float("inf"), b"") for name in cases}
    for _ in range(runs):
        for name, (argv, stdin_path) in cases.items():
            t, rss, cpu, out = once(argv, stdin_path)
            bt, brss, bcpu, bout = best[name]
            best[name] = (min(t, bt), max(rss, brss), min(cpu, bcpu), out)
    floor_out = best["floor"][3].decode().split()
    floor, floor_digest = float(floor_out[0]), floor_out[1]
    digest = reply_ok(best["hash"][3])["data"]
    reply_ok(best["sign"][3])
    if digest != floor_digest:
        raise SystemExit("host hash differs from the soft CSP's")
    print(f"{label}: content {size / mib:.1f} MiB, frame {frame_size / mib:.1f} MiB, best of {runs} interleaved runs")
    print(f"  floor: soft CSP hash in process {floor:.3f} s")
    if with_reference:
        dgst, parse, parse_rss = best["dgst"][0], best["parse"][0], best["parse"][1]
        if digest.lower() not in best["dgst"][3].decode():
            raise SystemExit("host hash differs from openssl dgst")
        print(f"  for reference: openssl dgst {dgst:.3f} s, one nlohmann parse of the frame {parse:.3f} s "
              f"(peak RSS {parse_rss / frame_size:.2f}x frame)")
    for name in ("hash", "sign"):
        t, rss, cpu, _ = best[name]
        print(f"  {name}: {t:.3f} s wall, ratio {t / floor:.2f}x (target <= 1.25x), CPU {cpu:.3f} s; "
              f"peak RSS {rss / mib:.0f} MiB = {rss / frame_size:.2f}x frame (target <= 2.2x)")
    if with_reference:
        # Host-only against openssl dgst of the same bytes: "sign" alone, and "attached-sign"
        # with every piece of its reply fetched over the one pipe.
        attached_frame, _ = frame_file("attached.frame", {"type": "attached-sign", "container": "bench", "pin": "",
                                                          "data": base64.b64encode(open(content, "rb").read()).decode()})
        hosts = {"": host, "reference ": ref_host} if ref_host else {"": host}
        # Where the session file goes decides much of what is left: a desktop session gives
        # the browser XDG_RUNTIME_DIR, a private tmpfs; without it the store is under /tmp,
        # which on Debian 12 is the root file system.
        stores = {"/tmp": store_env(None)}
        if runtime_dir:
            stores["XDG_RUNTIME_DIR on tmpfs"] = store_env(runtime_dir)
        best_attached = {(name, store): float("inf") for name in hosts for store in stores}
        plain = {store: [] for store in stores}
        for _ in range(runs):
            for (name, store) in best_attached:
                t, reply = pieces_over_one_pipe(attached_frame, hosts[name], stores[store])
                if not reply.get("success"):
                    raise SystemExit(f"{name}attached-sign failed: {reply}")
                best_attached[name, store] = min(best_attached[name, store], t)
            for store in stores:
                plain[store].append(plain_write(runtime_dir if store != "/tmp" else "/tmp", os.path.getsize(attached_frame)))
        dgst = best["dgst"][0]
        for name in hosts:
            print(f"  {name}sign against openssl dgst: ratio {best[name + 'sign'][0] / dgst:.2f}x")
            for store in stores:
                t = best_attached[name, store]
                print(f"  {name}attached-sign, all pieces over one pipe, session store in {store}: {t:.3f} s wall, "
                      f"ratio to openssl dgst {t / dgst:.2f}x (target <= 1.5x)")
        for store, times in plain.items():
            times.sort()
            print(f"  a file of the session's size written by a plain writer in {store}: min {times[0] * 1e3:.0f} ms, "
                  f"median {times[len(times) // 2] * 1e3:.0f} ms, max {times[-1] * 1e3:.0f} ms")

def plain_write(directory, size):
    """Seconds to write `size` bytes into a new file in `directory` in the host's piece-sized
    steps, from one small buffer: what the store's file system costs on this machine, apart
    from anything the host does."""
    block = memoryview(os.urandom(716800))
    path = os.path.join(directory, f"kelvra-bench-plain-{os.getpid()}")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        start = time.perf_counter()
        os.writev(fd, [block] * (size // len(block)) + [block[:size % len(block)]])
        return time.perf_counter() - start
    finally:
        os.close(fd)
        os.unlink(path)

def store_env(runtime):
    env = {k: v for k, v in os.environ.items() if k not in ("TMPDIR", "XDG_RUNTIME_DIR")}
    if runtime:
        env["XDG_RUNTIME_DIR"] = runtime
    return env

measure("47 MiB content", 47 * mib, True)
# The largest body accepted is 64 MiB; its "data" takes all of it but the other members.
measure("64 MiB request", (64 * mib - 128) // 4 * 3, False)
PY
