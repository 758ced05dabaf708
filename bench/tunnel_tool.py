#!/usr/bin/env python3
"""Pieces of bench/tunnel.

  echo PORT_FILE
      A TCP echo server on 127.0.0.1 (a free port, written to PORT_FILE): every connection gets
      back what it sends until it shuts its side down.

  drive [--verify] [--cpu-log FILE] [--watch-pid PID] INPUT -- COMMAND...
      Runs COMMAND with INPUT on its standard input and reads its standard output until as many
      bytes as INPUT holds have come back; only then is standard input closed, as an SSH client
      keeps a ProxyCommand's input open until it is done (a WebSocket tunnel has no half-close).
      Fails unless COMMAND then exits with status 0. --verify also compares the SHA-256 of what
      came back with INPUT's. --cpu-log appends one line: the command's user+sys seconds and the
      user+sys seconds that process PID (--watch-pid) used meanwhile.
"""
import hashlib
import os
import socket
import subprocess
import sys
import threading

PIECE = 1 << 20


def echo(port_file):
    server = socket.create_server(("127.0.0.1", 0))
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)

    def serve(conn):
        buf = bytearray(256 * 1024)
        view = memoryview(buf)
        with conn:
            while True:
                n = conn.recv_into(buf)
                if n == 0:
                    return
                conn.sendall(view[:n])

    while True:
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def cpu_seconds(pid):
    """user+sys seconds of a running process, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def drive(args):
    verify = False
    cpu_log = None
    watch = None
    while args and args[0].startswith("--"):
        flag = args.pop(0)
        if flag == "--verify":
            verify = True
        elif flag == "--cpu-log":
            cpu_log = args.pop(0)
        elif flag == "--watch-pid":
            watch = int(args.pop(0))
        elif flag == "--":
            break
    source = args.pop(0)
    if args and args[0] == "--":
        args.pop(0)
    size = os.path.getsize(source)

    watched_before = cpu_seconds(watch) if watch else 0.0
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    stdin_fd = proc.stdin.fileno()
    stdout_fd = proc.stdout.fileno()

    def feed():
        with open(source, "rb") as f:
            offset = 0
            try:
                while offset < size:
                    sent = os.sendfile(stdin_fd, f.fileno(), offset, min(PIECE, size - offset))
                    if sent == 0:
                        return
                    offset += sent
            except BrokenPipeError:
                pass

    writer = threading.Thread(target=feed)
    writer.start()
    received = 0
    digest = hashlib.sha256() if verify else None
    with open(os.devnull, "wb") as sink:
        while received < size:
            if digest:
                data = os.read(stdout_fd, PIECE)
                n = len(data)
                digest.update(data)
            else:
                n = os.splice(stdout_fd, sink.fileno(), PIECE)
            if n == 0:
                break
            received += n
    writer.join()
    proc.stdin.close()
    # Anything after the echo would be a fault of the relay.
    extra = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    watched = (cpu_seconds(watch) - watched_before) if watch else 0.0

    if received != size or extra:
        sys.exit(f"drive: {received + len(extra)} bytes came back, {size} were sent")
    if proc.returncode != 0:
        sys.exit(f"drive: the command exited with status {proc.returncode}")
    if digest:
        with open(source, "rb") as f:
            want = hashlib.file_digest(f, "sha256").hexdigest()
        if digest.hexdigest() != want:
            sys.exit("drive: what came back differs from what was sent")
    if cpu_log:
        with open(cpu_log, "a") as f:
            f.write(f"{usage.ru_utime + usage.ru_stime:.3f} {watched:.3f}\n")


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "echo":
        echo(sys.argv[2])
    elif len(sys.argv) >= 3 and sys.argv[1] == "drive":
        drive(sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
