#!/usr/bin/env bash
# Time and memory of "hash" and "sign" over 47 MiB of content sent as one frame to
# kelvra-host-softcsp, beside the floor: `openssl dgst -engine gost -md_gost12_256` over the
# same bytes plus one nlohmann::json parse of the same frame. Prints the ratios.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
runs=${RUNS:-3}
for exe in kelvra-host-softcsp softcsp json_parse_floor; do
  [[ -x $build/bin/$exe ]] || { echo "missing $build/bin/$exe (build first)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/kelvra-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export SOFTCSP_HOME=$work/home
"$build/bin/softcsp" --home "$SOFTCSP_HOME" create-container bench >/dev/null

python3 - "$build" "$work" "$runs" <<'PY'
import base64, json, os, struct, subprocess, sys, time

build, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
size = 47 * 1024 * 1024
content = os.path.join(work, "content.bin")
with open(content, "wb") as f:
    f.write(os.urandom(size))
data = base64.b64encode(open(content, "rb").read()).decode()

def frame_file(name, request):
    body = json.dumps(request, separators=(",", ":")).encode()
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(struct.pack("=I", len(body)) + body)
    return path, len(body) + 4

hash_frame, frame_size = frame_file("hash.frame", {"type": "hash", "data": data})
sign_frame, _ = frame_file("sign.frame", {"type": "sign", "container": "bench", "data": data})
del data

def once(argv, stdin_path=None):
    """Wall time, peak RSS (bytes), user+system CPU time and the output of one run."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if stdin_path:
        stdin.close()
    if status != 0:
        raise SystemExit(f"{argv[0]} exited with status {status}")
    return elapsed, usage.ru_maxrss * 1024, usage.ru_utime + usage.ru_stime, out

def reply_ok(out):
    (n,) = struct.unpack("=I", out[:4])
    reply = json.loads(out[4:4 + n])
    if not reply.get("success"):
        raise SystemExit(f"host failed: {reply}")
    return reply

host = os.path.join(build, "bin", "kelvra-host-softcsp")
cases = {
    "dgst": (["openssl", "dgst", "-engine", "gost", "-md_gost12_256", content], None),
    "parse": ([os.path.join(build, "bin", "json_parse_floor"), hash_frame], None),
    "hash": ([host], hash_frame),
    "sign": ([host], sign_frame),
}
# Interleaved, so that load from elsewhere on the machine falls on all of them alike.
best = {name: (float("inf"), 0, float("inf"), b"") for name in cases}
for _ in range(runs):
    for name, (argv, stdin_path) in cases.items():
        t, rss, cpu, out = once(argv, stdin_path)
        bt, brss, bcpu, bout = best[name]
        best[name] = (min(t, bt), max(rss, brss), min(cpu, bcpu), out)

dgst, _, dgst_cpu, dgst_out = best["dgst"]
parse, parse_rss, parse_cpu, _ = best["parse"]
hash_time, hash_rss, hash_cpu, hash_out = best["hash"]
sign_time, sign_rss, sign_cpu, sign_out = best["sign"]
floor = dgst + parse
floor_cpu = dgst_cpu + parse_cpu
digest = reply_ok(hash_out)["data"]
reply_ok(sign_out)
if digest.lower() not in dgst_out.decode():
    raise SystemExit("host hash differs from openssl dgst")

mib = 1024 * 1024
print(f"content {size / mib:.0f} MiB, frame {frame_size / mib:.1f} MiB, best of {runs} interleaved runs")
print(f"floor: openssl dgst {dgst:.3f} s + json parse {parse:.3f} s = {floor:.3f} s wall, {floor_cpu:.3f} s CPU")
print(f"       peak RSS of the json parse alone {parse_rss / mib:.0f} MiB = {parse_rss / frame_size:.2f}x frame")
for name, t, cpu, rss, target in (("hash", hash_time, hash_cpu, hash_rss, 1.2), ("sign", sign_time, sign_cpu, sign_rss, 1.3)):
    print(f"{name}:  {t:.3f} s wall  ratio {t / floor:.2f}x (target <= {target}x), CPU ratio {cpu / floor_cpu:.2f}x; "
          f"peak RSS {rss / mib:.0f} MiB = {rss / frame_size:.2f}x frame (target <= 4x)")
PY
