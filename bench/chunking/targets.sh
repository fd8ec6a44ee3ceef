#!/usr/bin/env bash
# Usage: bench/chunking/targets.sh BUILD_DIR
# The three fast-path targets of kelvra-host-softcsp, each printed as a ratio to its goal,
# every figure measured in this run (medians or bests of interleaved runs, so that load from
# elsewhere on the machine weighs on both sides alike):
#   1. a piece served by a fresh process from the session file / a fresh-process ping
#      (goal <= 2), for a plain reply and an escape-dense one;
#   2. "hash" of 47 MiB framed into the host / the soft CSP's own hash of the raw bytes in
#      process (softcsp_hash_floor) (goal <= 1.1);
#   3. a piece from the process holding the reply / 0.5 ms (goal <= 1).
# RUNS (default 5) sets the runs of the hash; SAMPLES (default 21) the pieces sampled.
set -euo pipefail
build=$(cd "${1:?usage: targets.sh BUILD_DIR}" && pwd)
for exe in kelvra-host-softcsp softcsp softcsp_hash_floor; do
  [[ -x $build/bin/$exe ]] || { echo "missing $build/bin/$exe (build first)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/kelvra-targets-XXXXXX)
trap 'rm -rf "$work"' EXIT
export SOFTCSP_HOME=$work/home TMPDIR=$work
"$build/bin/softcsp" --home "$SOFTCSP_HOME" create-container bench >/dev/null

python3 - "$build" "$work" "${RUNS:-5}" "${SAMPLES:-21}" <<'PY'
import base64, json, os, statistics, struct, subprocess, sys, time

build, work, runs, samples = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
mib = 1024 * 1024
host = os.path.join(build, "bin", "kelvra-host-softcsp")

def frame(request):
    body = json.dumps(request, separators=(",", ":"), ensure_ascii=False).encode()
    return struct.pack("=I", len(body)) + body

def read_frame(stream):
    (n,) = struct.unpack("=I", stream.read(4))
    return stream.read(n)

def get_chunk(sid, index):
    return frame({"type": "get-chunk", "response_session_id": sid, "chunk_index": index})

def one_shot(request_frame):
    """Wall time of a fresh host answering one request, its reply read in full: started with
    posix_spawn and read in reads of up to 1 MiB, so that little of the time is this script's."""
    start = time.perf_counter()
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    pid = os.posix_spawn(host, [host], os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, in_r, 0), (os.POSIX_SPAWN_DUP2, out_w, 1),
                                       (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)])
    os.close(in_r)
    os.close(out_w)
    view = memoryview(request_frame)
    while view:
        view = view[os.write(in_w, view):]
    os.close(in_w)
    parts = []
    while True:
        part = os.read(out_r, 1 << 20)
        if not part:
            break
        parts.append(part)
    os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(out_r)
    return elapsed, b"".join(parts)

class Holder:
    def __init__(self):
        self.proc = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    def ask(self, request_frame):
        self.proc.stdin.write(request_frame)
        self.proc.stdin.flush()
        return read_frame(self.proc.stdout)
    def close(self):
        self.proc.stdin.close()
        self.proc.wait()

def make_reply(data):
    """A chunked reply to a ping, left by a process that has ended."""
    _, out = one_shot(frame({"type": "ping", "data": data}))
    first = json.loads(out[4:])
    assert first.get("chunked_response"), first
    return first["response_session_id"], first["total_chunks"], data

ping = frame({"type": "ping", "data": "x"})

def fresh_pieces(label, data):
    sid, total, _ = make_reply(data)
    whole = json.dumps({"data": data, "success": True}, separators=(",", ":"), ensure_ascii=False)
    picks = sorted({1 + k * (total - 2) // min(samples, total - 2) for k in range(min(samples, total - 2))})
    pieces, pings, at = [], [], {}
    for index in picks:
        t_ping, _ = one_shot(ping)
        t_piece, out = one_shot(get_chunk(sid, index))
        reply = json.loads(out[4:])
        assert reply.get("success"), reply
        at[index] = reply["data"]
        pieces.append(t_piece)
        pings.append(t_ping)
    # Right pieces, checked outside the time.
    for index, text in at.items():
        assert text in whole, f"{label}: piece {index} is not of the reply"
    # Each piece against the ping timed just before it: the median of those ratios moves
    # little when the load of the machine changes during the run.
    piece, p = statistics.median(pieces), statistics.median(pings)
    ratio = statistics.median(a / b for a, b in zip(pieces, pings))
    print(f"  {label:<28} piece {1000 * piece:7.2f} ms  ping {1000 * p:6.2f} ms  ratio {ratio:5.2f}  (goal <= 2)")
    return ratio

print(f"== 1. a piece from a fresh process / a fresh ping (medians of {samples} pairs)")
fresh_pieces("plain reply, 47 MiB", base64.b64encode(os.urandom(47 * mib * 3 // 4)).decode())
fresh_pieces("escape-dense reply, 24 MiB", '"\\' * (6 * mib))

print(f"== 2. \"hash\" of 47 MiB / the soft CSP's hash of the raw bytes (best of {runs} interleaved runs)")
content = os.urandom(47 * mib)
content_path = os.path.join(work, "content.bin")
with open(content_path, "wb") as f:
    f.write(content)
hash_frame = frame({"type": "hash", "data": base64.b64encode(content).decode()})
del content
floor_argv = [os.path.join(build, "bin", "softcsp_hash_floor"), content_path, "1"]
best_host, best_floor, digest, floor_digest, ratios = float("inf"), float("inf"), None, None, []
for _ in range(runs):
    t, out = one_shot(hash_frame)
    best_host = min(best_host, t)
    digest = json.loads(out[4:])["data"]
    floor_out = subprocess.run(floor_argv, capture_output=True, check=True).stdout.decode().split()
    best_floor = min(best_floor, float(floor_out[0]))
    floor_digest = floor_out[1]
    ratios.append(t / float(floor_out[0]))
assert digest == floor_digest, (digest, floor_digest)
print(f"  host, fresh process {best_host:.3f} s  floor, in process {best_floor:.3f} s  "
      f"ratio of bests {best_host / best_floor:5.2f}, median of pairs {statistics.median(ratios):5.2f}  (goal <= 1.1)")

print("== 3. a piece from the process holding the reply / 0.5 ms (median over its pieces)")
holder = Holder()
data = base64.b64encode(os.urandom(47 * mib * 3 // 4)).decode()
first = json.loads(holder.ask(frame({"type": "ping", "data": data})))
sid, total = first["response_session_id"], first["total_chunks"]
times = []
for rounds in range(3):
    for index in range(1, total - 1):
        start = time.perf_counter()
        body = holder.ask(get_chunk(sid, index))
        times.append(time.perf_counter() - start)
holder.close()
piece = statistics.median(times)
print(f"  47 MiB reply, {total} pieces    piece {1000 * piece:6.3f} ms  ratio {piece / 0.0005:5.2f}  (goal <= 1)")
PY
