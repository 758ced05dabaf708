#!/usr/bin/env python3
"""Keystroke-to-echo time of an interactive shell on a pseudo-terminal.

  terminal_echo.py N PROMPT -- COMMAND...

Starts COMMAND on a new pseudo-terminal, waits for PROMPT, then N times types one character and
times until the shell's line editor has echoed it, and erases it again (untimed). The first 20
keystrokes warm up and are not counted. Prints the median, the 10th and the 90th percentile in
microseconds on one line: "median p10 p90".
"""
import os
import pty
import select
import signal
import statistics
import sys
import time

WARMUP = 20
WAIT = 10.0


def read_until(fd, want, buffered=b""):
    """Reads the terminal until `want` appears; returns what follows it."""
    data = buffered
    deadline = time.monotonic() + WAIT
    while want not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            sys.exit(f"terminal_echo: no {want!r} within {WAIT:.0f} s; last output: {data[-200:]!r}")
        data += os.read(fd, 4096)
    return data[data.index(want) + len(want):]


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        sys.exit(__doc__)
    count, prompt, command = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[4:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    read_until(fd, prompt)
    time.sleep(0.2)  # the rest of the prompt
    samples = []
    for i in range(WARMUP + count):
        # Output still pending (the rest of an erase) belongs to the previous round.
        while select.select([fd], [], [], 0)[0]:
            os.read(fd, 4096)
        start = time.perf_counter_ns()
        os.write(fd, b"x")
        after = read_until(fd, b"x")
        took = time.perf_counter_ns() - start
        if i >= WARMUP:
            samples.append(took / 1000)
        os.write(fd, b"\x7f")
        read_until(fd, b"\b", after)
    os.kill(pid, signal.SIGHUP)
    os.waitpid(pid, 0)
    q = statistics.quantiles(samples, n=10)
    print(f"{statistics.median(samples):.0f} {q[0]:.0f} {q[-1]:.0f}")


if __name__ == "__main__":
    main()
