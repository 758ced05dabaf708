#!/usr/bin/env python3
"""Median wall time of several commands run in turn, round after round.

hyperfine runs each command's runs back to back, so load that comes and goes on a shared machine
falls on some commands and not others; here every round runs each command once, and load hits
them all alike. Usage: interleaved.py ROUNDS COMMAND... (each one string, split like a shell
would, run without a shell, output discarded). The first command is the reference of the
ratios.
"""
import os
import shlex
import statistics
import sys
import time

WARMUP_ROUNDS = 10


def main():
    rounds = int(sys.argv[1])
    commands = sys.argv[2:]
    argvs = [shlex.split(c) for c in commands]
    devnull = os.open(os.devnull, os.O_WRONLY)
    quiet = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    times = [[] for _ in commands]
    for r in range(WARMUP_ROUNDS + rounds):
        for i, argv in enumerate(argvs):
            start = time.perf_counter_ns()
            pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=quiet)
            os.waitpid(pid, 0)
            if r >= WARMUP_ROUNDS:
                times[i].append((time.perf_counter_ns() - start) / 1e6)
    reference = statistics.median(times[0])
    here = os.getcwd() + "/"
    commands = [c.replace(here, "") for c in commands]
    width = max(len(c) for c in commands)
    for command, t in zip(commands, times):
        median = statistics.median(t)
        print(f"  {command:<{width}}  {median:6.2f} ms  {median / reference:5.2f}x")


if __name__ == "__main__":
    main()
