#!/usr/bin/env python3
# The page's request framed straight into a host over real pipes, and every piece of a
# chunked reply fetched over the same pipe; the host is started inside the timed span as the
# browser starts it. Prints one JSON object: {"host": [seconds, ...], "floor": [...]}.
#   hostonly.py HOST DOCUMENT OPERATION CONTAINER PIN RUNS FLOOR_RUNS
import base64, json, struct, subprocess, sys, time

host, document, operation, container, pin, runs, floor_runs = sys.argv[1:8]
data = base64.b64encode(open(document, 'rb').read()).decode('ascii')
request = {'type': operation, 'data': data}
if operation != 'hash':
    request.update(container=container, pin=pin)
body = json.dumps(request, separators=(',', ':')).encode()
frame = struct.pack('<I', len(body)) + body


def read_frame(stream):
    head = stream.read(4)
    if len(head) < 4:
        raise SystemExit('the host closed its output')
    return stream.read(struct.unpack('<I', head)[0])


def once():
    start = time.perf_counter()
    proc = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, bufsize=0)
    proc.stdin.write(frame)
    first = json.loads(read_frame(proc.stdout))
    if not first.get('success'):
        raise SystemExit(f'{operation}: {first}')
    if first.get('chunked_response'):
        pieces = [first['data']]
        for i in range(1, first['total_chunks']):
            get = json.dumps({'type': 'get-chunk', 'response_session_id': first['response_session_id'], 'chunk_index': i}).encode()
            proc.stdin.write(struct.pack('<I', len(get)) + get)
            pieces.append(json.loads(read_frame(proc.stdout))['data'])
        if sum(len(p.encode()) for p in pieces) != first['total_size']:
            raise SystemExit(f'{operation}: the pieces do not add up')
    elapsed = time.perf_counter() - start
    proc.stdin.close()
    proc.wait()
    return elapsed


def floor():
    start = time.perf_counter()
    subprocess.run(['openssl', 'dgst', '-engine', 'gost', '-md_gost12_256', document], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


print(json.dumps({'host': [once() for _ in range(int(runs))], 'floor': [floor() for _ in range(int(floor_runs))]}))
