#!/usr/bin/env python3
"""Times commands on one file in alternating rounds, the order reversed every other round, and
prints each one's best wall time, its ratio to the first command's, and the user and system time
and peak memory of that best run. Each command runs with the file as its last argument, on the
CPUs given (taskset), its standard output thrown away; BENCH_OUT, when set, is a directory
emptied before each run, for tavrin's -C.

    bench/best_of.py ROUNDS CPUS FILE NAME=COMMAND...
    BENCH_OUT=/tmp/out bench/best_of.py 15 0,1 t.pzstd.zst 'zstd=zstd -qt' \\
        'tavrin=build/tavrin -q -x 13 -C /tmp/out'
"""
import os
import shlex
import shutil
import sys
import time


def main():
    rounds, cpus, table = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    commands = [argument.split("=", 1) for argument in sys.argv[4:]]
    out = os.environ.get("BENCH_OUT")
    best = {}
    for round_number in range(rounds):
        order = commands if round_number % 2 == 0 else commands[::-1]
        for name, command in order:
            if out:
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
            argv = ["taskset", "-c", cpus] + shlex.split(command) + [table]
            started = time.perf_counter()
            pid = os.fork()
            if pid == 0:
                null = os.open(os.devnull, os.O_WRONLY)
                os.dup2(null, 1)
                os.execvp(argv[0], argv)
            _, status, usage = os.wait4(pid, 0)
            wall = time.perf_counter() - started
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit(f"{name} failed: {command} {table}")
            if name not in best or wall < best[name][0]:
                best[name] = (wall, usage.ru_utime, usage.ru_stime, usage.ru_maxrss // 1024)
    first = best[commands[0][0]][0]
    for name, _ in commands:
        wall, user, system, peak = best[name]
        print(f"{name:10} best {wall * 1000:7.1f} ms  ratio {wall / first:5.3f}  "
              f"user {user * 1000:5.0f} ms  sys {system * 1000:4.0f} ms  peak {peak} MiB")


if __name__ == "__main__":
    main()
